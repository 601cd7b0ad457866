// The editor screen's frame; the cut editor itself fills it.
import { useTranslator } from "../store/StoreProvider";

export function EditorScreen() {
  const t = useTranslator();
  return (
    <section className="editor-screen theme-dark" aria-label={t("nav.editor")}>
      <p className="lib-empty">{t("editor.emptyTimeline")}</p>
    </section>
  );
}
