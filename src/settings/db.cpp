/*
 * Opens the index database and gives the helpers its readers and writers share. connect_db
 * supplies the connection that the table helpers work on; these look a table up by name first, so
 * a missing table is an empty result and not a failure. query_rows turns an opened table into
 * batches, from which string_column and f64_column pick typed columns. The other functions form
 * ids and filter literals, compare vectors and read file times, and keep nothing between calls but
 * one buffer per thread.
 */
#include "settings/db.hpp"

#include <algorithm>

#include <sys/stat.h>

#include <cstdio>

#include "settings/app_state.hpp"
#include "util/siphash.hpp"

namespace tolvane::settings {

Result<std::shared_ptr<platform::vecdb::Connection>> connect_db(const platform::AppDirs& dirs, AppState& state) {
  if (auto conn = state.db.get()) return conn;
  // Opened under the slot's lock: concurrent first users share one connection. Only one
  // connection can hold the vector cache files; another would read every vector out of SQLite
  // into memory of its own.
  std::lock_guard lock(state.db.mutex());
  // A second look, since another thread may have stored a connection between the get() above and
  // this lock. get() cannot be used here: it would lock the same non-recursive mutex again.
  if (auto& kept = state.db.value_locked()) return kept;
  TOLVANE_TRY_ASSIGN(auto data, dirs.app_data());
  const std::filesystem::path folder = data / kIndexDbFolder;
  std::error_code ec;
  // A folder that is already there is no error, so `ec` is set only when the folder cannot be
  // made.
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  TOLVANE_TRY_ASSIGN(auto conn, platform::vecdb::Connection::open(folder));
  state.db.value_locked() = conn;
  return conn;
}

Result<std::optional<platform::vecdb::Table>> open_table_if_exists(platform::vecdb::Connection& conn,
                                                                   std::string_view name) {
  TOLVANE_TRY_ASSIGN(auto names, conn.table_names());
  // The empty optional is a success, so callers check the Result first and then the optional.
  if (std::find(names.begin(), names.end(), name) == names.end()) return std::optional<platform::vecdb::Table>();
  TOLVANE_TRY_ASSIGN(auto table, conn.open_table(name));
  return std::optional<platform::vecdb::Table>(std::move(table));
}

Status delete_rows_if_table(platform::vecdb::Connection& conn, std::string_view name, std::string_view predicate) {
  auto table = open_table_if_exists(conn, name);
  // A failed lookup passes its error on, a found table gives the status of its delete, and a
  // missing table is a success because it has no rows to remove.
  Status deleted = !table ? Status(std::move(table).take_error()) : *table ? (*table)->delete_rows(predicate) : Status();
  if (!deleted) return fail("cannot remove rows from `" + std::string(name) + "`: " + deleted.error());
  return deleted;
}

Result<std::optional<platform::vecdb::Table>> open_library_table(platform::vecdb::Connection& conn) {
  return open_table_if_exists(conn, "library");
}

Result<std::vector<platform::vecdb::RecordBatch>> query_rows(
    const platform::vecdb::Table& table, const std::vector<std::string>& columns) {
  const auto count = table.count_rows();
  const std::int64_t n = count.ok() ? *count : 0;
  return table.query()
      .select(columns)
      .limit(static_cast<std::size_t>(n > 1 ? n : 1))
      .execute();
}

const platform::vecdb::Utf8Array* string_column(const platform::vecdb::RecordBatch& batch,
                                                std::string_view name) {
  return batch.column_as<platform::vecdb::Utf8Array>(name);
}

const platform::vecdb::Float64Array* f64_column(const platform::vecdb::RecordBatch& batch,
                                                std::string_view name) {
  return batch.column_as<platform::vecdb::Float64Array>(name);
}

std::uint64_t path_hash(std::string_view text) {
  // One buffer per thread: the text search hashes every row's text of a large library.
  thread_local std::string bytes;
  bytes.assign(text);
  // The byte 0xFF never occurs in valid UTF-8, so the end mark cannot be taken for text.
  bytes.push_back(static_cast<char>(0xFF));
  return util::siphash13(bytes);
}

std::string path_id(std::string_view text) {
  // Sixteen digits and the closing zero. The padding keeps ids at one length: a hash of 0x2a gives
  // 000000000000002a.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(path_hash(text)));
  return std::string(out, 16);
}

std::string quote_sql_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    out.push_back(c);
    // The quote was already written once above, so it's comes out as 'it''s'.
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

float dot_f32(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  // Adding -0.0 changes no float, while a start of +0.0 would turn a sum of -0.0 products into
  // +0.0.
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

double file_mtime_secs(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0.0;
  if (st.st_mtim.tv_sec < 0) return 0.0;
  // Truncate to 100 ns ticks, the resolution the stored times have always had.
  const long long ticks = st.st_mtim.tv_nsec / 100;
  // With 123456789 ns the division above gives 1234567 ticks, so the fraction added here is
  // 0.1234567.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(ticks * 100) / 1e9;
}

}  // namespace tolvane::settings
