// Offers a newer version found by one check shortly after start-up, and installs it.
import { Download, Loader2, X } from "lucide-react";
import { useEffect, useState } from "react";
import { isDesktop, showMessage } from "../bridge/bridge";
import { checkUpdate, installUpdate } from "../bridge/commands";
import type { UpdateOffer } from "../bridge/types";
import { useTranslator } from "../store/StoreProvider";
import { Button } from "../theme/controls";

export const UPDATE_CHECK_DELAY_MS = 8000;

export function UpdateBanner() {
  const t = useTranslator();
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const [installing, setInstalling] = useState(false);

  useEffect(() => {
    if (!isDesktop()) return;
    let alive = true;
    const timer = setTimeout(() => {
      checkUpdate().then(
        (r) => {
          if (alive && r) setOffer(r);
        },
        () => {},
      );
    }, UPDATE_CHECK_DELAY_MS);
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, []);

  if (!offer) return null;
  const install = async () => {
    setInstalling(true);
    try {
      await installUpdate();
    } catch (e) {
      setInstalling(false);
      await showMessage(t("update.failed", { e: String(e) }));
    }
  };
  return (
    <div className="update-banner" role="status">
      <div className="update-head">
        <Download size={16} className="update-icon" />
        <div className="update-text">
          <div className="update-title">{t("update.available", { v: offer.version })}</div>
          <div className="update-hint">{installing ? t("update.installing") : t("update.hint")}</div>
        </div>
        {installing ? null : (
          <button type="button" className="update-close" aria-label={t("update.later")} onClick={() => setOffer(null)}>
            <X size={13} />
          </button>
        )}
      </div>
      <div className="update-actions">
        {installing ? null : (
          <Button size="sm" variant="ghost" onClick={() => setOffer(null)}>
            {t("update.later")}
          </Button>
        )}
        <Button size="sm" variant="primary" disabled={installing} onClick={() => void install()}>
          {installing ? <Loader2 size={12} className="animate-spin" /> : null}
          {t("update.install")}
        </Button>
      </div>
    </div>
  );
}
