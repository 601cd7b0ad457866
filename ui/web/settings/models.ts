// The model section's data: built-in tiers, feature models, download progress and the
// records the settings window saves.
import type { ModelDownload, Progress } from "../bridge/events";
import { PASS_ORDER, passProgress, passShown, type PassId } from "../shell/statusLogic";
import type { Settings } from "../bridge/types";

export interface Tier {
  id: string;
  name: string;
  tier: string;
  params_m: number;
  dim: number;
  gflops: number;
  quality: string;
  map: number;
  top1: number;
  est_fps: number;
  est_min_per_hour: number;
  download_mb: number;
  min_tflops: number;
  enabled: boolean;
  available: boolean;
  installed: boolean;
}

export interface Benchmark {
  cpu: string;
  cores: number;
  ram_gb: number;
  eff_tflops: number;
  frame_ms: number;
  device: string;
  machine_tier: string;
  recommended_model: string;
  models: Tier[];
}

const builtIn = (id: string, tier: string, params_m: number, dim: number, map: number, top1: number, download_mb: number, min_tflops: number, on: boolean): Tier => ({
  id, name: "", tier, params_m, dim, gflops: 0, quality: "", map, top1, est_fps: 0, est_min_per_hour: 0,
  download_mb, min_tflops, enabled: on, available: on, installed: false,
});

export const BUILT_IN_TIERS: readonly Tier[] = [
  builtIn("mobileclip-s2", "Lite", 99, 512, 0.503, 0.579, 405, 0, true),
  builtIn("siglip-b16", "Balanced", 203, 768, 0.524, 0.79, 815, 0, true),
  builtIn("siglip-so400m", "Pro", 878, 1152, 0, 0, 3500, 3, false),
];

export const FEATURE_MODELS: readonly { id: string; mb: number }[] = [
  { id: "chatterbox-turbo", mb: 561 },
  { id: "chatterbox-multilingual", mb: 1500 },
  { id: "whisper-base", mb: 148 },
  { id: "caption-internvl3-1b", mb: 960 },
  { id: "ocr-ppocrv6-tiny", mb: 6 },
  { id: "faces-yunet-sface", mb: 39 },
  { id: "text-e5-small", mb: 129 },
  { id: "migan", mb: 27 },
  { id: "yolox", mb: 19 },
];

export const DEFAULT_MODEL = "siglip-b16";

/** The background pass that each feature model feeds. */
export const PASS_OF_MODEL: Readonly<Record<string, PassId>> = {
  "whisper-base": "speech",
  "caption-internvl3-1b": "caption",
  "ocr-ppocrv6-tiny": "ocr",
  "faces-yunet-sface": "face",
};

/** The runs under way, by pass: finished runs (done reaches total, also 0 of 0) are dropped. */
export type PassRuns = Partial<Record<PassId, Progress>>;

export function applyPassEvent(r: PassRuns, pass: PassId, p: Progress | null | undefined): PassRuns {
  const next = { ...r };
  const running = passProgress(p);
  if (running) next[pass] = { done: running.done, total: running.total };
  else delete next[pass];
  return next;
}

/** What a feature model's card shows while its pass runs: the status text key and the counts. */
export function passLine(runs: PassRuns, model: string): { key: string; shown: number; total: number } | null {
  const pass = PASS_OF_MODEL[model];
  const p = pass ? runs[pass] : undefined;
  if (!pass || !p) return null;
  const key = PASS_ORDER.find((o) => o.id === pass)?.key ?? "";
  return { key, shown: passShown(pass, p), total: p.total };
}

export type Downloads = Record<string, { percent: number; stage: string }>;

export function applyDownloadEvent(d: Downloads, e: ModelDownload): Downloads {
  const next = { ...d };
  if (e.stage === "done") delete next[e.id];
  else next[e.id] = { percent: e.total ? Math.round((e.downloaded / e.total) * 100) : 0, stage: e.stage };
  return next;
}

export const offeredTiers = (b: Benchmark | null): readonly Tier[] =>
  b && Array.isArray(b.models) && b.models.length > 0 ? b.models : BUILT_IN_TIERS;

const base = (s: Settings | null): Settings => ({
  onboarded: false,
  model_id: "",
  language: "",
  chat_mode: "",
  chat_base_url: "",
  chat_api_key: "",
  chat_model: "",
  voice_id: "",
  ...(s ?? {}),
});

export interface ChatFields {
  chat_mode: string;
  chat_base_url: string;
  chat_api_key: string;
  chat_model: string;
}

/** The record of Save and Get started. */
export function savedRecord(s: Settings | null, model: string, chat: ChatFields): Settings {
  const b = base(s);
  return { ...b, onboarded: true, model_id: model, language: s?.language ?? "", ...chat };
}

/** The record of a language change: saved at once, onboarding state untouched. */
export function languageRecord(s: Settings | null, language: string, model: string, chat: ChatFields): Settings {
  const b = base(s);
  return { ...b, onboarded: s?.onboarded ?? false, model_id: s?.model_id ?? model, language, ...chat };
}

/** A port typed into the sharing panel, or null when it lies outside 1024..65535. */
export function parsePort(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1024 && n <= 65535 ? n : null;
}

export const digitsOnly = (text: string) => text.replace(/\D+/g, "").slice(0, 5);
