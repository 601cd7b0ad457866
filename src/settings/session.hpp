// The interface session (session.json) and the records of saved cut projects.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/dirs.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::settings {

struct Session {
  std::vector<std::string> sources;
  util::json items;  // the interface's item list, not interpreted here
};

// The saved session; nothing when there is none or it is not a session (no `items`, a key
// given twice, a wrong type).
std::optional<Session> read_session(const platform::AppDirs& dirs);
// The text of session.json: an object with `items` (any value) and optional `sources`.
Result<Session> read_session_text(std::string_view text);
// Only the `sources` of the saved session, read without building the item list (which can hold
// a large library): the same folders as read_session gives, and nothing whenever it gives
// nothing.
std::optional<std::vector<std::string>> read_session_sources(const platform::AppDirs& dirs);
Result<std::vector<std::string>> read_session_sources_text(std::string_view text);

// The stamp of session.json; none when there is no file.
std::optional<util::FileStamp> session_stamp(const platform::AppDirs& dirs);
// The sources (as read_session_sources gives them) of the session that write_session wrote last
// in this process, when the file on disk is still that one (`stamp`); none otherwise. A change
// made by the program itself is thus known without reading the file again.
std::optional<std::vector<std::string>> written_session_sources(const platform::AppDirs& dirs,
                                                                const util::FileStamp& stamp);
// Writes {"sources": [...], "items": ...} compactly.
Status write_session(const platform::AppDirs& dirs, const std::vector<std::string>& sources, const util::json& items);

// Commands save_session and load_session (null when there is no session).
Status save_session(const platform::AppDirs& dirs, const std::vector<std::string>& sources, const util::json& items);
std::string load_session(const platform::AppDirs& dirs);

struct ProjectSummary {
  std::string id;
  std::string name;
  double created_at = 0;  // seconds since 1970 with fraction
  double updated_at = 0;
};

struct Project {
  std::string id;
  std::string name;
  double created_at = 0;
  double updated_at = 0;
  util::json data;  // the editor's timeline as the interface sent it

  ProjectSummary summary() const { return {id, name, created_at, updated_at}; }
};

struct SaveProjectInput {
  std::optional<std::string> id;  // none: a new project
  std::string name;
  util::json data;
};

// A project file's text; an error when it is not a project.
Result<Project> read_project(std::string_view text);
// Compact {"id", "name", "created_at", "updated_at"}; non-finite times as null.
std::string write_project_summary_json(const ProjectSummary& s);
// The same as a generic value (keys then come out in ascending order).
util::json project_summary_to_value(const ProjectSummary& s);
Result<SaveProjectInput> read_save_project_input(const util::json& v);

}  // namespace tolvane::settings
