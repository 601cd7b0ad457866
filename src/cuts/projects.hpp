// Saved cut projects: one pretty-printed JSON file per project in the `projects` folder of the
// app data folder, named after the project's id.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/dirs.hpp"
#include "settings/session.hpp"
#include "util/result.hpp"

namespace tolvane::cuts {

// The file of project `id`: its ASCII letters, digits, "-" and "_" make the readable part of
// the name. An id that had anything else removed also gets "~" and a hash of the whole id, so
// two different ids never share one file ("a b" and "ab" stay apart). Creates the folder.
// Fails with "无效项目 id" when nothing of the id is kept.
Result<std::filesystem::path> project_file_path(const platform::AppDirs& dirs, std::string_view id);

// The summary of a project file's text, accepted or refused as `settings::read_project` does,
// without building the project's data.
Result<settings::ProjectSummary> read_project_summary(std::string_view text);

// The quick reading behind `read_project_summary`: a summary only for texts that reader surely
// takes (with the same values), nothing for the rest, which the full reader then decides.
std::optional<settings::ProjectSummary> scan_project_summary(std::string_view text);

// Every readable project (a damaged file is skipped with a Warn line and left in place), newest `updated_at` first (stable for equal times); never fails.
std::vector<settings::ProjectSummary> list_project_files(const platform::AppDirs& dirs);

// The stored project, or nothing when it cannot be found or read.
std::optional<settings::Project> load_project_file(const platform::AppDirs& dirs, std::string_view id);

// Writes the project (a new id from the clock when the input has none), keeping the stored
// `created_at`; written through a temporary file and a rename.
Result<settings::ProjectSummary> save_project_file(const platform::AppDirs& dirs,
                                                   const settings::SaveProjectInput& input);

// Pretty JSON of a project: id, name, created_at, updated_at, data.
std::string write_project_json(const settings::Project& p);

}  // namespace tolvane::cuts
