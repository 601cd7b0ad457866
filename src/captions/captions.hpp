// The two text tables of frames, `captions` (one caption per frame) and `ocr` (the text shown in
// a frame): their shared schema, opening, reading for text search with a row cache in the
// application state, deleting rows, listing the frames that still need a row, and the batch
// writer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/app_state.hpp"
#include "settings/text_rows.hpp"
#include "platform/dirs.hpp"
#include "vecdb/vecdb.hpp"
#include "util/result.hpp"

namespace tolvane::captions {

using TextRows = std::shared_ptr<const std::vector<settings::TextRow>>;

inline constexpr const char* kCaptionsTable = "captions";
inline constexpr const char* kOcrTable = "ocr";

// path, name, source_root (text), mtime, t (64-bit float), thumb, text (text); no nulls.
platform::vecdb::SchemaPtr text_table_schema();

// The table, or nothing when the database has none. Never creates it.
Result<std::optional<platform::vecdb::Table>> open_captions_table(platform::vecdb::Connection& conn);
Result<std::optional<platform::vecdb::Table>> open_ocr_table(platform::vecdb::Connection& conn);

// Every row of an opened text table with a non-empty text, in batch and row order.
Result<captions::TextRows> read_text_rows(const platform::vecdb::Table& table);
// The same for a table by name; an absent table reads as empty.
Result<captions::TextRows> read_text_rows(platform::vecdb::Connection& conn, std::string_view table);

// The whole `captions` table for text search, cached in `state.caption_rows` until cleared.
Result<captions::TextRows> query_caption_rows(const platform::AppDirs& dirs, settings::AppState& state);
void clear_caption_rows_cache(settings::AppState& state);

// Deletes the rows matching `predicate` (literals through quote_sql_literal) when the table
// exists, then empties the row cache (also after a failure).
Status delete_caption_rows(platform::vecdb::Connection& conn, settings::AppState& state, std::string_view predicate);

// A `library` frame that still needs a text row.
struct PendingFrame {
  std::string path, name, source_root, thumb;
  double mtime = 0;
  double t = 0;
};

// One row to append: the frame and its text.
struct FrameText {
  std::string path, name, source_root, thumb;
  double mtime = 0;
  double t = 0;
  std::string text;
  static FrameText of(const PendingFrame& f, std::string text) {
    return {f.path, f.name, f.source_root, f.thumb, f.mtime, f.t, std::move(text)};
  }
};

struct FramesToProcess {
  std::vector<PendingFrame> frames;  // by path (bytes), then t
  bool stale_found = false;          // stale rows were found and their deletion attempted
};

// Compares the frames of `library` with the rows of a text table: deletes the rows of frames
// gone from the library or whose file changed (mtime off by more than 0.5), 200 thumbnails per
// delete, and answers the frames without an up-to-date row whose thumbnail file exists. A read
// that lacks one of the columns fails the call before anything is deleted; a failed delete fails
// it after the chunks before it were deleted.
Result<FramesToProcess> frames_to_process(const platform::vecdb::Table& library,
                                          platform::vecdb::Table& text_table);

// Appends the rows as one batch; on success the list is emptied, on failure it is unchanged.
Status write_text_rows(platform::vecdb::Table& table, std::vector<FrameText>& rows);

// write_text_rows for the rows whose file or folder was not removed from the library after the
// mark `removals_seen`; the others are dropped. On success the list is emptied.
Status write_live_text_rows(std::uint64_t removals_seen, platform::vecdb::Table& table, std::vector<FrameText>& rows);

// Opens the text table `name`, creating it with text_table_schema when absent.
Result<platform::vecdb::Table> open_or_create_text_table(platform::vecdb::Connection& conn, std::string_view name);

}  // namespace tolvane::captions
