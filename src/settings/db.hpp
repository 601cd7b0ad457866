// Identifiers and small helpers shared by every reader and writer of the index database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dirs.hpp"
#include "vecdb/vecdb.hpp"
#include "util/result.hpp"

namespace tolvane::settings {

// The shared application state (settings/app_state.hpp).
struct AppState;

// Name of the index database folder inside the app data folder.
inline constexpr const char* kIndexDbFolder = "index";

// The shared connection, opened on first use and cached in `state.db`. Failures are the
// resolver's, the file system's or the database's texts; nothing is cached on failure.
Result<std::shared_ptr<platform::vecdb::Connection>> connect_db(const platform::AppDirs& dirs, AppState& state);

// The `library` table, or nothing when no table has exactly that name.
Result<std::optional<platform::vecdb::Table>> open_library_table(platform::vecdb::Connection& conn);
// Any table by exact name, or nothing when it does not exist.
Result<std::optional<platform::vecdb::Table>> open_table_if_exists(platform::vecdb::Connection& conn,
                                                                   std::string_view name);
// Deletes the rows matching `predicate` from the named table when it exists. The failure names
// the table: "cannot remove rows from `name`: " and the database's text.
Status delete_rows_if_table(platform::vecdb::Connection& conn, std::string_view name, std::string_view predicate);

// Every row of an opened table with exactly these columns, in this order: the row count is
// taken first (a failed count counts as 0) and used as the query limit, at least 1. Rows
// appended after the count may be missing.
Result<std::vector<platform::vecdb::RecordBatch>> query_rows(
    const platform::vecdb::Table& table, const std::vector<std::string>& columns);

// The named column of a batch as texts / 64-bit floats; nullptr when the batch has no column of
// that exact name or the column has another type.
const platform::vecdb::Utf8Array* string_column(const platform::vecdb::RecordBatch& batch,
                                                std::string_view name);
const platform::vecdb::Float64Array* f64_column(const platform::vecdb::RecordBatch& batch,
                                                std::string_view name);

// The item id of a path (or the key of any text): SipHash-1-3 with zero keys over the text's
// UTF-8 bytes followed by one 0xFF byte, as 16 lower-case hex digits.
std::string path_id(std::string_view text);
// The hash that path_id writes as hex digits.
std::uint64_t path_hash(std::string_view text);

// `text` as a string literal of the filter language: quotes around it, inner quotes doubled,
// nothing else escaped.
std::string quote_sql_literal(std::string_view text);

// Sum of products over the shorter length, in index order, in 32-bit floats, from -0.0.
float dot_f32(std::span<const float> a, std::span<const float> b);

// Modification time (following links) as seconds since 1970 with 100 ns resolution; 0 for a
// missing file, an access error or a time before 1970.
double file_mtime_secs(const std::filesystem::path& path);

}  // namespace tolvane::settings
