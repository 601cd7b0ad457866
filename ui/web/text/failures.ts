// Back-end failures a person can act on, recognised by the fixed start of their English text:
// the interface shows its own text for them, in the chosen language. Any other failure is shown
// as the back end wrote it.
import type { TextValues } from "./translate";

type Translator = (key: string, values?: TextValues) => string;

const clipFailed = "处理切片失败 ";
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
  // Export and voice failures that the back end words in Chinese.
  if (text === "时间线为空") return { key: "failure.exportEmpty" };
  if (text.startsWith(clipFailed)) {
    const rest = text.slice(clipFailed.length);
    const end = rest.indexOf("：");
    return { key: "failure.exportClip", values: { path: end >= 0 ? rest.slice(0, end) : rest } };
  }
  if (text.startsWith("拼接失败：")) return { key: "failure.exportJoin" };
  if (text.startsWith("合成失败：")) return { key: "failure.exportMix" };
  if (text.startsWith("ffmpeg 启动失败")) return { key: "failure.ffmpegStart" };
  if (text === "参考音转码失败") return { key: "failure.voiceSample" };
  if (text.startsWith("分词失败：")) return { key: "failure.ttsText" };
  return null;
}

export function explainFailure(t: Translator, text: string): string {
  const known = knownFailure(text);
  return known ? t(known.key, known.values) : text;
}
