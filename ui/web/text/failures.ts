// Back-end failures a person can act on, recognised by the fixed start of their English text:
// the interface shows its own text for them, in the chosen language. Any other failure is shown
// as the back end wrote it.
import type { TextValues } from "./translate";

type Translator = (key: string, values?: TextValues) => string;

const noDigest = ": this build has no SHA-256 digest for this file";

export function knownFailure(text: string): { key: string; values?: TextValues } | null {
  const digest = text.indexOf(noDigest);
  if (digest > 0) return { key: "failure.noModelDigest", values: { file: text.slice(0, digest) } };
  if (text.startsWith("model downloads are not configured")) return { key: "failure.noModelHost" };
  if (text.startsWith("updates are not configured")) return { key: "failure.noUpdateEndpoint" };
  // The clip tools' failures that the user can mend.
  if (text.startsWith("擦除模型（MI-GAN）尚未下载")) return { key: "failure.noEraseModel" };
  if (text === "源文件不存在" || text === "音频文件不存在") return { key: "failure.sourceMissing" };
  if (text === "文件中没有音轨") return { key: "failure.noAudioTrack" };
  return null;
}

export function explainFailure(t: Translator, text: string): string {
  const known = knownFailure(text);
  return known ? t(known.key, known.values) : text;
}
