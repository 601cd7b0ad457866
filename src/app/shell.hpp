// Bodies of the interface's desktop, project, item-metadata and library-folder commands, and
// the folder picker.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/app_state.hpp"
#include "media/media.hpp"
#include "platform/dirs.hpp"
#include "platform/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::app {

using CommandResult = Result<util::ordered_json>;

// ---- item metadata ---------------------------------------------------------------------------
util::ordered_json get_item_meta(const platform::AppDirs& dirs, const std::string& path);
Status set_item_meta(const platform::AppDirs& dirs, const std::string& path, const std::vector<std::string>& tags,
                     unsigned rating);
Status set_item_title(const platform::AppDirs& dirs, const std::string& path, const std::string& title);
util::ordered_json list_item_titles(const platform::AppDirs& dirs);

// ---- projects and sources --------------------------------------------------------------------
util::ordered_json list_sources(const platform::AppDirs& dirs);
util::ordered_json list_projects(const platform::AppDirs& dirs);
// `input` is the command's record; a missing name or a wrong type fails before anything is
// written.
CommandResult save_project(const platform::AppDirs& dirs, const util::json& input);
util::ordered_json load_project(const platform::AppDirs& dirs, const std::string& id);
Status delete_project(const platform::AppDirs& dirs, const std::string& id);

// Closing the main window asks the page first ("close-requested") while the editor's unsaved
// work is kept; the page answers with `close_window` or keeps the window open.
inline constexpr const char* kCloseRequestedEvent = "close-requested";
void install_close_question(const platform::AppDirs& dirs);

// ---- library folders -------------------------------------------------------------------------
CommandResult scan_library(const platform::AppDirs& dirs, const std::string& root);
platform::runtime::Task<CommandResult> remove_source(platform::AppDirs dirs, std::shared_ptr<settings::AppState> state,
                                                     std::string root);
platform::runtime::Task<CommandResult> load_library(platform::AppDirs dirs,
                                                    std::shared_ptr<settings::AppState> state);
// Seconds of the container's duration by ffprobe; 0 when it cannot be had. Only a regular
// file is probed, and ffprobe may read it through the file protocol only.
double audio_duration(const media::MediaTools& tools, const std::string& path);
// ffprobe's output as a duration: trimmed, parsed as a decimal number, at least 0.
double parse_duration_output(std::string_view out);

// ---- desktop ---------------------------------------------------------------------------------
struct LibraryStatus {
  std::vector<std::string> offline_sources;
  std::vector<std::string> missing_paths;
};
LibraryStatus library_status(const std::vector<std::string>& sources, const std::vector<std::string>& paths);
util::ordered_json to_json(const LibraryStatus& s);
// Whether `path` is `source` or lies below it ("\" separates when the source holds one).
bool belongs_to_source(std::string_view path, std::string_view source);

// Runs `open`, a call into the desktop's opener, on a thread of its own and waits at most
// `limit` for its answer: the opener looks the target up first, which blocks on a stalled share,
// and may wait on the session bus. A call that outlasts the limit is left to end by itself, and
// the wait fails naming `what`.
inline constexpr std::chrono::seconds kOpenerLimit{10};
Status call_opener(std::string_view what, std::chrono::milliseconds limit, std::function<Status()> open);

// How the desktop's file manager is asked to show things; tests replace it.
struct FileManager {
  // Shows the folders' contents (org.freedesktop.FileManager1.ShowFolders, else the folder
  // opened with its default application).
  std::function<Status(const std::filesystem::path& folder)> show_folder;
  // Shows the item selected in its folder (ShowItems, else its folder opened).
  std::function<Status(const std::filesystem::path& item)> show_item;
};
FileManager desktop_file_manager();

Status open_log_dir(const FileManager& fm, const std::filesystem::path& log_folder);
Status reveal_item(const FileManager& fm, const std::string& path);

// null, or the text as a JSON string.
std::string write_optional_path(const std::optional<std::string>& path);

}  // namespace tolvane::app
