// Shapes of the back end's answers as far as the interface reads them.

export interface Shot {
  id: string;
  path: string;
  source: string;
  thumb: string;
  start: number;
  end: number;
  score: number | null;
  kind: "clip" | "image" | string;
  speech?: string;
  caption?: string;
  onscreen?: string;
}

export interface LibraryItem {
  id: string;
  path: string;
  name: string;
  kind: "clip" | "image" | string;
  dur: number | null;
  w: number;
  h: number;
  size: string;
  format: string;
  ratio: number;
  thumb: string;
}

export interface LibraryCounts {
  videos: number;
  frames: number;
}

export interface Settings {
  onboarded: boolean;
  model_id: string;
  language: string;
  chat_mode: string;
  chat_base_url: string;
  chat_api_key: string;
  chat_model: string;
  voice_id: string;
}

export interface Bucket {
  key: string;
  count: number;
  /** Absent in the counts-only answer the window reads; `classify_paths` gives them. */
  paths?: string[];
  hex?: string;
}

/** Which list of the classification `classify_paths` reads. */
export type ClassDim = "folders" | "tags" | "colors";

/** Distinct paths of some classification entries: `total` of them, `paths` one page. */
export interface ClassPathPage {
  total: number;
  paths: string[];
}

export interface Classification {
  folders: Bucket[];
  tags: Bucket[];
  colors: Bucket[];
}

export interface LibraryStatus {
  offline_sources: string[];
  missing_paths: string[];
}

export interface PendingImport {
  root: string;
  stage: "scan" | "index" | string;
}

export interface Session {
  sources?: string[];
  items?: LibraryItem[];
}

export interface Place {
  city: string;
  region: string;
  country: string;
}

export interface PlaceEntry {
  path: string;
  lat: number;
  lon: number;
  manual: boolean;
  place: Place | null;
}

export interface Person {
  id: string;
  name: string;
  cover: string;
  faces: number;
  clips: number;
}

export interface ReframeKeyframe {
  t: number;
  cx: number;
  cy: number;
}

export interface ReframeAnswer {
  keyframes: ReframeKeyframe[];
  crop_w: number;
  crop_h: number;
  source: "auto" | "center" | "none" | string;
  frames: number;
  tracked: number;
}

export interface ExportReframe {
  keyframes: ReframeKeyframe[];
  cropW: number;
  cropH: number;
}

export interface RecordedDate {
  text?: string | null;
  millis?: number | null;
  source?: string;
}

export interface ShareStatus {
  available: boolean;
  enabled: boolean;
  running: boolean;
  port: number;
  code: string;
  urls: string[];
  error: string | null;
  /** What the keyring holds up: an unlock prompt of the user's own action is up ("waiting"), the
   * start-up left sharing off because the code is kept in a locked keyring ("locked"), or the
   * keyring stayed locked when sharing was switched on, so a new code was made ("replaced"). */
  keyring?: ShareKeyring;
}

export type ShareKeyring = "waiting" | "locked" | "replaced" | null;

export interface UpdateOffer {
  version: string;
  notes: string;
}

export interface ProjectSummary {
  id: string;
  name: string;
  [key: string]: unknown;
}

export interface Project {
  id: string;
  name: string;
  data: unknown;
  [key: string]: unknown;
}
