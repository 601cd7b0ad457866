// The library screen's filters, folder trees, classification groups and heading.
import type { Bucket, ClassDim, LibraryItem } from "../bridge/types";
import type { ClassFilter } from "../store/appStore";
import { folderPrefix, isUnder } from "../store/searchLogic";

export const SMART_GROUPS: readonly { group: string; leaves: readonly string[] }[] = [
  { group: "Nature", leaves: ["Ocean & Beach", "Mountains", "Forest & Nature", "Desert", "Sky & Clouds", "Animals"] },
  { group: "City", leaves: ["City & Street", "Night & Neon"] },
  { group: "People", leaves: ["People", "Indoor", "Food & Kitchen"] },
  { group: "Aerial", leaves: ["Aerial & Drone"] },
];

export const TAG_GROUPS: readonly { group: string; leaves: readonly string[] }[] = [
  {
    group: "Places",
    leaves: ["ocean", "beach", "coastline", "mountain", "forest", "desert", "river", "waterfall", "city", "street", "market", "indoor", "kitchen"],
  },
  { group: "Weather & Time", leaves: ["snow", "rain", "sunset", "clouds", "night scene", "daytime", "golden hour"] },
  { group: "Shot", leaves: ["aerial view", "drone shot", "close up", "wide shot", "portrait", "timelapse"] },
  { group: "Subjects", leaves: ["a person", "a crowd of people", "a car", "an animal", "food", "neon lights"] },
];

export interface PresentGroup {
  group: string;
  leaves: Bucket[];
  total: number;
}

/** The taxonomy's groups with their present entries in taxonomy order; `distinct` counts
 * distinct paths (tags overlap) instead of summing counts: the group's figure in `totals` when
 * the back end gave one, else from the entries' paths, else the largest entry until it comes. */
export function presentGroups(
  taxonomy: typeof SMART_GROUPS,
  buckets: readonly Bucket[],
  distinct: boolean,
  totals: Readonly<Record<string, number>> = {},
): PresentGroup[] {
  const byKey = new Map(buckets.map((b) => [b.key, b]));
  const out: PresentGroup[] = [];
  for (const g of taxonomy) {
    const leaves = g.leaves.map((l) => byKey.get(l)).filter((b): b is Bucket => !!b);
    if (leaves.length === 0) continue;
    const total = !distinct
      ? leaves.reduce((s, b) => s + (b.count ?? 0), 0)
      : (totals[g.group] ??
        (leaves.some((b) => b.paths)
          ? new Set(leaves.flatMap((b) => b.paths ?? [])).size
          : Math.max(...leaves.map((b) => b.count ?? 0))));
    out.push({ group: g.group, leaves, total });
  }
  return out;
}

export interface Classes {
  smartFolders: readonly Bucket[];
  smartTags: readonly Bucket[];
  colorBuckets: readonly Bucket[];
}

/** The list and entry keys a filter covers, as `classify_paths` takes them. */
export function classQuery(f: ClassFilter): { dim: ClassDim; keys: string[] } {
  const group = (taxonomy: typeof SMART_GROUPS) => [...(taxonomy.find((t) => t.group === f.key)?.leaves ?? [])];
  switch (f.dim) {
    case "smartGroup":
      return { dim: "folders", keys: group(SMART_GROUPS) };
    case "tagGroup":
      return { dim: "tags", keys: group(TAG_GROUPS) };
    case "smart":
      return { dim: "folders", keys: [f.key] };
    case "tag":
      return { dim: "tags", keys: [f.key] };
    case "color":
      return { dim: "colors", keys: [f.key] };
  }
  return { dim: "folders", keys: [] };
}

/** The paths of a filter from entries that carry their paths. */
export function classPaths(f: ClassFilter, c: Classes): Set<string> {
  const union = (taxonomy: typeof SMART_GROUPS, buckets: readonly Bucket[]) => {
    const g = taxonomy.find((t) => t.group === f.key);
    const keys = new Set(g ? g.leaves : []);
    return new Set(buckets.filter((b) => keys.has(b.key)).flatMap((b) => b.paths ?? []));
  };
  const one = (buckets: readonly Bucket[]) => new Set(buckets.find((b) => b.key === f.key)?.paths ?? []);
  switch (f.dim) {
    case "smartGroup":
      return union(SMART_GROUPS, c.smartFolders);
    case "tagGroup":
      return union(TAG_GROUPS, c.smartTags);
    case "smart":
      return one(c.smartFolders);
    case "tag":
      return one(c.smartTags);
    case "color":
      return one(c.colorBuckets);
  }
  return new Set();
}

export interface Filters {
  folderFilter: string | null;
  classSet: Set<string> | null;
  kindFilter: string | null;
  /** Paths the map reported in places mode; null before it has reported. */
  mapPaths: Set<string> | null;
}

export function filterItems(items: readonly LibraryItem[], f: Filters): LibraryItem[] {
  return items.filter((it) => {
    if (f.folderFilter !== null && !(it.path && isUnder(it.path, f.folderFilter))) return false;
    if (f.classSet && !(it.path && f.classSet.has(it.path))) return false;
    if (f.kindFilter && it.kind !== f.kindFilter) return false;
    if (f.mapPaths && !(it.path && f.mapPaths.has(it.path))) return false;
    return true;
  });
}

export function lastSegment(path: string): string {
  const parts = path.split(/[/\\]/).filter((s) => s !== "");
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

export interface TreeNode {
  name: string;
  path: string;
  count: number;
  children: Map<string, TreeNode>;
}

export function folderTree(items: readonly LibraryItem[], folder: string): TreeNode {
  const sep = folder.includes("\\") ? "\\" : "/";
  const prefix = folderPrefix(folder);
  const root: TreeNode = { name: lastSegment(folder), path: folder, count: 0, children: new Map() };
  for (const it of items) {
    const p = it.path;
    if (!p || !(p === folder || p.startsWith(prefix))) continue;
    const segs = p.slice(folder.length).replace(/^[/\\]+/, "").split(/[/\\]/);
    segs.pop();
    root.count++;
    let node = root;
    for (const s of segs) {
      if (s === "") continue;
      let child = node.children.get(s);
      if (!child) {
        const base = node.path.endsWith(sep) ? node.path : node.path + sep;
        child = { name: s, path: base + s, count: 0, children: new Map() };
        node.children.set(s, child);
      }
      child.count++;
      node = child;
    }
  }
  return root;
}

export const sortedChildren = (n: TreeNode) =>
  Array.from(n.children.values()).sort((a, b) => a.name.localeCompare(b.name));

export function listedFolders(sources: readonly string[], text: string): string[] {
  const q = text.trim().toLowerCase();
  if (!q) return sources.slice();
  return sources.filter((s) => lastSegment(s).toLowerCase().includes(q));
}

/** The heading of the main area: a text key, or a literal text. */
export function headingOf(s: {
  searchActive: boolean;
  placesMode: boolean;
  mapMode: "view" | "unplaced";
  classFilter: ClassFilter | null;
  kindFilter: string | null;
  folderFilter: string | null;
}): { key: string } | { text: string } {
  if (s.searchActive) return { key: "library.results" };
  if (s.placesMode) return { key: s.mapMode === "unplaced" ? "places.noLocation" : "places.title" };
  if (s.classFilter) return { text: s.classFilter.key };
  if (s.kindFilter === "clip") return { key: "sidebar.videos" };
  if (s.kindFilter === "image") return { key: "sidebar.images" };
  if (s.folderFilter !== null) return { text: lastSegment(s.folderFilter) };
  return { key: "library.allMedia" };
}

/** A class-filter click toggles its entry. */
export function toggleClass(current: ClassFilter | null, next: ClassFilter): ClassFilter | null {
  return current && current.dim === next.dim && current.key === next.key ? null : next;
}
