// The offer of an earlier run's unsaved cut, at the start: restore it in the editor, or discard it.
import { useStore, useTranslator } from "../store/StoreProvider";
import { ChoiceDialog } from "../theme/controls";

export function KeptWorkDialog() {
  const { keptOffer, answerKeptOffer } = useStore();
  const t = useTranslator();
  if (!keptOffer) return null;
  return (
    <ChoiceDialog
      title={t("kept.title")}
      body={t("kept.body", { name: keptOffer.name || t("editor.untitled") })}
      choices={[
        { label: t("kept.discard"), onChoose: () => answerKeptOffer(false) },
        { label: t("kept.restore"), onChoose: () => answerKeptOffer(true), variant: "primary" },
      ]}
    />
  );
}
