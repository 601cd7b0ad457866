// What the two export routes share: their body, the timeline a saved project or a draft
// becomes, the default output path and the checks of the output path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cuts/body_records.hpp"
#include "cuts/draft.hpp"
#include "api/error.hpp"
#include "api/library.hpp"
#include "api/records.hpp"

namespace tolvane::cuts {

struct ExportTimeline {
  std::vector<TimelineClip> clips;
  std::string aspect;
  std::string title;
};

// A saved project's `project_id` (its draft then plays no part) or the body's draft; the aspect
// checked. 404 for a project that cannot be loaded, 400 without either.
std::variant<ExportTimeline, api::ApiError> resolve_export_timeline(const api::ApiApp& app, const ExportBody& body);

// A clip item of editor project data: a text `path` and numbers `srcStart` < `srcEnd`.
std::optional<TimelineClip> project_timeline_clip(const util::json& item);

// The title with everything but letters, digits, spaces, "-" and "_" as "_", trimmed.
std::string export_file_stem(std::string_view title);

// "<title> <unix seconds>.<ext>" in the folder "Tolvane" of the Videos folder (created). A name
// that is taken gets " (2)", " (3)", … so a default path never names an existing file.
std::variant<std::string, api::ApiError> default_export_path(const api::ApiApp& app, std::string_view title,
                                                       std::string_view extension);

// None when the film may be written at `out_path`; otherwise the refusal's message.
std::optional<std::string> check_out_path(std::string_view out_path, std::string_view extension,
                                          const std::vector<TimelineClip>& clips, bool overwrite);

// None unless `out_path` names an existing photo or video (links followed) inside one of the
// library's folders: whatever `overwrite` says, an export never replaces a file of the library.
std::optional<std::string> library_file_problem(const platform::AppDirs& dirs, std::string_view out_path);

// [{"end", "path", "start"}] with non-finite times as null.
util::json timeline_clips_to_json(const std::vector<TimelineClip>& clips);

// Route steps 2 and 3: the timeline, refused with 400 "The timeline is empty." without clips.
std::variant<ExportTimeline, api::ApiError> resolve_nonempty_timeline(const api::ApiApp& app, const ExportBody& body);
// Route steps 5 and 6: the body's `out_path` (or a default one), checked; then every clip must
// name an existing file (400 "A clip's file is missing: " + path).
std::variant<std::string, api::ApiError> export_out_path(const api::ApiApp& app, const ExportBody& body,
                                                    const ExportTimeline& timeline, std::string_view extension);

}  // namespace tolvane::cuts
