// The cut editor: its top bar with the project menu and dialogs, bound to the editor model.
import { ChevronDown, Film, Loader2, Trash2, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { askConfirm, isDesktop } from "../bridge/bridge";
import { closeWindow, listProjects } from "../bridge/commands";
import type { ProjectSummary } from "../bridge/types";
import { useAppStore, useStoreValue, useTranslator } from "../store/StoreProvider";
import { Button, ChoiceDialog, SegmentedControl, useMenuDismiss } from "../theme/controls";
import { formatClock } from "../theme/format";
import { ClipBin } from "./ClipBin";
import { createEditorModel, type EditorModel, type EditorState } from "./editorModel";
import { ExportButtons, ExportDone, ExportStrip, useExportState, useExportUnit } from "./ExportControls";
import { Monitor } from "./Monitor";
import { NarrationBlock, ReadAloud, useSoundUnit } from "./SoundPanel";
import type { ExportUnit } from "./exportUnit";
import { openHandedOver } from "./handover";
import { ASPECTS, RESOLUTIONS, type Scene } from "./project";
import { RoughCutStrip } from "./RoughCutStrip";
import { layout } from "./timeline";
import { Inspector } from "./Inspector";
import { EraseSurface, useUnit } from "./ToolPanels";
import { createEditorTools, type EditorTools } from "./tools";
import { TimelinePanel } from "./TimelinePanel";

function useEditorState(model: EditorModel): EditorState {
  return useSyncExternalStore(model.subscribe, model.getState);
}

export function EditorScreen() {
  const store = useAppStore();
  const model = useMemo(() => createEditorModel(store), [store]);
  const t = useTranslator();
  const pendingOpen = useStoreValue((s) => s.pendingOpen);
  const st = useEditorState(model);
  const scenes = useStoreValue((s) => s.scenes) as Scene[];
  const tools = useMemo(() => createEditorTools(model, store), [model, store]);
  const exporter = useExportUnit(model, store, tools.reframe.buildClipsForAspect);
  const sound = useSoundUnit(model, store, model.analyzeBeats);
  const exporting = useExportState(exporter).exporting;
  const erase = useUnit(tools.erase);
  const hasScenes = useStoreValue((s) => s.scenes.length > 0);
  const selClip = st.selected ? layout(st.clips).laid.find((c) => c.id === st.selected) : undefined;

  useEffect(() => model.open(), [model]);
  useEffect(() => tools.start(), [tools]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      model.handleKey({
        key: e.key,
        code: e.code,
        ctrlKey: e.ctrlKey,
        metaKey: e.metaKey,
        shiftKey: e.shiftKey,
        targetTag: target?.tagName,
        targetRole: target?.getAttribute?.("role") ?? undefined,
        // Keys go to what is on top: a dialog, an open menu or the preview over the editor keeps them.
        covered: !!document.querySelector("[role='dialog'], [aria-modal='true'], [role='menu'], [role='listbox'], .pv"),
        preventDefault: () => e.preventDefault(),
      });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [model]);

  useEffect(() => {
    if (!pendingOpen) return;
    store.actions.setPendingOpen(null);
    void openHandedOver(model, pendingOpen);
  }, [pendingOpen, model, store]);

  return (
    <section className="editor-screen ed theme-dark" aria-label={t("nav.editor")}>
      <TopBar model={model} st={st} exporter={exporter} />
      {st.nameDialog && <NameDialog model={model} initial={st.nameDialog.name} />}
      <CloseDialog model={model} />
      {st.switchAsk && <SwitchDialog model={model} />}
      <ExportStrip unit={exporter} />
      <ExportDone unit={exporter} />
      <RoughCutStrip model={model} st={st} />
      <div className="ed-main">
        <ClipBin clips={st.clips} />
        <EditorMonitor
          model={model}
          st={st}
          scenes={scenes}
          tools={tools}
          replacePicture={erase.eraseMode && selClip ? <EraseSurface tools={tools} clip={selClip} /> : undefined}
        />
        <Inspector
          model={model}
          st={st}
          tools={tools}
          hasScenes={hasScenes}
          slots={{
            exporting,
            onExportFilm: () => void exporter.handleExport(),
            onExportAll: () => void exporter.handleExportAllAspects(),
            onAddAudio: () => void sound.addAudio(),
            onReplaceAudio: (id) => void sound.replaceAudio(id),
            narration: <NarrationBlock unit={sound} scenes={scenes} />,
            subtitleVoice: (line) => <ReadAloud unit={sound} sub={line} />,
          }}
        />
      </div>
      <TimelinePanel model={model} st={st} onAddText={tools.subs.addSubtitle} onAddAudio={() => void sound.addAudio()} onAnchorDrag={model.setAnchorAt} />
    </section>
  );
}

function EditorMonitor({ model, st, scenes, tools, replacePicture }: { model: EditorModel; st: EditorState; scenes: Scene[]; tools: EditorTools; replacePicture?: ReactNode }) {
  const { laid, total } = layout(st.clips);
  return (
    <Monitor
      aspect={st.aspect}
      laid={laid}
      total={total}
      scenes={scenes}
      audios={st.audios}
      subtitles={st.subtitles}
      subStyle={st.subStyle}
      keepSourceAudio={st.keepSourceAudio}
      playhead={st.playhead}
      playing={st.playing}
      setPlayhead={(s) => model.setPlayhead(s)}
      setPlaying={(p) => model.setPlaying(p)}
      previewCenter={tools.centerFor}
      reframeBadge={tools.badgeFor}
      replacePicture={replacePicture}
    />
  );
}

function TopBar({ model, st, exporter }: { model: EditorModel; st: EditorState; exporter: ExportUnit }) {
  const t = useTranslator();
  const project = useStoreValue((s) => s.currentProject);
  const dirty = useStoreValue((s) => s.projectDirty);
  const total = layout(st.clips).total;
  return (
    <header className="ed-top">
      <Film size={16} className="ed-film" aria-hidden />
      <ProjectMenu model={model} name={project.name || t("editor.untitled")} dirty={dirty} />
      <span className="ed-count">
        {"· "}
        {t("editor.clipsAndDur", { n: st.clips.length, dur: formatClock(total) })}
      </span>
      <span className="ed-label">{t("editor.aspect")}</span>
      <SegmentedControl options={ASPECTS.map((a) => ({ value: a.value, label: a.value }))} value={st.aspect} onChange={model.setAspect} label={t("editor.aspect")} />
      <span className="ed-label">{t("editor.resolution")}</span>
      <div className="ed-res" role="group" aria-label={t("editor.resolution")}>
        {RESOLUTIONS.map((r) => (
          <Button key={r.value} size="sm" variant={r.value === st.resolution ? "primary" : "outline"} aria-pressed={r.value === st.resolution} onClick={() => model.setResolution(r.value)}>
            {r.label}
          </Button>
        ))}
      </div>
      <ExportButtons unit={exporter} clipCount={st.clips.length} />
    </header>
  );
}

function ProjectMenu({ model, name, dirty }: { model: EditorModel; name: string; dirty: boolean }) {
  const t = useTranslator();
  const [open, setOpen] = useState(false);
  const [dialog, setDialog] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);

  const close = useCallback(() => setOpen(false), []);
  useMenuDismiss(open, close, box);

  // A chosen entry gives the focus back to the menu's button, where a dialog it opens returns it.
  const run = (fn: () => void) => () => {
    setOpen(false);
    button.current?.focus();
    fn();
  };

  return (
    <div className="ed-menu-box" ref={box}>
      {/* No tooltip while the menu is open: it would lie over the menu's first entry. */}
      <button ref={button} type="button" className="ed-menu-btn transition" title={open ? undefined : t("project.menu")} aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span className="ed-name" title={name}>{name}</span>
        {dirty && <span className="ed-dot" title={t("project.unsaved")} aria-label={t("project.unsaved")} />}
        <ChevronDown size={14} aria-hidden />
      </button>
      {open && (
        <div className="ed-menu" role="menu">
          <button type="button" role="menuitem" onClick={run(() => void model.replaceCut(model.newProject))}>{t("project.new")}</button>
          <button type="button" role="menuitem" onClick={run(() => void model.handleSave(false))}>
            {t("project.save")}
            <span className="ed-hint">Ctrl+S</span>
          </button>
          <button type="button" role="menuitem" onClick={run(() => void model.handleSave(true))}>{t("project.saveAs")}</button>
          <hr />
          <button type="button" role="menuitem" onClick={run(() => setDialog(true))}>{t("project.open")}</button>
        </div>
      )}
      {dialog && <OpenProjectDialog model={model} onClose={() => setDialog(false)} />}
    </div>
  );
}

function OpenProjectDialog({ model, onClose }: { model: EditorModel; onClose: () => void }) {
  const t = useTranslator();
  const [list, setList] = useState<ProjectSummary[]>([]);
  const [loading, setLoading] = useState(false);

  const read = async () => {
    if (!isDesktop()) {
      setList([]);
      return;
    }
    setLoading(true);
    try {
      setList(await listProjects());
    } catch {
      setList([]);
    }
    setLoading(false);
  };

  useEffect(() => {
    void read();
  }, []);

  const when = (p: ProjectSummary) =>
    typeof p.updated_at === "number" && Number.isFinite(p.updated_at) ? new Date(p.updated_at * 1000).toLocaleString() : "";

  const remove = async (p: ProjectSummary) => {
    if (!(await askConfirm(t("project.deleteConfirm", { name: p.name })))) return;
    await model.handleDeleteProject(p.id);
    await read();
  };

  return (
    <div className="ed-overlay" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="ed-dialog ed-open" role="dialog" aria-label={t("project.openTitle")}>
        <div className="ed-dialog-head">
          <span>{t("project.openTitle")}</span>
          <Button size="icon" variant="ghost" onClick={onClose} aria-label={t("common.cancel")}>
            <X size={14} />
          </Button>
        </div>
        <div className="ed-open-body">
          {loading ? (
            <Loader2 className="animate-spin" size={18} aria-hidden />
          ) : list.length === 0 ? (
            <p className="lib-empty">{t("project.empty")}</p>
          ) : (
            list.map((p) => (
              <div className="ed-open-row" key={p.id}>
                <button
                  type="button"
                  className="ed-open-name"
                  onClick={() => {
                    onClose();
                    void model.replaceCut(() => model.handleOpen(p.id));
                  }}
                >
                  <span>{p.name}</span>
                  <span className="ed-open-when">{t("project.updated", { when: when(p) })}</span>
                </button>
                <Button size="icon" variant="ghost" className="ed-open-del" title={t("project.delete")} aria-label={t("project.delete")} onClick={() => void remove(p)}>
                  <Trash2 size={14} />
                </Button>
              </div>
            ))
          )}
        </div>
        <div className="ed-dialog-foot">
          <Button
            onClick={() => {
              onClose();
              void model.replaceCut(model.newProject);
            }}
          >
            {t("project.new")}
          </Button>
        </div>
      </div>
    </div>
  );
}

/** The window is being closed with unsaved work: save it first, lose it, or stay. */
function CloseDialog({ model }: { model: EditorModel }) {
  const store = useAppStore();
  const t = useTranslator();
  const ask = useStoreValue((s) => s.closeAsk);
  const project = useStoreValue((s) => s.currentProject);
  if (!ask) return null;
  const answer = async (choice: "save" | "discard" | "cancel") => {
    store.actions.setCloseAsk(false);
    if (choice === "cancel") return;
    if (choice === "save" && !(await model.saveBeforeClose())) return;
    // The back end holds the outcome before the window goes: the saved state, or nothing.
    if (choice === "discard") await store.working?.discard();
    else await store.working?.flush();
    await closeWindow().catch(() => {});
  };
  return (
    <ChoiceDialog
      title={t("close.title")}
      body={t("close.body", { name: project.name || t("editor.untitled") })}
      onEscape={() => void answer("cancel")}
      choices={[
        { label: t("close.discard"), onChoose: () => void answer("discard") },
        { label: t("common.cancel"), onChoose: () => void answer("cancel") },
        { label: t("common.save"), onChoose: () => void answer("save"), variant: "primary" },
      ]}
    />
  );
}

/** Another project is to open over unsaved work: save it first, lose it, or stay. */
function SwitchDialog({ model }: { model: EditorModel }) {
  const t = useTranslator();
  const project = useStoreValue((s) => s.currentProject);
  return (
    <ChoiceDialog
      title={t("switch.title")}
      body={t("close.body", { name: project.name || t("editor.untitled") })}
      onEscape={() => void model.answerSwitch("cancel")}
      choices={[
        { label: t("close.discard"), onChoose: () => void model.answerSwitch("discard") },
        { label: t("common.cancel"), onChoose: () => void model.answerSwitch("cancel") },
        { label: t("common.save"), onChoose: () => void model.answerSwitch("save"), variant: "primary" },
      ]}
    />
  );
}

function NameDialog({ model, initial }: { model: EditorModel; initial: string }) {
  const t = useTranslator();
  const [name, setName] = useState(initial);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const save = () => void model.confirmName(name);
  return (
    <div className="ed-overlay" onMouseDown={(e) => e.target === e.currentTarget && model.cancelName()}>
      <div className="ed-dialog ed-name-dialog" role="dialog" aria-label={t("project.namePrompt")}>
        <label className="ed-dialog-head" htmlFor="ed-project-name">{t("project.namePrompt")}</label>
        <input
          id="ed-project-name"
          ref={input}
          className="field"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") save();
            else if (e.key === "Escape") model.cancelName();
          }}
        />
        <div className="ed-dialog-foot">
          <Button variant="ghost" onClick={model.cancelName}>{t("common.cancel")}</Button>
          <Button variant="primary" onClick={save}>{t("common.save")}</Button>
        </div>
      </div>
    </div>
  );
}
