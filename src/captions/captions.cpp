/*
 * Keeps the stored texts of library frames, captions and OCR alike, in step with the library and
 * reads them back for search. frames_to_process compares a text table with the library, deletes
 * rows that no longer match and lists the frames that need a text; write_text_rows or
 * write_live_text_rows then stores the results. read_text_rows builds the normalised list in
 * memory, which query_caption_rows keeps in the shared state. The write functions do not touch
 * that cache, so new captions show only after clear_caption_rows_cache.
 */
#include "captions/captions.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unordered_map>

#include "settings/db.hpp"
#include "index/removals.hpp"
#include "index/text.hpp"
#include "platform/sysinfo.hpp"

namespace tolvane::captions {
namespace {

namespace vecdb = platform::vecdb;

// Bounds the length of one delete predicate: 450 stale frames go in three deletes of 200, 200 and
// 50.
constexpr std::size_t kDeleteChunk = 200;
// Times up to this far apart count as equal: 100.0 and 100.4 match, 100.0 and 100.6 do not.
constexpr double kMtimeSlack = 0.5;

// A difference that is not a number is not greater than the slack.
bool differs(double a, double b) { return std::fabs(a - b) > kMtimeSlack; }

// The message holds only while the column checks in frames_to_process run before its first delete.
Error missing_column(std::string_view table, std::string_view column) {
  return fail("the " + std::string(table) + " rows lack the column " + std::string(column) +
              "; nothing was deleted");
}

}  // namespace

vecdb::SchemaPtr text_table_schema() {
  using F = vecdb::Field;
  // The order matters: write_text_rows passes its arrays to RecordBatch::make in this same order.
  return std::make_shared<const vecdb::Schema>(std::vector<F>{F::utf8("path"), F::utf8("name"),
                                                              F::utf8("source_root"), F::float64("mtime"),
                                                              F::float64("t"), F::utf8("thumb"), F::utf8("text")});
}

Result<std::optional<vecdb::Table>> open_captions_table(vecdb::Connection& conn) {
  return settings::open_table_if_exists(conn, kCaptionsTable);
}

Result<std::optional<vecdb::Table>> open_ocr_table(vecdb::Connection& conn) {
  return settings::open_table_if_exists(conn, kOcrTable);
}

Result<TextRows> read_text_rows(const vecdb::Table& table) {
  auto rows = std::make_shared<std::vector<settings::TextRow>>();
  {
    // The batches live in this inner block so that they are gone before the free heap is released
    // below.
    TOLVANE_TRY_ASSIGN(auto batches, settings::query_rows(table, {"path", "name", "t", "text"}));
    std::size_t total = 0;
    for (const auto& b : batches) total += b.num_rows();
    rows->reserve(total);
    settings::TextInterner files;  // the rows of a file share one block of its path and name
    settings::TextArena texts;
    for (const auto& b : batches) {
      const auto* path = settings::string_column(b, "path");
      const auto* name = settings::string_column(b, "name");
      const auto* text = settings::string_column(b, "text");
      // A batch without one of the text columns is left out, while a missing `t` only makes the
      // time 0.
      if (!path || !name || !text) continue;
      const auto* t = settings::f64_column(b, "t");
      // Normalising is most of the work and runs on all cores. The kept strings are laid out
      // in the arena on this thread afterwards.
      const auto norms = index::normalize_search_texts(b.num_rows(), [&](std::size_t i) -> std::string_view { return (*text)[i]; });
      for (std::size_t i = 0; i < b.num_rows(); ++i) {
        // Empty rows are skipped only here, after normalising, because `norms` is indexed by the
        // row number in the batch.
        if ((*text)[i].empty()) continue;
        rows->push_back({files.file((*path)[i], (*name)[i]), settings::SearchText::in(texts, (*text)[i], norms[i]),
                         t ? (*t)[i] : 0.0});
      }
    }
  }
  // The rows read out of the table are a peak as large as the kept list.
  platform::sysinfo::release_free_heap();
  return TextRows(std::move(rows));
}

Result<captions::TextRows> read_text_rows(vecdb::Connection& conn, std::string_view table_name) {
  TOLVANE_TRY_ASSIGN(auto table, settings::open_table_if_exists(conn, table_name));
  // A table that does not exist yet reads as an empty list, not as an error.
  if (!table) return TextRows(std::make_shared<const std::vector<settings::TextRow>>());
  return read_text_rows(*table);
}

Result<TextRows> query_caption_rows(const platform::AppDirs& dirs, settings::AppState& state) {
  return state.caption_rows.get_or_fill([&]() -> Result<TextRows> {
    TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(dirs, state));
    return read_text_rows(*conn, kCaptionsTable);
  });
}

void clear_caption_rows_cache(settings::AppState& state) { state.caption_rows.clear(); }

Status delete_caption_rows(vecdb::Connection& conn, settings::AppState& state, std::string_view predicate) {
  auto deleted = settings::delete_rows_if_table(conn, kCaptionsTable, predicate);
  // Cleared after the delete, so a list filled while it ran does not stay, and also when it
  // failed, since the next read then shows what the table really holds.
  clear_caption_rows_cache(state);
  return deleted;
}

Result<FramesToProcess> frames_to_process(const vecdb::Table& library, vecdb::Table& text_table) {
  TOLVANE_TRY_ASSIGN(auto lib_batches,
      settings::query_rows(library, {"path", "name", "source_root", "mtime", "t", "thumb"}));
  // Keyed by thumb: if two library rows share one, the later row read wins.
  std::unordered_map<std::string, PendingFrame> frames;
  for (const auto& b : lib_batches) {
    if (b.num_rows() == 0) continue;
    // A batch without one of these would read as frames without rows (or with mtime 0), and
    // every stored text of them would then be deleted as stale.
    const auto* path = settings::string_column(b, "path");
    const auto* name = settings::string_column(b, "name");
    const auto* root = settings::string_column(b, "source_root");
    const auto* thumb = settings::string_column(b, "thumb");
    const auto* mtime = settings::f64_column(b, "mtime");
    const auto* t = settings::f64_column(b, "t");
    for (auto [col, present] : {std::pair{"path", path != nullptr}, {"name", name != nullptr},
                                {"source_root", root != nullptr}, {"mtime", mtime != nullptr},
                                {"t", t != nullptr}, {"thumb", thumb != nullptr}})
      if (!present) return missing_column("library", col);
    for (std::size_t i = 0; i < b.num_rows(); ++i) {
      frames.insert_or_assign((*thumb)[i],
                              PendingFrame{(*path)[i], (*name)[i], (*root)[i], (*thumb)[i], (*mtime)[i], (*t)[i]});
    }
  }

  TOLVANE_TRY_ASSIGN(auto text_batches, settings::query_rows(text_table, {"thumb", "mtime"}));
  std::unordered_map<std::string, double> stored;
  for (const auto& b : text_batches) {
    if (b.num_rows() == 0) continue;
    const auto* thumb = settings::string_column(b, "thumb");
    const auto* mtime = settings::f64_column(b, "mtime");
    if (!thumb) return missing_column(text_table.name(), "thumb");
    if (!mtime) return missing_column(text_table.name(), "mtime");
    for (std::size_t i = 0; i < b.num_rows(); ++i) stored.insert_or_assign((*thumb)[i], (*mtime)[i]);
  }

  // Points at the keys of `stored`, which must not change until the deletes are done.
  std::vector<const std::string*> stale;
  for (const auto& [thumb, mtime] : stored) {
    const auto it = frames.find(thumb);
    // Stale means that the library no longer has the frame, or has it with another mtime.
    if (it == frames.end() || differs(it->second.mtime, mtime)) stale.push_back(&thumb);
  }
  for (std::size_t i = 0; i < stale.size(); i += kDeleteChunk) {
    std::string predicate = "thumb IN (";
    for (std::size_t j = i; j < std::min(stale.size(), i + kDeleteChunk); ++j) {
      if (j > i) predicate += ',';
      predicate += settings::quote_sql_literal(*stale[j]);
    }
    predicate += ')';
    TOLVANE_TRY(text_table.delete_rows(predicate));  // kept, they would stand beside the new rows
  }

  FramesToProcess out;
  out.stale_found = !stale.empty();
  for (auto& [thumb, frame] : frames) {
    // `stored` still lists the rows deleted above, so the mtime is compared again: a changed frame
    // goes on to be processed, an unchanged one is skipped.
    const auto it = stored.find(thumb);
    if (it != stored.end() && !differs(frame.mtime, it->second)) continue;
    // A path with a NUL byte would name another file to the system: never a frame of ours.
    if (thumb.find('\0') != std::string::npos) continue;
    std::error_code ec;
    // A frame whose thumb file is missing or cannot be checked is left out of this run; with no
    // text stored, a later call considers it again.
    if (!std::filesystem::exists(std::filesystem::path(thumb), ec) || ec) continue;
    out.frames.push_back(std::move(frame));
  }
  // The map gives no fixed order; sorting puts the frames of one file together, by time.
  std::sort(out.frames.begin(), out.frames.end(), [](const PendingFrame& a, const PendingFrame& b) {
    if (a.path != b.path) return a.path < b.path;  // std::string compares bytes as unsigned
    return a.t < b.t;                              // NaN compares false both ways: equal
  });
  return out;
}

Status write_text_rows(vecdb::Table& table, std::vector<FrameText>& rows) {
  if (rows.empty()) return {};
  vecdb::Utf8Array path, name, root, thumb, text;
  vecdb::Float64Array mtime, t;
  for (const auto& r : rows) {
    path.push(r.path);
    name.push(r.name);
    root.push(r.source_root);
    mtime.push(r.mtime);
    t.push(r.t);
    thumb.push(r.thumb);
    text.push(r.text);
  }
  TOLVANE_TRY_ASSIGN(auto batch,
      vecdb::RecordBatch::make(text_table_schema(), {std::move(path), std::move(name), std::move(root),
                                                     std::move(mtime), std::move(t), std::move(thumb),
                                                     std::move(text)}));
  TOLVANE_TRY(table.add(batch));
  // Reached only after a successful add, so on failure the caller still has its rows.
  rows.clear();
  return {};
}

Status write_live_text_rows(std::uint64_t removals_seen, vecdb::Table& table, std::vector<FrameText>& rows) {
  index::RemovalLog& removed = index::removal_log();
  // Held until the rows are written. Otherwise a removal under the same mutex could come between
  // the filter and the write, and texts of a removed file would be stored after it.
  std::lock_guard removing(removed.mutex);
  std::erase_if(rows, [&](const FrameText& r) { return removed.removed_since(removals_seen, r.path, r.source_root); });
  return write_text_rows(table, rows);
}

Result<vecdb::Table> open_or_create_text_table(vecdb::Connection& conn, std::string_view name) {
  TOLVANE_TRY_ASSIGN(auto opened, settings::open_table_if_exists(conn, name));
  if (opened) return std::move(*opened);
  return conn.create_table(name, *text_table_schema());
}

}  // namespace tolvane::captions
