// Projects handed over by the back end ("open-project"): a saved project's id, the path of a
// project file, or a draft / project record given as JSON text. Also the check that marks the
// media files of the open project that are gone from disk.
import { isDesktop } from "../bridge/bridge";
import * as cmd from "../bridge/commands";
import type { Shot } from "../bridge/types";
import { binFromScenes } from "../store/roughCut";
import type { EditorModel } from "./editorModel";
import { baseName, defaultProject, readProject, type EditorProject, type Scene } from "./project";
import { syncClips } from "./timeline";

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === "object" && v !== null && !Array.isArray(v);

export type HandedOver =
  | { kind: "id"; id: string }
  | { kind: "record"; data: EditorProject; id: string | null; name: string };

/** A path names its project by the file name without ".json" (the projects folder's naming). */
const looksLikePath = (text: string) => /[\\/]/.test(text) || /\.json$/i.test(text);

/** A draft ({scenes: [{line, picks, chosen}], aspect}) as editor project data: the chosen
 *  picks become the bin and one clip each. */
export function draftToProject(draft: Rec, stamp = Date.now()): EditorProject {
  const scenes: Scene[] = (Array.isArray(draft.scenes) ? draft.scenes : []).filter(isRec).map((s, i) => ({
    id: "sc" + stamp + "_" + i,
    line: typeof s.line === "string" ? s.line : "",
    picks: Array.isArray(s.picks) ? (s.picks as Shot[]) : [],
    chosen: typeof s.chosen === "number" ? s.chosen : 0,
    narrationText: typeof s.line === "string" ? s.line : "",
  }));
  // Reading through the project reader drops malformed picks and clamps `chosen`.
  const read = readProject({ scenes, aspect: draft.aspect });
  const bin = binFromScenes(read.scenes);
  return { ...defaultProject(), aspect: read.aspect, scenes: read.scenes, bin, clips: syncClips([], bin, read.scenes) };
}

/** What a handed-over text names; null for a text that names nothing usable. */
export function readHandedOver(text: string): HandedOver | null {
  const t = text.trim();
  if (!t) return null;
  if (t.startsWith("{")) {
    let v: unknown;
    try {
      v = JSON.parse(t);
    } catch {
      return null;
    }
    if (!isRec(v)) return null;
    // A saved project record {id, name, data}.
    if (isRec(v.data)) {
      return { kind: "record", data: readProject(v.data), id: typeof v.id === "string" && v.id ? v.id : null, name: typeof v.name === "string" ? v.name : "" };
    }
    const draft = isRec(v.draft) ? v.draft : v;
    if (Array.isArray(draft.scenes) && !Array.isArray(draft.clips) && !Array.isArray(draft.bin)) {
      return { kind: "record", data: draftToProject(draft), id: null, name: "" };
    }
    return { kind: "record", data: readProject(v), id: null, name: "" };
  }
  if (looksLikePath(t)) {
    const id = baseName(t).replace(/\.json$/i, "");
    return id ? { kind: "id", id } : null;
  }
  return { kind: "id", id: t };
}

/** Opens a handed-over project in the editor; unsaved work in the cut is asked about first. */
export async function openHandedOver(model: EditorModel, text: string): Promise<void> {
  const h = readHandedOver(text);
  if (!h) {
    console.warn("nothing to open in the handed-over project", text.slice(0, 200));
    return;
  }
  await model.replaceCut(() => (h.kind === "id" ? model.handleOpen(h.id) : model.openRecord(h.data, h.id, h.name)));
}

/** The parent folder of a path ("/" or "\" as the path has it). */
const parentOf = (p: string) => {
  const i = Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\"));
  return i > 0 ? p.slice(0, i) : p.slice(0, i + 1);
};

/** Of these media paths, the ones that are gone: asked of the back end with each file's own
 *  folder as the library folder, so that files outside the library are checked too; a file
 *  whose folder cannot be reached counts as gone. */
export async function missingMedia(paths: string[]): Promise<Set<string>> {
  const unique = Array.from(new Set(paths.filter((p) => typeof p === "string" && p !== "")));
  if (!isDesktop() || unique.length === 0) return new Set();
  const folders = Array.from(new Set(unique.map(parentOf).filter((f) => f !== "")));
  const st = await cmd.libraryStatus(folders, unique);
  const offline = new Set(st.offline_sources ?? []);
  const gone = new Set(st.missing_paths ?? []);
  for (const p of unique) if (offline.has(parentOf(p))) gone.add(p);
  return gone;
}
