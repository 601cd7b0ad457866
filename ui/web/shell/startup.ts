// The start-up sequence and the reloads that the window's events trigger.
import { isDesktop } from "../bridge/bridge";
import * as cmd from "../bridge/commands";
import type { LibraryItem } from "../bridge/types";
import { systemLanguage } from "../text/translate";
import { canonicalProject, readProject } from "../editor/project";
import type { AppStore } from "../store/appStore";

function startClassifyAndCovers(store: AppStore) {
  cmd.classify().then((c) => store.actions.setClassification(c), () => {});
  void store.actions.refreshCovers();
}

export async function runStartup(store: AppStore): Promise<void> {
  if (!isDesktop()) return;
  const a = store.actions;
  try {
    const settings = await cmd.getSettings();
    a.setSettings(settings);
    a.setLang(settings && settings.language ? settings.language : systemLanguage());
    if (settings && settings.onboarded === false) a.setShowSettings(true);

    // A page loaded again shows the results of the search it showed before.
    a.repeatSearch();

    const session = await cmd.loadSession();
    const items: LibraryItem[] = session?.items ?? [];
    if (session && Array.isArray(session.items)) a.setItems(session.items);

    let folders: string[] = session?.sources ?? [];
    if (folders.length === 0) folders = await cmd.listSources().then((r) => r ?? [], () => []);
    a.setSources(folders);
    void a.refreshLibraryStatus(folders, items);

    const counts = await cmd.loadLibrary();
    a.setIndexed(counts);
    if (counts) startClassifyAndCovers(store);

    void a.resumeImports(folders, items);
  } catch (e) {
    console.error("start-up failed", e);
  }
}

/** At the first page of a program run: unsaved work that an earlier run left in the back end
 *  (it was closed without asking, ended or killed) is offered back before anything else opens.
 *  From then on the back end's copy follows this page's work. */
export async function offerKeptWork(store: AppStore): Promise<void> {
  const w = store.working;
  if (!w) return;
  if (!isDesktop() || !w.fresh) return w.activate();
  let record: Record<string, unknown> | null = null;
  try {
    record = await cmd.loadWorkingState();
  } catch {
    record = null;
  }
  const name = w.offerName(record);
  if (record === null || name === null || (await savedAsKept(record))) return w.activate();
  await store.actions.offerKept(name, record);
}

/** Whether the kept cut is its project as saved: the program ended between the save and the
 *  dropping of the kept copy. */
async function savedAsKept(record: Record<string, unknown>): Promise<boolean> {
  const id = (record.project as { id?: unknown } | undefined)?.id;
  if (typeof id !== "string") return false;
  try {
    const saved = await cmd.loadProject(id);
    return !!saved && canonicalProject(readProject(saved.data)) === canonicalProject(readProject(record.draft));
  } catch {
    return false;
  }
}

export async function openPendingProject(store: AppStore): Promise<void> {
  if (!isDesktop()) return;
  try {
    const text = await cmd.takePendingOpen();
    if (text) {
      store.actions.setPendingOpen(text);
      store.actions.setScreen("editor");
    }
  } catch {
    // the next "open-project" event asks again
  }
}

export async function reloadLibrary(store: AppStore): Promise<void> {
  const a = store.actions;
  try {
    // A page loaded again shows the results of the search it showed before.
    a.repeatSearch();

    const session = await cmd.loadSession();
    if (session) {
      const items = session.items ?? [];
      const sources = session.sources ?? [];
      a.setItems(items);
      a.setSources(sources);
      void a.refreshLibraryStatus(sources, items);
    }
    const counts = await cmd.loadLibrary();
    a.setIndexed(counts);
    if (counts) startClassifyAndCovers(store);
  } catch (e) {
    console.error("library reload failed", e);
  }
}
