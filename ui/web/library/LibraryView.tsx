// The library screen: sidebar, a header over the result grid, the selection bar and the
// inspector of the selected cards.
import { Boxes, Film, Folder, Image as ImageIcon, Loader2, Plus, Sparkles, Trash2, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { isDesktop, mediaUrl } from "../bridge/bridge";
import { MIN_QUERY } from "../store/searchLogic";
import { useAppStore, useStore, useTranslator } from "../store/StoreProvider";
import { Button, HoverTooltip, Slider } from "../theme/controls";
import { binEntry, cardsFromHits, cardsFromItems, namesByPath, nextSelection, previewOf, selectedCards, type Card } from "./cards";
import { Inspector } from "./Inspector";
import { JustifiedGallery } from "./JustifiedGallery";
import { LibrarySidebar } from "./LibrarySidebar";
import { startMapDrag } from "./mapDrag";
import { dragPaths } from "./placesLogic";
import { PlacesMap, type MapMode } from "./PlacesMap";
import { filterItems, headingOf, lastSegment } from "./libraryLogic";
import { ResultCard } from "./ResultCard";
import { sampleItems } from "./sample";

let sampleFilled = false;

const isTextField = (el: Element | null) =>
  !!el && (el.tagName === "TEXTAREA" || (el.tagName === "INPUT" && !["checkbox", "radio", "range", "button"].includes((el as HTMLInputElement).type)));
// A control with the focus takes Space itself (a button presses, a checkbox toggles).
const takesSpace = (el: Element | null) =>
  isTextField(el) || (!!el && (el.tagName === "BUTTON" || el.tagName === "SELECT" || el.tagName === "A" || el.getAttribute("role") === "button"));

export function LibraryView() {
  const s = useStore();
  const store = useAppStore();
  const t = useTranslator();
  const {
    query, searching, searchResults, searchError, items, sources, folderFilter, classFilter, kindFilter,
    placesOpen, classSet, missingPaths, offlineSources, titles, indexed,
    indexing, scanning,
  } = s;
  const [rowHeight, setRowHeight] = useState(180);
  const [selection, setSelection] = useState<string[]>([]);
  const [mapMode, setMapMode] = useState<MapMode>("view");
  const [mapPaths, setMapPaths] = useState<Set<string> | null>(null);

  useEffect(() => {
    if (!isDesktop() && !sampleFilled && items.length === 0) {
      sampleFilled = true;
      s.setItems(sampleItems());
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const searchActive = query.trim().length >= MIN_QUERY;
  const placesMode = placesOpen && isDesktop() && !searchActive;

  const filtered = useMemo(
    () => filterItems(items, { folderFilter, classSet, kindFilter, mapPaths: placesMode ? mapPaths : null }),
    [items, folderFilter, classSet, kindFilter, placesMode, mapPaths],
  );
  const names = useMemo(() => namesByPath(items), [items]);
  const cards = useMemo(() => {
    const m = { missingPaths, offlineSources, titles, names };
    return searchActive ? cardsFromHits(searchResults, m) : cardsFromItems(filtered, m);
  }, [searchActive, searchResults, filtered, missingPaths, offlineSources, titles, names]);

  // The selection is emptied whenever what the grid shows is asked for anew.
  const filterSig = [searchActive, query, folderFilter, kindFilter, classFilter?.dim, classFilter?.key, placesMode, mapMode].join("\u0000");
  const lastSig = useRef(filterSig);
  if (lastSig.current !== filterSig) {
    lastSig.current = filterSig;
    if (selection.length > 0) setSelection([]);
  }

  const selected = useMemo(() => selectedCards(cards, selection), [cards, selection]);
  const onSelect = useCallback((id: string, additive: boolean) => setSelection((sel) => nextSelection(sel, id, additive)), []);
  // Bound to the store object, not to its state: cards keep the same handler across changes.
  const openPreview = useCallback(
    (c: Card) => {
      const rec = previewOf(c);
      if (rec) store.actions.setPreview(rec);
    },
    [store],
  );
  const sendToEditor = (list: Card[]) => {
    if (list.length === 0) return;
    s.addToBin(list.map(binEntry));
    s.setScreen("editor");
  };

  const selRef = useRef(selected);
  selRef.current = selected;
  // While the map is shown a pressed card may be dragged onto it.
  const cardsRef = useRef(cards);
  cardsRef.current = cards;
  const onCardPointerDown = useCallback((e: React.PointerEvent) => {
    const id = (e.currentTarget as HTMLElement).dataset.cardId;
    const card = cardsRef.current.find((c) => c.id === id);
    if (!card) return;
    startMapDrag(e, dragPaths(card, selRef.current), card.thumb ? mediaUrl(card.thumb) : null);
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setSelection([]);
      else if (e.key === " " || e.code === "Space") {
        const one = selRef.current.length === 1 ? selRef.current[0] : null;
        if (!one || !one.path || takesSpace(document.activeElement)) return;
        e.preventDefault();
        openPreview(one);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [openPreview]);

  // No filter but the folder's narrows the grid, and it is still empty: the folders hold no media.
  const noMediaAtAll = !classFilter && !kindFilter && !placesMode && filtered.length === 0;
  const heading = headingOf({ searchActive, placesMode, mapMode, classFilter, kindFilter, folderFilter });
  const strong = cards.filter((c) => !c.dim).length;

  let body;
  if (isDesktop() && sources.length === 0 && !scanning) {
    body = (
      <div className="lv-state">
        <div className="lv-empty-mark">
          <Boxes size={28} color="#fff" />
        </div>
        <div className="lv-empty-title">{t("sidebar.noLibrary")}</div>
        <div className="lv-muted">{t("sidebar.noLibraryHint")}</div>
        <Button variant="primary" onClick={() => void s.importFolder()}>
          <Plus size={14} />
          {t("common.importFolder")}
        </Button>
      </div>
    );
  } else if (cards.length === 0 && !scanning) {
    body =
      searchActive && searching ? (
        <div className="lv-state lv-accent">
          <Loader2 size={20} className="animate-spin" />
          {t("script.matching")}
        </div>
      ) : (
        <div className="lv-state">
          <div className="lv-bold">{t("library.nothingHere")}</div>
          <div className="lv-muted" role={searchActive && searchError ? "alert" : undefined}>
            {searchActive
              ? searchError
                ? t("search.error", { e: searchError })
                : t("library.searchingEmpty")
              : noMediaAtAll
                ? t("library.noMedia")
                : t("library.noMatchFilter")}
          </div>
        </div>
      );
  } else if (cards.length === 0) {
    body = (
      <div className="lv-state">
        <Loader2 size={20} className="animate-spin" />
        {t("library.scanning")}
      </div>
    );
  } else {
    const selSet = new Set(selection);
    body = (
      <div className="lv-grid" onDragStart={placesMode ? (e) => e.preventDefault() : undefined}>
        <JustifiedGallery
          items={cards}
          targetHeight={rowHeight}
          gap={10}
          render={(c, _size, nav) => (
            <ResultCard
              card={c}
              tabIndex={nav.tabIndex}
              searching={searchActive}
              selected={selSet.has(c.id)}
              onSelect={onSelect}
              onPreview={openPreview}
              onPointerDown={placesMode ? onCardPointerDown : undefined}
            />
          )}
        />
      </div>
    );
  }

  return (
    <section className="lv">
      <LibrarySidebar />
      <div className="lv-main">
        {placesMode ? (
          <div className="lv-map-slot">
            <PlacesMap mode={mapMode} setMode={setMapMode} onPaths={setMapPaths} />
          </div>
        ) : null}
        <div className="lv-head">
          <h1 className="lv-title">{"key" in heading ? t(heading.key) : heading.text}</h1>
          {searchActive ? (
            searching ? (
              <span className="lv-accent lv-status">
                <Loader2 size={14} className="animate-spin" />
                {t("script.matching")}
              </span>
            ) : (
              <span className="lv-accent lv-status">
                <Sparkles size={14} />
                {t(strong === 1 ? "library.matchesRanked.one" : "library.matchesRanked", { n: strong })}
              </span>
            )
          ) : (
            <span className="lv-faint tabular">{t(cards.length === 1 ? "library.itemsCount.one" : "library.itemsCount", { n: cards.length })}</span>
          )}
          {searchActive && folderFilter !== null ? (
            <HoverTooltip label={t("library.searchAll")}>
              <button type="button" className="lv-scope" onClick={() => s.setFolderFilter(null)}>
                <Folder size={12} />
                {t("library.searchScope", { folder: lastSegment(folderFilter) })}
                <X size={12} />
              </button>
            </HoverTooltip>
          ) : null}
          <span className="lv-gap" />
          {!searchActive && missingPaths.size > 0 ? (
            <Button size="sm" className="lv-rose" onClick={() => void s.removeItems(Array.from(missingPaths), false)}>
              <Trash2 size={13} />
              {t("library.removeMissing", { n: missingPaths.size })}
            </Button>
          ) : null}
          <ImageIcon size={14} className="lv-faint" />
          <Slider className="lv-size" ariaLabel={t("library.cardSize")} value={rowHeight} min={120} max={320} onChange={setRowHeight} />
          {sources.length > 0 ? (
            <Button size="sm" disabled={indexing || scanning} onClick={() => void s.buildIndexNow()}>
              {indexing ? <Loader2 size={13} className="animate-spin" /> : <Boxes size={13} />}
              {t(indexed ? "common.rebuildIndex" : "common.buildIndex")}
            </Button>
          ) : null}
        </div>
        <div className="lv-scroll">
          {body}
        </div>
        {selected.length > 1 ? (
          <div className="lv-selbar">
            <span className="tabular">{t("common.selectedN", { n: selected.length })}</span>
            <Button size="sm" variant="ghost" onClick={() => setSelection([])}>
              {t("common.deselect")}
            </Button>
            <Button size="sm" variant="primary" onClick={() => sendToEditor(selected)}>
              <Film size={13} />
              {t("common.sendToEditor")}
            </Button>
          </div>
        ) : null}
      </div>
      <Inspector
        cards={selected}
        onPreview={openPreview}
        onSend={sendToEditor}
      />
    </section>
  );
}
