// The settings window, also the onboarding on a first start: language, models, storage,
// sharing, updates, logs and the optional chat service; saves the whole settings record.
import { Check, Download, FileText, HardDrive, Languages, Loader2, RefreshCw, Sparkles, Trash2, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { askConfirm, isDesktop, showMessage } from "../bridge/bridge";
import * as cmd from "../bridge/commands";
import { useStore, useTranslator } from "../store/StoreProvider";
import { explainFailure } from "../text/failures";
import { interfaceLanguages, platformSuffix, systemLanguage } from "../text/translate";
import { Button, SelectMenu } from "../theme/controls";
import { languageRecord, savedRecord } from "./models";
import { ModelSection, useModels } from "./ModelSection";
import { SharePanel } from "./SharePanel";

const errText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
type CacheInfo = { thumbs_mb: number; frames_mb: number; index_mb: number; total_mb: number };

export function SettingsModal() {
  const s = useStore();
  const t = useTranslator();
  const desk = isDesktop();
  const settings = s.settings;
  const onboarding = !settings || !settings.onboarded;
  const m = useModels(settings);
  const [saving, setSaving] = useState(false);
  const [checking, setChecking] = useState(false);
  const [clearing, setClearing] = useState(false);
  const [cache, setCache] = useState<CacheInfo | null>(null);
  const [chat, setChat] = useState({
    chat_mode: settings?.chat_mode ?? "",
    chat_base_url: settings?.chat_base_url ?? "",
    chat_api_key: settings?.chat_api_key ?? "",
    chat_model: settings?.chat_model ?? "",
  });

  useEffect(() => {
    if (!desk) return;
    cmd.cacheInfo().then(
      (c) => setCache(c ?? null),
      () => {},
    );
  }, [desk]);

  const installed = m.installed.includes(m.selected);
  const downloading = !!m.downloads[m.selected];
  const blocked = saving || m.benchmarking || downloading || (desk && !installed);

  const changeLanguage = (lang: string) => {
    s.setLang(lang || systemLanguage());
    const rec = languageRecord(settings, lang, m.selected, chat);
    s.setSettings(rec);
    if (desk) cmd.saveSettings(rec).catch(() => {});
  };

  const save = async () => {
    setSaving(true);
    const rec = savedRecord(settings, m.selected, chat);
    try {
      if (desk) await cmd.saveSettings(rec);
      s.setSettings(rec);
      s.setShowSettings(false);
    } catch (e) {
      await showMessage(t("settings.saveFailed", { e: errText(e) }));
    } finally {
      setSaving(false);
    }
  };

  const checkUpdate = async () => {
    setChecking(true);
    try {
      const offer = await cmd.checkUpdate();
      if (!offer) await showMessage(t("settings.upToDate"));
      else if (await askConfirm(t("update.available", { v: offer.version }) + "\n\n" + t("update.hint"))) await cmd.installUpdate();
    } catch (e) {
      await showMessage(t("update.failed", { e: explainFailure(t, errText(e)) }));
    } finally {
      setChecking(false);
    }
  };

  const clear = async () => {
    if (!(await askConfirm(t("settings.clearConfirm")))) return;
    setClearing(true);
    try {
      const n = await cmd.clearCache();
      s.setSources([]);
      s.setItems([]);
      s.setIndexed(null);
      s.setFolderFilter(null);
      setCache(await cmd.cacheInfo());
      await showMessage(t("settings.cleared", { n }));
    } catch (e) {
      await showMessage(t("settings.clearFailed", { e: errText(e) }));
    } finally {
      setClearing(false);
    }
  };

  const close = () => s.setShowSettings(false);
  const root = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  // The window takes the focus when it opens, so that keys reach it first.
  useEffect(() => root.current?.focus(), []);
  // Opened for one model: its card is brought into view, and kept there while the sections
  // above it fill in, until the user scrolls.
  const focusModel = s.settingsFocus;
  useEffect(() => {
    const box = scroller.current;
    if (!focusModel || !box) return;
    let moved = false;
    const stop = () => void (moved = true);
    const bring = () => {
      if (moved) return;
      const card = box.querySelector<HTMLElement>(`[data-model="${CSS.escape(focusModel)}"]`);
      if (!card) return;
      const r = card.getBoundingClientRect();
      const b = box.getBoundingClientRect();
      box.scrollTop += r.top - b.top - (b.height - r.height) / 2;
    };
    bring();
    const ro = new ResizeObserver(bring);
    if (box.firstElementChild) ro.observe(box.firstElementChild);
    box.addEventListener("wheel", stop, { passive: true });
    box.addEventListener("pointerdown", stop);
    box.addEventListener("keydown", stop);
    return () => {
      ro.disconnect();
      box.removeEventListener("wheel", stop);
      box.removeEventListener("pointerdown", stop);
      box.removeEventListener("keydown", stop);
    };
  }, [focusModel]);
  const langOptions = [{ value: "", label: t("settings.langAuto") }, ...interfaceLanguages.map((l) => ({ value: l.id as string, label: l.label }))];

  return (
    <div
      ref={root}
      className="set"
      role="dialog"
      aria-modal="true"
      aria-label={t(onboarding ? "settings.welcome" : "settings.title")}
      tabIndex={-1}
      onKeyDown={(e) => {
        // Escape closes the window like Cancel (the first-run window stays until a model is set up).
        if (e.key === "Escape") {
          e.stopPropagation();
          if (!onboarding) close();
        }
      }}
    >
      <header className="set-head" style={{ paddingLeft: platformSuffix === "mac" ? 80 : 20 }}>
        <Sparkles size={16} className="set-accent" />
        <span className="set-title">{t(onboarding ? "settings.welcome" : "settings.title")}</span>
        <span className="set-gap" />
        <Languages size={15} className="set-faint" />
        <SelectMenu<string>
          value={settings?.language ?? ""}
          options={langOptions}
          onChange={changeLanguage}
          align="end"
          className="set-lang"
          ariaLabel={t("settings.language")}
        />
        {!onboarding ? (
          <Button variant="ghost" size="icon" aria-label={t("common.cancel")} onClick={close}>
            <X size={16} />
          </Button>
        ) : null}
      </header>
      <div className="set-scroll" ref={scroller}>
        <div className="set-body">
          {onboarding ? <p className="set-intro">{t("settings.intro")}</p> : null}
          <ModelSection m={m} />
          <section>
            <div className="set-heading">
              <span>{t("settings.storage")}</span>
            </div>
            <div className="set-card">
              <div className="set-inline">
                <HardDrive size={14} className="set-faint" />
                {cache ? (
                  <span>
                    {t("settings.cacheUsage")} <b className="tabular">{cache.total_mb} MB</b>
                    <span className="set-faint">
                      {" · "}
                      {t("settings.cacheBreakdown", { t: cache.thumbs_mb, f: cache.frames_mb, i: cache.index_mb })}
                    </span>
                  </span>
                ) : (
                  <span className="set-faint">{t(desk ? "settings.cacheChecking" : "settings.cacheDesktopOnly")}</span>
                )}
              </div>
              <p className="set-note">{t("settings.assocNote")}</p>
              <Button size="sm" className="lv-rose" disabled={clearing || !desk} onClick={() => void clear()}>
                {clearing ? <Loader2 size={13} className="animate-spin" /> : <Trash2 size={13} />}
                {t("settings.clearCache")}
              </Button>
            </div>
          </section>
          <SharePanel />
          {desk ? (
            <section>
              <div className="set-heading">
                <span>{t("settings.updates")}</span>
              </div>
              <Button size="sm" disabled={checking} onClick={() => void checkUpdate()}>
                {checking ? <Loader2 size={13} className="animate-spin" /> : <RefreshCw size={13} />}
                {t("settings.checkUpdates")}
              </Button>
            </section>
          ) : null}
          <section>
            <div className="set-heading">
              <span>{t("settings.logs")}</span>
            </div>
            <p className="set-note">{t("settings.logsHint")}</p>
            <Button size="sm" disabled={!desk} onClick={() => cmd.openLogDir().catch((e) => void showMessage(errText(e)))}>
              <FileText size={13} />
              {t("settings.openLogs")}
            </Button>
          </section>
          <section>
            <div className="set-heading">
              <span>{t("settings.searchModel")}</span>
            </div>
            <div className="set-card">
              <p className="set-note">{t("settings.searchModelHint")}</p>
              <div className="set-inline">
                <span id="set-chat-mode">{t("settings.chatMode")}</span>
                <SelectMenu<string>
                  ariaLabel={t("settings.chatMode")}
                  value={chat.chat_mode}
                  onChange={(v) => setChat({ ...chat, chat_mode: v })}
                  options={[
                    { value: "", label: t("settings.chatOff") },
                    { value: "openai", label: t("settings.chatOpenai") },
                  ]}
                />
              </div>
              {chat.chat_mode === "openai" ? (
                <div className="set-fields">
                  <label className="set-field">
                    <span>{t("settings.chatBaseUrl")}</span>
                    <input
                      className="set-input"
                      value={chat.chat_base_url}
                      placeholder="https://api.openai.com/v1"
                      onChange={(e) => setChat({ ...chat, chat_base_url: e.target.value })}
                    />
                  </label>
                  <label className="set-field">
                    <span>{t("settings.chatModel")}</span>
                    <input
                      className="set-input"
                      value={chat.chat_model}
                      placeholder="gpt-4o-mini"
                      onChange={(e) => setChat({ ...chat, chat_model: e.target.value })}
                    />
                  </label>
                  <label className="set-field">
                    <span>{t("settings.chatApiKey")}</span>
                    <input
                      className="set-input"
                      type="password"
                      autoComplete="off"
                      value={chat.chat_api_key}
                      placeholder={t("settings.chatApiKey")}
                      onChange={(e) => setChat({ ...chat, chat_api_key: e.target.value })}
                    />
                  </label>
                </div>
              ) : null}
            </div>
          </section>
        </div>
      </div>
      <footer className="set-foot">
        {desk && !installed && !downloading ? (
          onboarding ? (
            <span className="set-need set-amber">
              <Download size={13} />
              {t("settings.startNeedsModel")}
            </span>
          ) : (
            <span className="set-need set-faint">{t("settings.needDownload")}</span>
          )
        ) : null}
        <span className="set-gap" />
        {!onboarding ? <Button onClick={close}>{t("common.cancel")}</Button> : null}
        <Button variant="primary" disabled={blocked} onClick={() => void save()}>
          {saving ? <Loader2 size={14} className="animate-spin" /> : <Check size={14} />}
          {t(onboarding ? "settings.getStarted" : "common.save")}
        </Button>
      </footer>
    </div>
  );
}
