// A plain library screen: the search results (search mode) or the library's items. The full
// library screen with sidebar, grid and inspector replaces this view.
import { FolderPlus, Loader2 } from "lucide-react";
import { isDesktop, showMessage } from "../bridge/bridge";
import { cardPercent, isDimmed, MIN_QUERY } from "../store/searchLogic";
import { useStore, useTranslator } from "../store/StoreProvider";
import { Button } from "../theme/controls";
import { formatClock } from "../theme/format";

export function LibraryView() {
  const { query, searching, searchResults, searchError, items, sources, importFolder, scanning } = useStore();
  const t = useTranslator();
  const searchMode = query.trim().length >= MIN_QUERY;

  if (searchMode) {
    const first = searchResults[0]?.score;
    return (
      <section className="lib" aria-label={t("library.results")}>
        <div className="lib-head">
          <span className="lib-title">{t("library.results")}</span>
          {searching ? <Loader2 size={14} className="animate-spin status-spinner" /> : null}
          {!searching && searchResults.length > 0 ? (
            <span className="lib-count tabular">{t("library.matchesRanked", { n: searchResults.length })}</span>
          ) : null}
        </div>
        {searchError ? (
          <p className="lib-error" role="alert">
            {t("search.error", { e: searchError })}
          </p>
        ) : null}
        {!searching && !searchError && searchResults.length === 0 ? (
          <p className="lib-empty">{t("library.searchingEmpty")}</p>
        ) : null}
        <ul className="lib-results">
          {searchResults.map((hit) => {
            const pct = cardPercent(hit.score, first);
            return (
              <li key={hit.id} className="lib-hit" data-dimmed={isDimmed(pct)}>
                <span className="lib-hit-name">{hit.source}</span>
                <span className="lib-hit-time mono">
                  {hit.kind === "clip" ? `${formatClock(hit.start)}–${formatClock(hit.end)}` : ""}
                </span>
                <span className="lib-hit-pct tabular">{t("editor.matchPct", { n: pct })}</span>
              </li>
            );
          })}
        </ul>
      </section>
    );
  }

  return (
    <section className="lib" aria-label={t("library.allMedia")}>
      <div className="lib-head">
        <span className="lib-title">{t("library.allMedia")}</span>
        <span className="lib-count tabular">{t("library.itemsCount", { n: items.length })}</span>
        <span className="lib-gap" />
        <Button
          variant="primary"
          size="sm"
          disabled={scanning}
          onClick={() => {
            if (!isDesktop()) void showMessage(t("common.desktopOnly"));
            else void importFolder();
          }}
        >
          <FolderPlus size={14} />
          {t("common.importFolder")}
        </Button>
      </div>
      {sources.length === 0 && items.length === 0 ? (
        <div className="lib-empty">
          <div className="lib-empty-title">{t("sidebar.noLibrary")}</div>
          <div>{t("sidebar.noLibraryHint")}</div>
        </div>
      ) : (
        <ul className="lib-results">
          {items.map((it) => (
            <li key={it.id || it.path} className="lib-hit">
              <span className="lib-hit-name">{it.name}</span>
              <span className="lib-hit-time mono">{it.dur ? formatClock(it.dur) : it.format}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
