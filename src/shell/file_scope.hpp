// The local-file scope: which files the page may load through http://asset.localhost. Only
// library folders, the application's data folders and files or folders the user picked in a
// dialog are admitted. Paths are compared after resolving links, so a link inside an admitted
// folder that points elsewhere is refused.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tolvane::platform::shell::file_scope {

// Admits a folder and everything below it. `persist`: remembered across restarts (for
// folders and files the user picked); library folders are admitted anew at every start.
void allow_folder(const std::filesystem::path& folder, bool persist = false);
// Admits one file.
void allow_file(const std::filesystem::path& file, bool persist = false);
// Withdraws a folder admitted with allow_folder (a library folder that was removed).
void forbid_folder(const std::filesystem::path& folder);

bool is_allowed(const std::filesystem::path& path);

// The text of the persisted entries: {"folders": [...], "files": [...]}; entries that are not
// texts or hold a NUL byte are left out; text that is not a JSON object is damage.
struct Persisted {
  std::vector<std::filesystem::path> folders, files;
};
Result<Persisted> read_persisted_text(std::string_view text);

// Where persisted entries are kept, read once now (a damaged file is moved aside); empty
// disables persistence (tests).
void load_persisted(const std::filesystem::path& file);

// Forgets everything (tests).
void reset();

}  // namespace tolvane::platform::shell::file_scope
