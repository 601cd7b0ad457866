import { describe, expect, it } from "vitest";
import { explainFailure, knownFailure } from "./failures";
import { translate } from "./translate";

describe("known failures", () => {
  const digest =
    "vision.onnx: this build has no SHA-256 digest for this file, so it cannot be verified and is not downloaded. " +
    "Build with the model host's digest list (cmake -DTOLVANE_MODELS_DIGESTS=<file>), or copy the model's files into " +
    "/home/a/.local/share/com.tolvane.app/models/siglip-b16 yourself; the README's Models section explains both.";
  const host =
    "model downloads are not configured: this build has no model host. Set TOLVANE_MODELS_URL (cmake " +
    "-DTOLVANE_MODELS_URL=<url>, or in the environment) to a host that serves <model id>/<file name>; the README's " +
    "Models section explains how.";
  const update =
    "updates are not configured: this build has no update endpoint. Build with cmake -DTOLVANE_UPDATE_ENDPOINT=<url> " +
    "-DTOLVANE_UPDATE_PUBKEY=<key>; the README's Updates section explains both.";

  it.each([
    [digest, "failure.noModelDigest", { file: "vision.onnx" }],
    [host, "failure.noModelHost", undefined],
    [update, "failure.noUpdateEndpoint", undefined],
    ["擦除模型（MI-GAN）尚未下载。请在「设置」中下载后再试。", "failure.noEraseModel", undefined],
    ["源文件不存在", "failure.sourceMissing", undefined],
    ["音频文件不存在", "failure.sourceMissing", undefined],
    ["文件中没有音轨", "failure.noAudioTrack", undefined],
  ])("%s", (text, key, values) => {
    expect(knownFailure(text)).toEqual(values ? { key, values } : { key });
  });

  it.each([
    ["时间线为空", "failure.exportEmpty", undefined],
    ["处理切片失败 /media/trip 1.mp4：moov atom not found", "failure.exportClip", { path: "/media/trip 1.mp4" }],
    ["拼接失败：Invalid data found", "failure.exportJoin", undefined],
    ["合成失败：Conversion failed!", "failure.exportMix", undefined],
    ["ffmpeg 启动失败：No such file or directory", "failure.ffmpegStart", undefined],
    ["ffmpeg 启动失败（确认已安装 ffmpeg）：No such file or directory", "failure.ffmpegStart", undefined],
    ["参考音转码失败", "failure.voiceSample", undefined],
    ["分词失败：bad token", "failure.ttsText", undefined],
  ])("export and voice: %s", (text, key, values) => {
    expect(knownFailure(text)).toEqual(values ? { key, values } : { key });
    expect(explainFailure((k, v) => translate("en", k, v), text)).not.toMatch(/[\u4e00-\u9fff]/);
  });

  it("leaves other failures as the back end wrote them", () => {
    for (const text of ["下载失败 det.onnx (404 Not Found)", "the update endpoint answered HTTP 500", "", "时间线为空了", "源文件不存在: /a"]) {
      expect(knownFailure(text)).toBeNull();
      expect(explainFailure((k) => k, text)).toBe(text);
    }
  });

  it.each(["en", "es", "de", "zh-CN"])("shows the interface's text in %s", (lang) => {
    const t = (key: string, values?: Record<string, string | number>) => translate(lang, key, values);
    const shown = explainFailure(t, digest);
    expect(shown).toContain("vision.onnx");
    expect(shown).toContain("README");
    expect(shown).not.toContain("SHA-256 digest");
    expect(explainFailure(t, host)).toContain("TOLVANE_MODELS_URL");
    expect(explainFailure(t, update)).not.toBe(update);
  });
});
