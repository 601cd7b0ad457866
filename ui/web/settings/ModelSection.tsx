// The model section of the settings window: machine benchmark, vector-model tiers and feature
// models, with downloads followed by progress events.
import { Check, Cpu, Download, Gauge, Loader2, Lock, MemoryStick, X, Zap } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { isDesktop, unsubscribe } from "../bridge/bridge";
import * as cmd from "../bridge/commands";
import { onCaptionProgress, onFaceProgress, onModelDownload, onOcrProgress, onSpeechProgress } from "../bridge/events";
import type { Settings } from "../bridge/types";
import { useTranslator } from "../store/StoreProvider";
import { explainFailure } from "../text/failures";
import { ChoiceDialog, HoverTooltip } from "../theme/controls";
import { applyDownloadEvent, applyPassEvent, DEFAULT_MODEL, FEATURE_MODELS, offeredTiers, passLine, type Benchmark, type Downloads, type PassRuns, type Tier } from "./models";

const errText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export interface ModelState {
  benchmarking: boolean;
  bench: Benchmark | null;
  benchError: string | null;
  selected: string;
  setSelected: (id: string) => void;
  installed: string[];
  downloads: Downloads;
  failures: Record<string, string>;
  passes: PassRuns;
  /** A failed download, shown in the settings window's own dialog until dismissed. */
  notice: { id: string; text: string } | null;
  dismissNotice: () => void;
  download: (id: string) => void;
  cancel: (id: string) => void;
}

export function useModels(settings: Settings | null): ModelState {
  const desk = isDesktop();
  const t = useTranslator();
  const [benchmarking, setBenchmarking] = useState(desk);
  const [bench, setBench] = useState<Benchmark | null>(null);
  const [benchError, setBenchError] = useState<string | null>(null);
  const [selected, setSelected] = useState(settings?.model_id || DEFAULT_MODEL);
  const [installed, setInstalled] = useState<string[]>([]);
  const [downloads, setDownloads] = useState<Downloads>({});
  const [failures, setFailures] = useState<Record<string, string>>({});
  const [passes, setPasses] = useState<PassRuns>({});
  const [notice, setNotice] = useState<{ id: string; text: string } | null>(null);
  const live = useRef(true);
  const dl = useRef<Downloads>({});
  dl.current = downloads;
  const onboarded = !!settings?.onboarded;

  const loadInstalled = () =>
    cmd.installedModels().then(
      (ids) => live.current && setInstalled(Array.isArray(ids) ? ids : []),
      () => {},
    );

  useEffect(() => {
    live.current = true;
    if (!desk) return;
    void loadInstalled();
    cmd.benchmarkMachine().then(
      (r) => {
        if (!live.current) return;
        const b = r as unknown as Benchmark;
        setBench(b);
        if (!onboarded && b && typeof b.recommended_model === "string" && b.recommended_model) setSelected(b.recommended_model);
        setBenchmarking(false);
      },
      (e) => {
        console.error("benchmark failed", e);
        if (!live.current) return;
        setBenchError(errText(e));
        setBenchmarking(false);
      },
    );
    const sub = onModelDownload((e) => {
      if (live.current && e && typeof e.id === "string") setDownloads((d) => applyDownloadEvent(d, e));
    });
    const passSubs = [
      onSpeechProgress((p) => live.current && setPasses((r) => applyPassEvent(r, "speech", p))),
      onCaptionProgress((p) => live.current && setPasses((r) => applyPassEvent(r, "caption", p))),
      onOcrProgress((p) => live.current && setPasses((r) => applyPassEvent(r, "ocr", p))),
      onFaceProgress((p) => live.current && setPasses((r) => applyPassEvent(r, "face", p))),
    ];
    return () => {
      live.current = false;
      unsubscribe(sub);
      passSubs.forEach(unsubscribe);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const download = (id: string) => {
    if (!desk || dl.current[id]) return;
    const started = { ...dl.current, [id]: { percent: 0, stage: "downloading" } };
    dl.current = started;
    setDownloads(started);
    setFailures((f) => {
      const n = { ...f };
      delete n[id];
      return n;
    });
    const isTier = offeredTiers(bench).some((t) => t.id === id);
    cmd.downloadModel(id).then(
      () => {
        void loadInstalled();
        if (isTier)
          cmd.benchmarkMachine().then(
            (r) => live.current && setBench(r as unknown as Benchmark),
            () => {},
          );
      },
      (e) => {
        if (cmd.isCancelledDownload(e)) return;
        const text = explainFailure(t, errText(e));
        // With the settings window closed meanwhile there is no one to tell but the log.
        if (!live.current) return console.error("download failed", id, text);
        setFailures((f) => ({ ...f, [id]: text }));
        setNotice({ id, text });
      },
    ).finally(() => {
      if (!live.current) return;
      setDownloads((d) => {
        const n = { ...d };
        delete n[id];
        return n;
      });
    });
  };

  const cancel = (id: string) => {
    if (!desk) return;
    cmd.cancelDownload(id).catch(() => {});
  };

  const dismissNotice = () => setNotice(null);
  return { benchmarking, bench, benchError, selected, setSelected, installed, downloads, failures, passes, notice, dismissNotice, download, cancel };
}

function StatTile({ icon, label, value, sub, accent }: { icon: ReactNode; label: string; value: string; sub?: string; accent?: boolean }) {
  return (
    <div className="st-tile">
      <div className="st-label">
        {icon}
        {label}
      </div>
      <div className="st-value" data-accent={!!accent} title={value}>
        {value}
      </div>
      {sub ? <div className="st-sub">{sub}</div> : null}
    </div>
  );
}

function StatePill({ id, mb, disabled, m }: { id: string; mb: number; disabled?: boolean; m: ModelState }) {
  const t = useTranslator();
  const d = m.downloads[id];
  if (m.installed.includes(id)) return <span className="pill pill-green">{t("settings.installed")}</span>;
  if (d)
    return (
      <span className="pill-row">
        <span className="pill pill-accent">
          <Loader2 size={11} className="animate-spin" />
          {t("settings.downloadingPct", { n: d.percent })}
        </span>
        <HoverTooltip label={t("common.cancel")}>
          <button
            type="button"
            className="pill-cancel"
            aria-label={t("common.cancel")}
            onClick={(e) => {
              e.stopPropagation();
              m.cancel(id);
            }}
          >
            <X size={10} />
          </button>
        </HoverTooltip>
      </span>
    );
  if (disabled) return null;
  return (
    <button
      type="button"
      className="pill pill-outline"
      onClick={(e) => {
        e.stopPropagation();
        m.download(id);
      }}
    >
      <Download size={11} />
      {t("settings.download", { mb })}
    </button>
  );
}

function Progress({ id, m }: { id: string; m: ModelState }) {
  const d = m.downloads[id];
  return d ? (
    <div className="ms-bar">
      <div style={{ width: d.percent + "%" }} />
    </div>
  ) : null;
}

function PassRun({ id, m }: { id: string; m: ModelState }) {
  const t = useTranslator();
  const line = passLine(m.passes, id);
  return line ? (
    <div className="ms-line2 ms-pass" data-pass-of={id}>
      <Loader2 size={11} className="animate-spin" />
      {t(line.key)} <b className="tabular">{line.shown}</b>
      <span className="tabular"> / {line.total}</span>
    </div>
  ) : null;
}

function Failure({ id, m }: { id: string; m: ModelState }) {
  const t = useTranslator();
  const e = m.failures[id];
  return e && !m.downloads[id] ? (
    <div className="ms-fail" role="alert">
      {t("settings.downloadFailed", { e })}
    </div>
  ) : null;
}

function ModelTierCard({ tier, m }: { tier: Tier; m: ModelState }) {
  const t = useTranslator();
  const disabled = !tier.enabled;
  const selected = m.selected === tier.id;
  const recommended = !!m.bench && m.bench.recommended_model === tier.id && !disabled;
  return (
    // The whole card picks the tier with the pointer; its marker is the control for the
    // keyboard, so that the download button inside is not nested in another control.
    <div
      className="ms-card ms-tier transition"
      aria-disabled={disabled || undefined}
      data-selected={selected}
      data-disabled={disabled}
      onClick={() => {
        if (!disabled) m.setSelected(tier.id);
      }}
    >
      <button
        type="button"
        className="ms-marker"
        aria-label={tier.tier}
        aria-pressed={selected}
        disabled={disabled}
        onClick={(e) => {
          e.stopPropagation();
          m.setSelected(tier.id);
        }}
      >
        {disabled ? <Lock size={12} /> : selected ? <Check size={12} strokeWidth={3} /> : null}
      </button>
      <div className="ms-main">
        <div className="ms-line1">
          <span className="ms-tiername">{tier.tier}</span>
          {recommended ? <span className="pill pill-accent-soft">{t("settings.recommended")}</span> : null}
          <StatePill id={tier.id} mb={tier.download_mb} disabled={disabled} m={m} />
        </div>
        <div className="ms-line2">
          {t("settings.params", { n: tier.params_m })} · {tier.dim}d · {t("tier." + tier.id + ".quality")}
        </div>
        {tier.map > 0 ? (
          <div className="ms-line2 tabular">
            mAP {tier.map.toFixed(3)} · top1 {tier.top1.toFixed(3)}
          </div>
        ) : null}
        <Progress id={tier.id} m={m} />
        <Failure id={tier.id} m={m} />
        {disabled ? (
          <div className="ms-locked">
            <Lock size={11} />
            {t(tier.available ? "settings.locked" : "settings.comingLater")}
          </div>
        ) : null}
      </div>
      {!disabled && tier.est_fps > 0 ? (
        <div className="ms-speed tabular">
          <div>{t("settings.fps", { n: tier.est_fps })}</div>
          <div className="ms-faint">{t("settings.indexPerHour", { n: tier.est_min_per_hour })}</div>
        </div>
      ) : null}
    </div>
  );
}

export function ModelSection({ m }: { m: ModelState }) {
  const t = useTranslator();
  const b = m.bench;
  const tiers = offeredTiers(b);
  const rec = b ? tiers.find((x) => x.id === b.recommended_model) : undefined;
  const device = b?.device ? " · " + t(b.device === "gpu" ? "settings.device.gpu" : "settings.device.cpu") : "";
  return (
    <>
      <section className="set-card">
        <div className="set-caps">
          <Gauge size={13} className="set-accent" />
          {t("settings.benchmark")}
        </div>
        {!isDesktop() ? (
          <div className="set-faint">{t("settings.previewMode")}</div>
        ) : m.benchmarking ? (
          <div className="set-faint set-inline">
            <Loader2 size={14} className="animate-spin" />
            {t("settings.benchmarking")}
          </div>
        ) : b ? (
          <div className="st-grid">
            <StatTile icon={<Cpu size={12} />} label={t("settings.processor")} value={String(b.cpu)} sub={t("settings.threads", { n: b.cores })} />
            <StatTile icon={<MemoryStick size={12} />} label={t("settings.memory")} value={b.ram_gb + " GB"} />
            <StatTile
              icon={<Zap size={12} />}
              label={t("settings.effCompute")}
              value={b.eff_tflops + " TFLOP/s"}
              sub={t("settings.perFrame", { n: b.frame_ms }) + device}
            />
            <StatTile icon={<Gauge size={12} />} label={t("settings.computeTier")} value={String(b.machine_tier)} accent />
          </div>
        ) : m.benchError ? (
          <div className="ms-fail" role="alert">
            {m.benchError}
          </div>
        ) : null}
      </section>
      <section>
        <div className="set-heading">
          <span>{t("settings.chooseModel")}</span>
          {!m.benchmarking && b ? (
            <span className="set-rec">
              {t("settings.recommendedFor")} <b className="set-accent">{rec ? rec.tier : ""}</b>
            </span>
          ) : null}
        </div>
        {m.benchmarking ? (
          <div className="ms-card set-faint set-inline">
            <Loader2 size={14} className="animate-spin" />
            {t("settings.waitBench")}
          </div>
        ) : (
          <>
            <div className="ms-list">
              {tiers.map((tier) => (
                <ModelTierCard key={tier.id} tier={tier} m={m} />
              ))}
            </div>
            <p className="set-note">{t("settings.speedNote")}</p>
          </>
        )}
      </section>
      <section>
        <div className="set-heading">
          <span>{t("settings.auxModels")}</span>
        </div>
        <div className="ms-list">
          {FEATURE_MODELS.map((f) => (
            <div key={f.id} className="ms-card ms-feature" data-model={f.id}>
              <div className="ms-main">
                <div className="ms-line1">
                  <span className="ms-fname">{t("aux." + f.id + ".name")}</span>
                  <StatePill id={f.id} mb={f.mb} m={m} />
                </div>
                <div className="ms-line2">{t("aux." + f.id + ".desc")}</div>
                <Progress id={f.id} m={m} />
                <PassRun id={f.id} m={m} />
                <Failure id={f.id} m={m} />
              </div>
            </div>
          ))}
        </div>
        <p className="set-note">{t("settings.auxNote")}</p>
      </section>
      {m.notice ? (
        <ChoiceDialog
          title={t("settings.downloadFailed", { e: m.notice.id })}
          body={m.notice.text}
          choices={[{ label: t("common.ok"), onChoose: m.dismissNotice, variant: "primary" }]}
          onEscape={m.dismissNotice}
        />
      ) : null}
    </>
  );
}
