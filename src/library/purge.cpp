#include "library/purge.hpp"

#include <algorithm>
#include <mutex>

#include "captions/captions.hpp"
#include "faces/pass.hpp"
#include "settings/db.hpp"
#include "ocr/ocr.hpp"
#include "search/search.hpp"
#include "speech/speech.hpp"
#include "media/scan.hpp"
#include "settings/sources.hpp"
#include "media/watch.hpp"
#include "index/removals.hpp"

namespace tolvane::library {
namespace {

namespace vecdb = platform::vecdb;

// Keeps the first failure of a run of steps that all go on after one fails.
void keep_first(Status& first, Status step) {
  if (first && !step) first = std::move(step);
}

// Deletes the matching rows of every path table that exists (face rows with their crops) and
// empties the row caches that depend on them. A failure leaves that table's rows in place and
// the other tables are still cleaned; the first failure is the answer.
Status delete_everywhere(const platform::AppDirs& dirs, vecdb::Connection& conn, settings::AppState& state,
                         const std::string& predicate) {
  Status first = settings::delete_rows_if_table(conn, "library", predicate);
  keep_first(first, speech::delete_speech_rows(conn, state, predicate));
  keep_first(first, captions::delete_caption_rows(conn, state, predicate));
  keep_first(first, ocr::delete_ocr_rows(conn, state, predicate));
  const auto crops = faces::face_crops_folder(dirs);
  keep_first(first, faces::delete_face_rows(conn, predicate, crops ? *crops : std::filesystem::path()));
  return first;
}

// Hands the rows of `folder` that lie under another listed folder to that folder, in every
// path table, so removing one of two overlapping library folders keeps what the other lists.
// Stops at the first failure: deleting the folder's rows then would take the other's too.
Status hand_over_rows(vecdb::Connection& conn, const std::string& folder, const std::vector<std::string>& others) {
  for (const auto& other : others) {
    if (other == folder) continue;
    const auto prefix = index::folder_prefix(other);
    if (!prefix) continue;
    const std::string pred = "source_root = " + settings::quote_sql_literal(folder) + " AND starts_with(path, " +
                             settings::quote_sql_literal(*prefix) + ")";
    for (const char* name : kPathTables) {
      auto table = settings::open_table_if_exists(conn, name);
      Status moved = !table ? Status(std::move(table).take_error())
                     : *table ? (*table)->update(pred, "source_root", settings::quote_sql_literal(other))
                              : Status();
      if (!moved) return fail("cannot hand rows of `" + std::string(name) + "` to " + other + ": " + moved.error());
    }
  }
  return {};
}

// The bookkeeping steps run whatever an earlier one did; a failure to rewrite sources.json is
// the answer (the other files' writers report nothing).
Status forget_folder(const platform::AppDirs& dirs, const std::string& folder) {
  auto sources = settings::read_sources(dirs);
  std::erase(sources, folder);
  Status listed = settings::write_sources(dirs, sources);
  settings::clear_pending_import(dirs, folder);
  settings::update_excluded(dirs, [&](settings::ExcludedPaths& paths) {
    std::erase_if(paths, [&](const std::string& p) { return media::scan::path_under(p, folder); });
  });
  media::scan::update_probe_cache_under(dirs, folder, {});
  media::watch::sync_watched_folders(dirs);
  if (!listed) return fail("cannot update the list of library folders: " + listed.error());
  return listed;
}

}  // namespace

index::LibraryCounts counts_of(const vecdb::Table& table) {
  index::LibraryCounts c;
  if (auto n = table.count_rows()) c.frames = static_cast<std::uint64_t>(*n);
  c.videos = index::table_paths(table);
  return c;
}

Result<std::optional<index::LibraryCounts>> library_counts(const platform::AppDirs& dirs, settings::AppState& state,
                                                    const index::model::ModelApp& model) {
  using Out = std::optional<index::LibraryCounts>;
  auto conn = settings::connect_db(dirs, state);
  if (!conn) return Out();
  TOLVANE_TRY_ASSIGN(auto table, settings::open_library_table(**conn));
  if (!table) return Out();
  auto frames = table->count_rows();
  if (!frames || *frames == 0) return Out();
  // The model's width comes from its configuration: counting never loads the model.
  if (const auto width = index::model::selected_embed_dim(model, index::model::embedder_slot(state))) {
    TOLVANE_TRY_ASSIGN(auto schema, table->schema());
    const auto stored = index::stored_vector_dim(schema);
    if (!stored || static_cast<std::uint64_t>(*stored) != *width) return Out();
  }
  return Out(index::LibraryCounts{index::table_paths(*table), static_cast<std::uint64_t>(*frames)});
}

Result<index::LibraryCounts> purge_paths(const platform::AppDirs& dirs, settings::AppState& state,
                                  const std::vector<std::string>& paths) {
  TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(dirs, state));
  TOLVANE_TRY_ASSIGN(auto table, settings::open_library_table(*conn));
  if (!table) return index::LibraryCounts{};
  std::lock_guard removing(index::removal_log().mutex);
  index::removal_log().record_paths(paths);
  constexpr std::size_t kChunk = 200;
  Status first;
  for (std::size_t i = 0; i < paths.size(); i += kChunk) {
    std::string pred = "path IN (";
    for (std::size_t k = i; k < std::min(paths.size(), i + kChunk); ++k) {
      if (k > i) pred += ",";
      pred += settings::quote_sql_literal(paths[k]);
    }
    keep_first(first, delete_everywhere(dirs, *conn, state, pred + ")"));
  }
  TOLVANE_TRY(first);
  return counts_of(*table);
}

Result<index::LibraryCounts> purge_source_locked(const platform::AppDirs& dirs, const std::string& folder,
                                                 settings::AppState& state) {
  TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(dirs, state));
  TOLVANE_TRY_ASSIGN(auto table, settings::open_library_table(*conn));
  if (!table) {
    TOLVANE_TRY(forget_folder(dirs, folder));
    return index::LibraryCounts{};
  }
  {
    std::lock_guard removing(index::removal_log().mutex);
    index::removal_log().record_folder(folder);
    TOLVANE_TRY(hand_over_rows(*conn, folder, settings::read_sources(dirs)));
    // Rows left behind keep the folder listed, so that removing it again can finish the work.
    TOLVANE_TRY(delete_everywhere(dirs, *conn, state, "source_root = " + settings::quote_sql_literal(folder)));
  }
  TOLVANE_TRY(forget_folder(dirs, folder));
  return counts_of(*table);
}

platform::runtime::Task<Result<index::LibraryCounts>> purge_source(platform::AppDirs dirs, std::string folder,
                                                           std::shared_ptr<settings::AppState> state) {
  auto guard = co_await state->index_lock.lock();
  co_return co_await platform::runtime::blocking([&] { return purge_source_locked(dirs, folder, *state); });
}

}  // namespace tolvane::library
