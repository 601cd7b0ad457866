/*
 * Loads and rewrites three small JSON files in the app data folder. Loading goes through one
 * template that turns an unresolved folder, an unreadable file or damaged text into an empty
 * value, so callers never see a read error. Pending imports and exclusions are changed by loading,
 * editing a copy and writing only on a difference, each under its own mutex. The folder list is
 * instead replaced whole, and its writer returns the status to the caller.
 */
#include "settings/sources.hpp"

#include <mutex>

#include "settings/store.hpp"
#include "util/applog.hpp"
#include "util/json.hpp"

namespace tolvane::settings {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> in_app_data(const platform::AppDirs& dirs, const char* name) {
  auto dir = dirs.app_data();
  if (!dir) return std::nullopt;
  return *dir / name;
}

// Reads a file with `parse`; a file that fails to parse is set aside and reads as `T{}`.
template <class T, class Parse>
T read_or_empty(const std::optional<fs::path>& path, Parse parse) {
  if (!path) return T{};
  auto text = read_bookkeeping(*path);
  // A missing or unreadable file is left where it is; only text that fails to parse is moved
  // aside.
  if (!text) return T{};
  auto parsed = parse(*text);
  if (!parsed) {
    set_aside_damaged(*path, parsed.error());
    return T{};
  }
  return std::move(*parsed);
}

// The writers of pending_imports.json and excluded.json report nothing to their callers: the
// log says what was not kept.
void log_unwritten(const fs::path& path, const Status& written) {
  if (!written)
    util::applog::logger("tolvane_lib::settings")->warn("{} cannot be written: {}", path.string(), written.error());
}

std::mutex& pending_imports_lock() {
  static std::mutex mu;
  return mu;
}

// `change` runs with the lock held and must not call set_pending_import or clear_pending_import,
// as the mutex is not recursive.
template <class Change>
void update_pending(const platform::AppDirs& dirs, Change change) {
  // Held from load to write: two threads starting from the same old map would otherwise each write
  // a copy lacking the other's entry.
  std::lock_guard lock(pending_imports_lock());
  const PendingImports before = load_pending_imports(dirs);
  PendingImports current = before;
  change(current);
  // Compares folders and stages, so setting a folder to the stage it already has, or clearing an
  // absent one, writes nothing.
  if (current == before) return;
  if (auto path = pending_imports_path(dirs))
    log_unwritten(*path, write_bookkeeping(*path, write_pending_imports_json(current)));
}

}  // namespace

// Any value but Scan gives "index", so a further stage needs its own branch here.
const char* pending_stage_text(PendingStage stage) { return stage == PendingStage::Scan ? "scan" : "index"; }

Result<fs::path> sources_json_path(const platform::AppDirs& dirs) {
  TOLVANE_TRY_ASSIGN(auto dir, dirs.app_data());
  return dir / "sources.json";
}

std::optional<fs::path> pending_imports_path(const platform::AppDirs& dirs) {
  return in_app_data(dirs, "pending_imports.json");
}

std::optional<fs::path> excluded_json_path(const platform::AppDirs& dirs) { return in_app_data(dirs, "excluded.json"); }

std::vector<std::string> read_sources(const platform::AppDirs& dirs) {
  auto path = sources_json_path(dirs);
  // The path's error is dropped here: an unresolved folder reads as an empty list, while
  // write_sources reports it.
  return read_or_empty<std::vector<std::string>>(path ? std::optional<fs::path>(*path) : std::nullopt,
                                                 read_string_array_text);
}

std::string write_sources_json(const std::vector<std::string>& folders) {
  return util::dump_pretty(util::json(folders));
}

Status write_sources(const platform::AppDirs& dirs, const std::vector<std::string>& folders) {
  TOLVANE_TRY_ASSIGN(auto path, sources_json_path(dirs));
  return write_bookkeeping(path, write_sources_json(folders));
}

PendingImports load_pending_imports(const platform::AppDirs& dirs) {
  return read_or_empty<PendingImports>(pending_imports_path(dirs), read_pending_imports_text);
}

void set_pending_import(const platform::AppDirs& dirs, const std::string& folder, PendingStage stage) {
  // Inserts or overwrites: a folder at Scan that is set to Index keeps its single entry.
  update_pending(dirs, [&](PendingImports& p) { p[folder] = stage; });
}

void clear_pending_import(const platform::AppDirs& dirs, const std::string& folder) {
  update_pending(dirs, [&](PendingImports& p) { p.erase(folder); });
}

std::string write_pending_imports_json(const PendingImports& pending) {
  util::ordered_json o = util::ordered_json::object();
  for (const auto& [folder, stage] : pending) util::append_new_key(o, folder, pending_stage_text(stage));
  return util::dump_pretty(o);
}

// Takes no lock: the file is replaced by a rename, so this reads either the old map or the new
// one.
std::string pending_imports_command(const platform::AppDirs& dirs) {
  util::ordered_json out = util::ordered_json::array();
  for (const auto& [folder, stage] : load_pending_imports(dirs)) {
    util::ordered_json entry;
    entry["root"] = folder;
    entry["stage"] = pending_stage_text(stage);
    out.push_back(std::move(entry));
  }
  return util::dump_compact(out);
}

ExcludedPaths load_excluded(const platform::AppDirs& dirs) {
  return read_or_empty<ExcludedPaths>(excluded_json_path(dirs), [](const std::string& text) -> Result<ExcludedPaths> {
    TOLVANE_TRY_ASSIGN(auto list, read_string_array_text(text));
    // Repeated paths collapse into one, and the file's order is lost.
    return ExcludedPaths(list.begin(), list.end());
  });
}

std::string write_string_set_json(const ExcludedPaths& paths) {
  // The set has no fixed order, so equal sets may give different texts; changes are therefore
  // detected on the sets.
  return util::dump_compact(util::json(std::vector<std::string>(paths.begin(), paths.end())));
}

std::mutex& excluded_paths_lock() {
  static std::mutex mu;
  return mu;
}

// Call with excluded_paths_lock held since `before` was loaded, as update_excluded does; locking
// it again here would deadlock.
void write_excluded_if_changed(const platform::AppDirs& dirs, const ExcludedPaths& before, const ExcludedPaths& after) {
  if (after == before) return;
  if (auto path = excluded_json_path(dirs)) log_unwritten(*path, write_bookkeeping(*path, write_string_set_json(after)));
}

}  // namespace tolvane::settings
