// The browser preview's sample library: 48 generated items, their placeholder pictures and the
// inspector's sample analysis. Never used in the desktop.
import type { LibraryItem } from "../bridge/types";

const RATIOS = [1.78, 1.33, 0.66, 1.5, 1, 1.78, 0.75, 1.6, 1.78, 1.2];
const NAMES = [
  "海岸线日落_航拍",
  "城市街道_人流",
  "咖啡师_特写",
  "雨中行走_背影",
  "山脉云海_延时",
  "霓虹夜景_推轨",
  "产品开箱_俯拍",
  "厨房_备菜手部",
  "无人机_车辆穿越沙漠",
  "采访_中景",
];

export function sampleItems(): LibraryItem[] {
  const out: LibraryItem[] = [];
  for (let i = 0; i < 48; i++) {
    const ratio = RATIOS[i % 10];
    const clip = i % 3 !== 1;
    const [w, h] = ratio >= 1 ? [1920, Math.round(1920 / ratio)] : [1080, Math.round(1080 / ratio)];
    out.push({
      id: "it-" + i,
      path: "",
      name: NAMES[i % 10] + "_" + String(i + 1).padStart(3, "0"),
      kind: clip ? "clip" : "image",
      dur: clip ? 2 + (i % 7) : null,
      w,
      h,
      size: (clip ? 8 + (i % 40) : 1 + (i % 4)).toFixed(1) + " MB",
      format: clip ? "MP4" : i % 2 === 1 ? "PNG" : "JPG",
      ratio,
      thumb: "",
    });
  }
  return out;
}

export const SAMPLE_ANALYSIS = {
  tags: ["航拍", "海岸线", "黄昏", "海浪", "广角", "空镜"],
  colors: ["#1b2a4a", "#e8a13a", "#d94f3d", "#7fb4d6", "#2c3b2e"],
  myTags: ["客户A_交付", "开场候选"],
  rating: 4,
};

// The placeholder-image service's origin, set at build time (empty: no pictures).
const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env;
export const PLACEHOLDER_ORIGIN = (env && env.VITE_PLACEHOLDER_IMAGE_ORIGIN) || "";

/** The placeholder picture of a card without a thumbnail; one id always gives one picture. */
export function placeholderImage(id: string | undefined, w: number, h: number): string {
  if (!PLACEHOLDER_ORIGIN) return "";
  return `${PLACEHOLDER_ORIGIN}/seed/ml-${encodeURIComponent(id || "x")}/${w}/${h}`;
}
