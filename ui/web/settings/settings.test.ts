import { describe, expect, it } from "vitest";
import type { Settings } from "../bridge/types";
import { applyDownloadEvent, applyPassEvent, BUILT_IN_TIERS, languageRecord, offeredTiers, passLine, savedRecord } from "./models";

const stored: Settings = { onboarded: false, model_id: "siglip-b16", language: "de", chat_mode: "openai", chat_base_url: "u", chat_api_key: "k", chat_model: "m", voice_id: "aria" };
const chat = { chat_mode: "", chat_base_url: "u2", chat_api_key: "k2", chat_model: "m2" };

describe("settings records", () => {
  it("saves onboarding done, the chosen model and the chat fields even with the mode off", () => {
    expect(savedRecord(stored, "mobileclip-s2", chat)).toEqual({ ...stored, ...chat, onboarded: true, model_id: "mobileclip-s2", language: "de" });
    expect(savedRecord(null, "siglip-b16", chat)).toMatchObject({ onboarded: true, language: "", model_id: "siglip-b16" });
  });
  it("saves a language change without finishing onboarding", () => {
    expect(languageRecord(stored, "", "mobileclip-s2", chat)).toEqual({ ...stored, ...chat, language: "" });
    expect(languageRecord(null, "es", "mobileclip-s2", chat)).toMatchObject({ onboarded: false, model_id: "mobileclip-s2", language: "es" });
  });
});

describe("model downloads", () => {
  it("follows progress events and drops finished downloads", () => {
    let d = applyDownloadEvent({}, { id: "a", file: "f", downloaded: 1, total: 3, stage: "downloading" });
    expect(d).toEqual({ a: { percent: 33, stage: "downloading" } });
    d = applyDownloadEvent(d, { id: "b", file: "f", downloaded: 5, total: 0, stage: "verifying" });
    expect(d.b.percent).toBe(0);
    expect(applyDownloadEvent(d, { id: "a", file: "f", downloaded: 3, total: 3, stage: "done" })).toEqual({ b: d.b });
  });
  it("offers the built-in tiers without a benchmark, the last one locked", () => {
    expect(offeredTiers(null)).toBe(BUILT_IN_TIERS);
    expect(BUILT_IN_TIERS.map((t) => [t.id, t.enabled])).toEqual([["mobileclip-s2", true], ["siglip-b16", true], ["siglip-so400m", false]]);
  });
});

describe("background passes", () => {
  it("shows a pass under its model while it runs and drops it when it ends or fails", () => {
    let r = applyPassEvent({}, "caption", { done: 0, total: 70 });
    r = applyPassEvent(r, "ocr", { done: 32, total: 70 });
    expect(passLine(r, "caption-internvl3-1b")).toEqual({ key: "status.describing", shown: 0, total: 70 });
    expect(passLine(r, "ocr-ppocrv6-tiny")).toEqual({ key: "status.readingText", shown: 32, total: 70 });
    expect(passLine(r, "text-e5-small")).toBeNull();
    r = applyPassEvent(r, "caption", { done: 70, total: 70 });
    expect(passLine(r, "caption-internvl3-1b")).toBeNull();
    r = applyPassEvent(r, "ocr", { done: 0, total: 0 }); // a failed run
    expect(r).toEqual({});
    // Speech names the file in hand: one more than done.
    expect(passLine(applyPassEvent({}, "speech", { done: 2, total: 5 }), "whisper-base")).toMatchObject({ shown: 3 });
  });
});

describe("sharing port", () => {
  it("accepts only 1024 to 65535 and keeps digits while typing", async () => {
    const { parsePort, digitsOnly } = await import("./models");
    expect(["80", "65536", "", "1024", " 8080 ", "65535"].map(parsePort)).toEqual([null, null, null, 1024, 8080, 65535]);
    expect(digitsOnly("8a0b8c0d9")).toBe("80809");
  });
});
