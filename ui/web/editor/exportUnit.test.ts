import { describe, expect, it } from "vitest";
import type { ExportRequest, ExportSource, NleRequest } from "./exportRequest";
import { createExportUnit, secondsLeft, type ExportDeps } from "./exportUnit";
import type { TimelineClip } from "./project";
import { layout } from "./timeline";

const clip = (id: string, end: number): TimelineClip => ({ id, binId: id, label: id, thumb: "", path: `/m/${id}.mp4`, kind: "clip", srcStart: 0, srcEnd: end });

function rig(over: Partial<ExportDeps> = {}, clips = [clip("a", 2), clip("b", 3)], aspect: "16:9" | "9:16" = "16:9") {
  const sent: (ExportRequest | NleRequest)[] = [];
  const messages: string[] = [];
  const dialogs: { name: string; filter: string }[] = [];
  let clock = 0;
  const source = (): ExportSource => ({
    clips, laid: layout(clips).laid, scenes: [], aspect, resolution: 720, audios: [], subtitles: [],
    subStyle: { size: 64, color: "#FFFFFF", position: "bottom" }, keepSourceAudio: true,
  });
  const deps: ExportDeps = {
    desktop: () => true,
    source,
    pickSavePath: async (name, filter) => {
      dialogs.push({ name, filter: filter.name + ":" + filter.extensions.join(",") });
      return "/out/" + name;
    },
    exportTimeline: async (req) => {
      sent.push(req);
      return req.out;
    },
    exportNle: async (req) => void sent.push(req),
    showMessage: async (text) => void messages.push(text),
    t: (key, values) => key + (values ? " " + JSON.stringify(values) : ""),
    explain: (text) => (text === "时间线为空" ? "The timeline is empty." : text),
    now: () => clock,
    ...over,
  };
  const unit = createExportUnit(deps);
  return { unit, sent, messages, dialogs, tick: (ms: number) => (clock += ms) };
}

describe("export unit", () => {
  it("in the browser preview says so and sends nothing", async () => {
    const r = rig({ desktop: () => false });
    await r.unit.handleExport();
    await r.unit.handleExportNle("edl");
    expect(r.messages).toEqual(["common.desktopOnly", "common.desktopOnly"]);
    expect(r.sent).toEqual([]);
  });

  it("does nothing with an empty timeline or a cancelled dialog", async () => {
    const empty = rig({}, []);
    await empty.unit.handleExport();
    expect([empty.dialogs, empty.messages, empty.sent]).toEqual([[], [], []]);
    const cancel = rig({ pickSavePath: async () => null });
    await cancel.unit.handleExport();
    await cancel.unit.handleExportAllAspects();
    expect([cancel.sent, cancel.unit.getState().exporting]).toEqual([[], false]);
  });

  it("makes one film: dialog, progress with the time left, the path at the end", async () => {
    let finish: (p: string) => void = () => {};
    const r = rig({ exportTimeline: (req) => new Promise((res) => { r.sent.push(req); finish = res; }) });
    const run = r.unit.handleExport();
    while (r.sent.length === 0) await new Promise((res) => setTimeout(res, 0));
    expect(r.dialogs).toEqual([{ name: "tolvane_export.mp4", filter: "视频:mp4" }]);
    const st = r.unit.getState();
    expect([st.exporting, st.exportProg]).toEqual([true, { done: 0, total: 2, stage: "trim" }]);
    r.tick(10_000);
    r.unit.onProgress({ done: 1, total: 2, stage: "trim" }); // a third done in 10 s
    expect(r.unit.getState().eta).toEqual({ secs: 20, at: 10_000 });
    expect(secondsLeft(r.unit.getState().eta, 15_000)).toBe(15);
    expect(secondsLeft(r.unit.getState().eta, 60_000)).toBe(0);
    finish("/out/tolvane_export.mp4");
    await run;
    expect(r.unit.getState()).toMatchObject({
      exporting: false,
      finished: { text: 'editor.exportDone {"path":"/out/tolvane_export.mp4"}', reveal: "/out/tolvane_export.mp4" },
    });
    expect((r.sent[0] as ExportRequest).resolution).toBe(720);
  });

  it("shows a failure in the user's words and ends the export", async () => {
    const r = rig({ exportTimeline: () => Promise.reject("时间线为空") });
    await r.unit.handleExport();
    expect(r.messages).toEqual(['editor.exportFailed {"e":"The timeline is empty."}']);
    expect(r.unit.getState()).toMatchObject({ exporting: false, prepping: false, finished: null });
  });

  it("makes three films one after the other and stops at the first failure", async () => {
    const ok = rig({}, [clip("a", 2)], "9:16");
    await ok.unit.handleExportAllAspects();
    expect(ok.sent.map((q) => [q.aspect, q.out])).toEqual([
      ["16:9", "/out/tolvane_film_16x9.mp4"],
      ["9:16", "/out/tolvane_film_9x16.mp4"],
      ["1:1", "/out/tolvane_film_1x1.mp4"],
    ]);
    expect(ok.unit.getState().finished).toEqual({
      text: 'editor.reframe.batchDone {"n":3,"path":"/out/tolvane_film.mp4"}',
      reveal: "/out/tolvane_film_16x9.mp4",
    });
    let n = 0;
    const bad = rig({ exportTimeline: async (req) => (++n === 2 ? Promise.reject("拼接失败：x") : req.out) });
    await bad.unit.handleExportAllAspects();
    expect(n).toBe(2);
    expect(bad.messages).toEqual(['editor.exportFailed {"e":"拼接失败：x"}']);
  });

  it("analyses reframing away from 16:9 with the preparation shown", async () => {
    const seen: boolean[] = [];
    const r = rig(
      {
        buildClipsForAspect: async (clips, aspect) => {
          seen.push(r.unit.getState().prepping);
          return clips.map((c) => ({ path: c.path, start: c.srcStart, end: c.srcEnd, reframe: aspect === "9:16" ? { keyframes: [], cropW: 0.3, cropH: 1 } : null }));
        },
      },
      [clip("a", 2)],
      "9:16",
    );
    await r.unit.handleExport();
    expect(seen).toEqual([true]);
    expect((r.sent[0] as ExportRequest).clips[0].reframe).toEqual({ keyframes: [], cropW: 0.3, cropH: 1 });
    expect(r.unit.getState().prepping).toBe(false);
  });

  it.each([["fcpxml", "FCPXML:fcpxml"], ["edl", "EDL:edl"]] as const)("writes an editing-program file as %s", async (format, filter) => {
    const r = rig({}, [clip("a", 2)], "9:16");
    r.unit.setShowNle(true);
    await r.unit.handleExportNle(format);
    expect(r.dialogs).toEqual([{ name: "tolvane_cut." + format, filter }]);
    expect(r.sent).toEqual([{ clips: [{ path: "/m/a.mp4", start: 0, end: 2 }], out: "/out/tolvane_cut." + format, format, aspect: "9:16", resolution: 720, title: "Tolvane Cut" }]);
    expect(r.unit.getState()).toMatchObject({ showNle: false, exporting: false, exportProg: null });
  });
});
