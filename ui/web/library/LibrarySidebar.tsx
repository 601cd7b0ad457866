// The library screen's sidebar: folder trees, kind filter, Places, people, smart folders, AI
// tags, dominant colours and the import button.
import {
  ChevronDown,
  ChevronRight,
  Film,
  Folder,
  FolderOpen,
  Image as ImageIcon,
  Layers,
  MapPin,
  Plus,
  Search,
  Sparkles,
  Tag,
  X,
} from "lucide-react";
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { askConfirm, isDesktop, subscribe, unsubscribe } from "../bridge/bridge";
import { listPlaces } from "../bridge/commands";
import type { ClassFilter } from "../store/appStore";
import { useStore, useTranslator } from "../store/StoreProvider";
import { Button, HoverTooltip } from "../theme/controls";
import { safeHex } from "../theme/format";
import {
  folderTree,
  lastSegment,
  listedFolders,
  presentGroups,
  SMART_GROUPS,
  sortedChildren,
  TAG_GROUPS,
  toggleClass,
  type TreeNode,
} from "./libraryLogic";
import { PeoplePanel } from "./PeoplePanel";

const grouped = (n: number) => n.toLocaleString();

/** The summary line's text key: singular forms for one folder or one item. */
export function summaryKey(folders: number, items: number): string {
  if (folders === 1 && items === 1) return "sidebar.sourcesSummary.one";
  if (folders === 1) return "sidebar.sourcesSummary.oneFolder";
  if (items === 1) return "sidebar.sourcesSummary.oneItem";
  return "sidebar.sourcesSummary";
}

export function SideRow({
  icon,
  label,
  count,
  active,
  indent = 0,
  expanded,
  onToggle,
  onClick,
  title,
  extra,
}: {
  icon: ReactNode;
  label: ReactNode;
  count?: number;
  active?: boolean;
  indent?: number;
  expanded?: boolean;
  onToggle?: () => void;
  onClick?: () => void;
  title?: string;
  extra?: ReactNode;
}) {
  return (
    <div className="sb-row transition" data-active={!!active} style={{ paddingLeft: 10 + 16 * indent }} title={title}>
      <span
        className="sb-chev"
        aria-hidden="true"
        onClick={(e) => {
          if (!onToggle) return;
          e.stopPropagation();
          onToggle();
        }}
      >
        {onToggle ? expanded ? <ChevronDown size={12} /> : <ChevronRight size={12} /> : null}
      </span>
      <button
        type="button"
        className="sb-main"
        aria-pressed={onClick ? !!active : undefined}
        aria-expanded={onToggle ? !!expanded : undefined}
        onClick={onClick}
        onKeyDown={(e) => {
          // Right opens a closed branch, left closes an open one.
          if (!onToggle) return;
          if ((e.key === "ArrowRight" && !expanded) || (e.key === "ArrowLeft" && expanded)) {
            e.preventDefault();
            onToggle();
          }
        }}
      >
        <span className="sb-icon">{icon}</span>
        <span className="sb-label" title={!title && typeof label === "string" ? label : undefined}>{label}</span>
        {count !== undefined ? <span className="sb-count tabular">{grouped(count)}</span> : null}
      </button>
      {extra}
    </div>
  );
}

function SubTree({
  node,
  indent,
  open,
  toggle,
  folderFilter,
  pick,
}: {
  node: TreeNode;
  indent: number;
  open: Set<string>;
  toggle: (k: string) => void;
  folderFilter: string | null;
  pick: (p: string) => void;
}) {
  return (
    <>
      {sortedChildren(node).map((c) => {
        const has = c.children.size > 0;
        const k = "f:" + c.path;
        return (
          <div key={c.path}>
            <SideRow
              icon={<Folder size={14} />}
              label={c.name}
              count={c.count}
              indent={indent}
              active={folderFilter === c.path}
              expanded={open.has(k)}
              onToggle={has ? () => toggle(k) : undefined}
              onClick={() => pick(c.path)}
            />
            {has && open.has(k) ? (
              <SubTree node={c} indent={indent + 1} open={open} toggle={toggle} folderFilter={folderFilter} pick={pick} />
            ) : null}
          </div>
        );
      })}
    </>
  );
}

function PlacesEntry() {
  const { places, placesOpen, setPlaces, setPlacesOpen, setFolderFilter, setClassFilter, setKindFilter, clearSearch, items } =
    useStore();
  const t = useTranslator();
  const n = items.length;
  useEffect(() => {
    if (!isDesktop()) {
      setPlaces([]);
      return;
    }
    const reload = () =>
      listPlaces().then(
        (p) => setPlaces(Array.isArray(p) ? p : []),
        () => {},
      );
    void reload();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [n]);
  useEffect(() => {
    if (!isDesktop()) return;
    let seen = 0;
    const sub = subscribe<{ done: number; total: number }>("places-progress", (e) => {
      seen++;
      if ((e && e.done >= e.total) || seen % 4 === 0)
        listPlaces().then(
          (p) => setPlaces(Array.isArray(p) ? p : []),
          () => {},
        );
    });
    return () => unsubscribe(sub);
  }, [setPlaces]);
  if (!isDesktop()) return null;
  return (
    <SideRow
      icon={<MapPin size={14} />}
      label={t("places.title")}
      count={places.length}
      active={placesOpen}
      onClick={() => {
        if (placesOpen) {
          setPlacesOpen(false);
          return;
        }
        setFolderFilter(null);
        setClassFilter(null);
        setKindFilter(null);
        clearSearch();
        setPlacesOpen(true);
      }}
    />
  );
}

export function LibrarySidebar() {
  const s = useStore();
  const t = useTranslator();
  const { sources, items, folderFilter, classFilter, kindFilter, placesOpen, smartFolders, smartTags, colorBuckets, tagGroupTotals } = s;
  const [filterText, setFilterText] = useState("");
  const [open, setOpen] = useState<Set<string>>(new Set());
  const toggle = (k: string) =>
    setOpen((o) => {
      const n = new Set(o);
      if (n.has(k)) n.delete(k);
      else n.add(k);
      return n;
    });

  const trees = useMemo(() => sources.map((f) => folderTree(items, f)), [sources, items]);
  const listed = useMemo(() => new Set(listedFolders(sources, filterText)), [sources, filterText]);
  const smartGroups = useMemo(() => presentGroups(SMART_GROUPS, smartFolders, false), [smartFolders]);
  const tagGroups = useMemo(() => presentGroups(TAG_GROUPS, smartTags, true, tagGroupTotals), [smartTags, tagGroupTotals]);
  const counts = useMemo(() => {
    let clips = 0;
    let images = 0;
    for (const i of items) {
      if (i.kind === "clip") clips++;
      else if (i.kind === "image") images++;
    }
    return { clips, images };
  }, [items]);

  if (sources.length === 0) {
    return (
      <aside className="sb sb-empty">
        <FolderOpen size={28} className="sb-empty-icon" />
        <div className="sb-empty-title">{t("sidebar.noLibrary")}</div>
        <div className="sb-empty-hint">{t("sidebar.noLibraryHint")}</div>
        <Button variant="primary" size="sm" onClick={() => void s.importFolder()}>
          <Plus size={14} />
          {t("common.importFolder")}
        </Button>
      </aside>
    );
  }

  const setClass = (f: ClassFilter) => {
    s.setClassFilter(toggleClass(classFilter, f));
    s.setFolderFilter(null);
    s.setPlacesOpen(false);
  };
  const isClass = (dim: ClassFilter["dim"], key: string) => !!classFilter && classFilter.dim === dim && classFilter.key === key;
  const pickFolder = (p: string) => {
    s.setFolderFilter(p);
    s.setClassFilter(null);
    s.setPlacesOpen(false);
  };
  const setKind = (k: "clip" | "image") => {
    s.setKindFilter(kindFilter === k ? null : k);
    s.setPlacesOpen(false);
  };

  return (
    <aside className="sb">
      <div className="sb-head">
        <div className="sb-title">{t("nav.library")}</div>
        <div className="sb-summary">{t(summaryKey(sources.length, items.length), { folders: sources.length, items: items.length })}</div>
      </div>
      <label className="sb-filter">
        <Search size={13} />
        <input
          value={filterText}
          placeholder={t("sidebar.filterFolders")}
          aria-label={t("sidebar.filterFolders")}
          onChange={(e) => setFilterText(e.target.value)}
        />
      </label>
      <div className="sb-list">
        <SideRow
          icon={<Layers size={14} />}
          label={t("sidebar.allMedia")}
          count={items.length}
          active={folderFilter === null && !classFilter && !kindFilter && !placesOpen}
          onClick={() => {
            s.setFolderFilter(null);
            s.setClassFilter(null);
            s.setKindFilter(null);
            s.setPlacesOpen(false);
          }}
        />
        <SideRow icon={<Film size={14} />} label={t("sidebar.videos")} count={counts.clips} active={kindFilter === "clip"} onClick={() => setKind("clip")} />
        <SideRow icon={<ImageIcon size={14} />} label={t("sidebar.images")} count={counts.images} active={kindFilter === "image"} onClick={() => setKind("image")} />
        <PlacesEntry />
        <PeoplePanel />
        {smartGroups.length > 0 ? (
          <>
            <div className="sb-section">{t("sidebar.smartFolders")}</div>
            {smartGroups.map((g) => {
              const k = "s:" + g.group;
              const many = g.leaves.length > 1;
              return (
                <div key={g.group}>
                  <SideRow
                    icon={<Sparkles size={14} />}
                    label={g.group}
                    count={g.total}
                    active={isClass("smartGroup", g.group)}
                    expanded={open.has(k)}
                    onToggle={many ? () => toggle(k) : undefined}
                    onClick={() => setClass({ dim: "smartGroup", key: g.group })}
                  />
                  {many && open.has(k)
                    ? g.leaves.map((l) => (
                        <SideRow
                          key={l.key}
                          indent={1}
                          icon={<span className="sb-dot" data-active={isClass("smart", l.key)} />}
                          label={l.key}
                          count={l.count}
                          active={isClass("smart", l.key)}
                          onClick={() => setClass({ dim: "smart", key: l.key })}
                        />
                      ))
                    : null}
                </div>
              );
            })}
          </>
        ) : null}
        {tagGroups.length > 0 ? (
          <>
            <div className="sb-section">{t("inspector.aiTags")}</div>
            {tagGroups.map((g) => {
              const k = "t:" + g.group;
              return (
                <div key={g.group}>
                  <SideRow
                    icon={<Tag size={14} />}
                    label={g.group}
                    count={g.total}
                    active={isClass("tagGroup", g.group)}
                    expanded={open.has(k)}
                    onToggle={() => toggle(k)}
                    onClick={() => setClass({ dim: "tagGroup", key: g.group })}
                  />
                  {open.has(k) ? (
                    <div className="sb-chips">
                      {g.leaves.map((l) => (
                        <button
                          key={l.key}
                          type="button"
                          className="sb-chip transition"
                          data-active={isClass("tag", l.key)}
                          aria-pressed={isClass("tag", l.key)}
                          onClick={() => setClass({ dim: "tag", key: l.key })}
                        >
                          {l.key} <span className="sb-chip-n tabular">{l.count}</span>
                        </button>
                      ))}
                    </div>
                  ) : null}
                </div>
              );
            })}
          </>
        ) : null}
        {colorBuckets.length > 0 ? (
          <>
            <div className="sb-section">{t("inspector.dominant")}</div>
            <div className="sb-swatches">
              {colorBuckets.map((c) => (
                <button
                  key={c.key}
                  type="button"
                  className="sb-swatch"
                  data-active={isClass("color", c.key)}
                  title={c.key + " · " + c.count}
                  aria-label={c.key + " · " + c.count}
                  aria-pressed={isClass("color", c.key)}
                  style={{ background: safeHex(c.hex) ?? "var(--panel-2)" }}
                  onClick={() => setClass({ dim: "color", key: c.key })}
                >
                  <span className="sb-swatch-n tabular">{c.count}</span>
                </button>
              ))}
            </div>
          </>
        ) : null}
        <div className="sb-section">{t("sidebar.folders")}</div>
        {listed.size === 0 ? <div className="sb-nomatch">{t("sidebar.noMatch")}</div> : null}
        {trees.map((tree) => {
          if (!listed.has(tree.path)) return null;
          const k = "f:" + tree.path;
          const has = tree.children.size > 0;
          return (
            <div key={tree.path}>
              <SideRow
                icon={<FolderOpen size={14} />}
                label={lastSegment(tree.path)}
                title={tree.path}
                count={tree.count}
                active={folderFilter === tree.path}
                expanded={open.has(k)}
                onToggle={has ? () => toggle(k) : undefined}
                onClick={() => pickFolder(tree.path)}
                extra={
                  <HoverTooltip label={t("sidebar.removeSource")} className="sb-remove-wrap">
                    <button
                      type="button"
                      className="sb-remove transition"
                      aria-label={t("sidebar.removeSource")}
                      onClick={(e) => {
                        e.stopPropagation();
                        void askConfirm(t("sidebar.removeConfirm", { folder: tree.path })).then((yes) => {
                          if (yes) void s.removeSource(tree.path);
                        });
                      }}
                    >
                      <X size={12} />
                    </button>
                  </HoverTooltip>
                }
              />
              {has && open.has(k) ? (
                <SubTree node={tree} indent={1} open={open} toggle={toggle} folderFilter={folderFilter} pick={pickFolder} />
              ) : null}
            </div>
          );
        })}
        <SideRow icon={<Plus size={14} />} label={t("common.importFolder")} onClick={() => void s.importFolder()} />
      </div>
    </aside>
  );
}
