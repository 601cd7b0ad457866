// The settings window's LAN sharing section: switch, address, access code and port.
import { Check, Copy, KeyRound, Loader2, RefreshCw, Share2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { isDesktop, showMessage, unsubscribe } from "../bridge/bridge";
import { shareNewCode, shareStatus, shareUpdate } from "../bridge/commands";
import { onShareKeyring } from "../bridge/events";
import type { ShareKeyring, ShareStatus } from "../bridge/types";
import { useTranslator } from "../store/StoreProvider";
import { Button, HoverTooltip } from "../theme/controls";
import { digitsOnly, parsePort } from "./models";

const errText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export function SharePanel() {
  const t = useTranslator();
  const desk = isDesktop();
  const [status, setStatus] = useState<ShareStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [code, setCode] = useState("");
  const [port, setPort] = useState("");
  const [copied, setCopied] = useState(false);
  const [keyring, setKeyring] = useState<ShareKeyring>(null);
  const live = useRef(true);
  const toggle = useRef<HTMLButtonElement>(null);
  // The panel's control that last had the focus: when it goes away with its row (the keyring's
  // unlock button, once the keyring answers), the switch takes the focus rather than the page.
  const lastFocused = useRef<HTMLElement | null>(null);
  useEffect(() => {
    const gone = lastFocused.current;
    if (gone && !gone.isConnected && (document.activeElement === document.body || !document.activeElement)) {
      lastFocused.current = null;
      toggle.current?.focus();
    }
  });

  const take = (s: ShareStatus) => {
    if (!live.current) return;
    setStatus(s);
    setCode(s.code ?? "");
    setPort(String(s.port ?? ""));
    setKeyring(s.keyring ?? null);
  };

  useEffect(() => {
    live.current = true;
    if (!desk) return;
    // A change of the keyring's part comes as an event too: the prompt opens while a switch is
    // still waiting for its answer.
    const sub = onShareKeyring((e) => live.current && setKeyring(e && e.keyring ? e.keyring : null));
    shareStatus().then(
      (s) => s && take(s),
      () => {},
    );
    return () => {
      live.current = false;
      unsubscribe(sub);
    };
  }, [desk]);

  if (!desk || !status) return null;

  const run = async (req: () => Promise<ShareStatus>) => {
    setBusy(true);
    try {
      take(await req());
    } catch (e) {
      await showMessage(errText(e));
    } finally {
      if (live.current) setBusy(false);
    }
  };
  // The buttons stay focusable while a request is on its way or there is nothing to save (a
  // disabled control drops the keyboard's focus to the page): they are aria-disabled and ignore
  // presses then.
  const codeSaved = code.trim() === status.code;
  const portSaved = port.trim() === String(status.port);
  const unless = (off: boolean, fn: () => void) => () => {
    if (!off) fn();
  };
  const savePort = () => {
    if (busy || portSaved) return;
    const n = parsePort(port);
    if (n === null) {
      void showMessage(t("share.badPort"));
      return;
    }
    void run(() => shareUpdate({ port: n }));
  };
  const url = status.urls && status.urls.length > 0 ? status.urls[0] : null;
  const copy = () => {
    if (!url || !navigator.clipboard) return;
    navigator.clipboard.writeText(url).then(
      () => {
        setCopied(true);
        setTimeout(() => live.current && setCopied(false), 1600);
      },
      () => {},
    );
  };

  return (
    <section onFocus={(e) => (lastFocused.current = e.target)}>
      <div className="set-heading">
        <span>{t("share.title")}</span>
      </div>
      <div className="set-card">
        <div className="sh-row">
          <Share2 size={15} className="set-faint" />
          <span className="sh-desc">{t("share.desc")}</span>
          <button
            ref={toggle}
            type="button"
            role="switch"
            aria-checked={status.enabled}
            aria-label={t("share.title")}
            className="sh-switch transition"
            // Not `disabled` while a change is on its way: a disabled control drops the keyboard's
            // focus to the page. It stays focusable and takes no input until the answer is in.
            aria-disabled={busy}
            onClick={() => {
              if (!busy) void run(() => shareUpdate({ enabled: !status.enabled }));
            }}
          >
            <span className="sh-knob transition" />
          </button>
        </div>
        {status.error ? <div className="ms-fail">{status.error}</div> : null}
        {keyring === "waiting" ? (
          <div className="sh-row sh-keyring" role="status">
            <Loader2 size={13} className="animate-spin" />
            <span>{t("share.keyringWaiting")}</span>
          </div>
        ) : keyring === "locked" ? (
          <div className="sh-row sh-keyring" role="status">
            <KeyRound size={13} />
            <span className="sh-desc">{t("share.keyringLocked")}</span>
            <Button size="sm" variant="outline" aria-disabled={busy} onClick={unless(busy, () => void run(() => shareUpdate({ enabled: true })))}>
              {t("share.unlock")}
            </Button>
          </div>
        ) : keyring === "replaced" ? (
          <div className="sh-row sh-keyring" role="status">
            <KeyRound size={13} />
            <span>{t("share.codeReplaced")}</span>
          </div>
        ) : null}
        {status.running ? (
          <div className="sh-row">
            <span className="set-faint">{t("share.address")}</span>
            <span className="sh-url mono">{url ?? t("share.noNetwork")}</span>
            {url ? (
              <Button size="sm" variant="outline" onClick={copy}>
                {copied ? <Check size={12} className="sh-green" /> : <Copy size={12} />}
                {t(copied ? "common.copied" : "common.copy")}
              </Button>
            ) : null}
          </div>
        ) : null}
        <div className="sh-grid">
          <span className="set-faint">{t("share.code")}</span>
          <input className="set-input mono" aria-label={t("share.code")} maxLength={64} spellCheck={false} value={code} onChange={(e) => setCode(e.target.value)} />
          <span className="sh-btns">
            <Button size="sm" variant="outline" aria-disabled={busy || codeSaved} onClick={unless(busy || codeSaved, () => void run(() => shareUpdate({ code })))}>
              {t("common.save")}
            </Button>
            <HoverTooltip label={t("share.newCode")}>
              <Button size="sm" variant="ghost" aria-disabled={busy} onClick={unless(busy, () => void run(shareNewCode))}>
                <RefreshCw size={12} />
                {t("share.newCode")}
              </Button>
            </HoverTooltip>
          </span>
          <span className="set-faint">{t("share.port")}</span>
          <input
            className="set-input mono sh-port"
            aria-label={t("share.port")}
            maxLength={5}
            inputMode="numeric"
            value={port}
            onChange={(e) => setPort(digitsOnly(e.target.value))}
          />
          <span className="sh-btns">
            <Button size="sm" variant="outline" aria-disabled={busy || portSaved} onClick={savePort}>
              {busy ? <Loader2 size={12} className="animate-spin" /> : null}
              {t("common.save")}
            </Button>
          </span>
        </div>
        <p className="set-note">{t("share.hint")}</p>
      </div>
    </section>
  );
}
