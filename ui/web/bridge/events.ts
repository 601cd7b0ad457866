// One subscription function per back-end event; each hands the callback the payload only
// ("open-project", "library-changed" and "close-requested" hand nothing).
import { subscribe, type Subscription } from "./bridge";
import type { ShareKeyring } from "./types";

export interface Progress {
  done: number;
  total: number;
}
export interface FileProgress extends Progress {
  file: string;
}
export interface StageProgress extends Progress {
  stage: string;
}
export interface ModelDownload {
  id: string;
  file: string;
  downloaded: number;
  total: number;
  stage: string;
}

type Fn<P> = (payload: P) => void;

export const onScanProgress = (fn: Fn<Progress>): Subscription => subscribe("scan-progress", fn);
export const onIndexProgress = (fn: Fn<FileProgress>): Subscription => subscribe("index-progress", fn);
export const onSpeechProgress = (fn: Fn<FileProgress>): Subscription => subscribe("speech-progress", fn);
export const onCaptionProgress = (fn: Fn<Progress>): Subscription => subscribe("caption-progress", fn);
export const onOcrProgress = (fn: Fn<Progress>): Subscription => subscribe("ocr-progress", fn);
export const onFaceProgress = (fn: Fn<Progress>): Subscription => subscribe("face-progress", fn);
export const onPlacesProgress = (fn: Fn<Progress>): Subscription => subscribe("places-progress", fn);
export const onModelDownload = (fn: Fn<ModelDownload>): Subscription => subscribe("model-download", fn);
export const onPreviewProgress = (fn: Fn<{ path: string; pct: number }>): Subscription =>
  subscribe("preview-progress", fn);
export const onExportProgress = (fn: Fn<StageProgress>): Subscription => subscribe("export-progress", fn);
export const onEraseProgress = (fn: Fn<StageProgress>): Subscription => subscribe("erase-progress", fn);
export const onReframeProgress = (fn: Fn<StageProgress>): Subscription => subscribe("reframe-progress", fn);
export const onSourceChanged = (fn: Fn<string>): Subscription => subscribe("source-changed", fn);
export const onLibraryChanged = (fn: () => void): Subscription => subscribe("library-changed", () => fn());
export const onOpenProject = (fn: () => void): Subscription => subscribe("open-project", () => fn());
/** The window is being closed while unsaved work is kept: the page asks, then closes it. */
export const onCloseRequested = (fn: () => void): Subscription => subscribe("close-requested", () => fn());
export const onShareKeyring = (fn: Fn<{ keyring: ShareKeyring }>): Subscription => subscribe("share-keyring", fn);
