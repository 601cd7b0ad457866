// Library folders (sources.json), folders waiting for import (pending_imports.json) and paths
// kept out of the library (excluded.json), all in the app data folder.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/dirs.hpp"
#include "util/result.hpp"

namespace tolvane::settings {

enum class PendingStage { Scan, Index };
const char* pending_stage_text(PendingStage stage);  // "scan" / "index"

// Folder → stage, in ascending byte order of the folder.
using PendingImports = std::map<std::string, PendingStage>;
using ExcludedPaths = std::unordered_set<std::string>;

// The texts of the files: sources.json and excluded.json hold a JSON array of texts;
// pending_imports.json an object of folder → "scan" | "index" (a later repeat wins). Anything
// else is damage. An entry holding a NUL byte names no file and is left out.
Result<std::vector<std::string>> read_string_array_text(std::string_view text);
Result<PendingImports> read_pending_imports_text(std::string_view text);

Result<std::filesystem::path> sources_json_path(const platform::AppDirs& dirs);
std::optional<std::filesystem::path> pending_imports_path(const platform::AppDirs& dirs);
std::optional<std::filesystem::path> excluded_json_path(const platform::AppDirs& dirs);

// The library folders in the order they were added (duplicates kept as stored).
std::vector<std::string> read_sources(const platform::AppDirs& dirs);
Status write_sources(const platform::AppDirs& dirs, const std::vector<std::string>& folders);
std::string write_sources_json(const std::vector<std::string>& folders);

PendingImports load_pending_imports(const platform::AppDirs& dirs);
// Read-modify-writes under the pending-imports lock; the file is rewritten only on change.
void set_pending_import(const platform::AppDirs& dirs, const std::string& folder, PendingStage stage);
void clear_pending_import(const platform::AppDirs& dirs, const std::string& folder);
std::string write_pending_imports_json(const PendingImports& pending);
// Command pending_imports: [{"root": folder, "stage": "scan"|"index"}, …] in key order.
std::string pending_imports_command(const platform::AppDirs& dirs);

ExcludedPaths load_excluded(const platform::AppDirs& dirs);
std::string write_string_set_json(const ExcludedPaths& paths);
// The one pattern of every writer of excluded.json: under the excluded-paths lock, load, let
// `change` edit a copy, write it when it differs.
template <class Change>
void update_excluded(const platform::AppDirs& dirs, Change&& change);
void write_excluded_if_changed(const platform::AppDirs& dirs, const ExcludedPaths& before, const ExcludedPaths& after);
std::mutex& excluded_paths_lock();

template <class Change>
void update_excluded(const platform::AppDirs& dirs, Change&& change) {
  std::lock_guard lock(excluded_paths_lock());
  const ExcludedPaths before = load_excluded(dirs);
  ExcludedPaths after = before;
  change(after);
  write_excluded_if_changed(dirs, before, after);
}

}  // namespace tolvane::settings
