/*
 * Stores each project as one JSON file in the "projects" folder of the app data directory. Loading
 * and saving both turn an id into a path through project_file_path, while listing walks the folder
 * and reads whatever parses. Saving builds a whole project, takes over the creation time of the
 * file it replaces, and writes the result in one step.
 */
#include "lib/projects.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "applog.hpp"
#include "settings/store.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/siphash.hpp"

namespace tolvane::lib {
namespace fs = std::filesystem;

namespace {

bool kept_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// JSON has no NaN or infinity, so such a time is stored as null.
util::ordered_json finite_or_null(double v) { return std::isfinite(v) ? util::ordered_json(v) : util::ordered_json(); }

}  // namespace

// Creates the folder as a side effect, even when the caller only wants to read.
Result<fs::path> project_file_path(const platform::AppDirs& dirs, std::string_view id) {
  std::string kept;
  for (char c : id)
    if (kept_char(c)) kept.push_back(c);
  if (kept.empty()) return fail("无效项目 id");
  // Dropping characters could make two ids share a file, so a shortened id also carries a hash of
  // the full one: "ab" gives "ab.json", but "a/b" gives "ab~", 16 hex digits and ".json". Since
  // "~" is never a kept character, a plain id can't produce such a name.
  if (kept.size() != id.size()) {
    char hash[24];
    std::snprintf(hash, sizeof hash, "~%016llx",
                  static_cast<unsigned long long>(util::siphash13(id)));
    kept += hash;
  }
  auto dir = dirs.app_data();
  if (!dir) return std::move(dir).take_error();
  const fs::path folder = *dir / "projects";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  return folder / (kept + ".json");
}

std::string write_project_json(const settings::Project& p) {
  util::ordered_json o;
  o["id"] = p.id;
  o["name"] = p.name;
  o["created_at"] = finite_or_null(p.created_at);
  o["updated_at"] = finite_or_null(p.updated_at);
  // Goes through text to turn the data into an ordered_json value.
  o["data"] = util::ordered_json::parse(util::dump_compact(p.data));
  return util::dump_pretty(o);
}

std::vector<settings::ProjectSummary> list_project_files(const platform::AppDirs& dirs) {
  std::vector<settings::ProjectSummary> out;
  auto dir = dirs.app_data();
  if (!dir) return out;
  const fs::path folder = *dir / "projects";
  std::error_code ec;
  fs::create_directories(folder, ec);
  // An error while opening or advancing ends the walk; projects found so far are still returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    auto text = util::read_file(p);
    if (!text) continue;
    auto project = settings::read_project(*text);
    if (!project) {
      // Left where it is: the file may still be mended by hand.
      applog::logger("tolvane_lib::lib::projects")->warn("skipping damaged project file {}: {}", p.string(), project.error());
      continue;
    }
    out.push_back(project->summary());
  }
  // Newest first; a time that does not compare (NaN) keeps its place among equals.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  return out;
}

// A bad id, a missing file and a damaged one all give the same empty answer.
std::optional<settings::Project> load_project_file(const platform::AppDirs& dirs, std::string_view id) {
  auto path = project_file_path(dirs, id);
  if (!path) return std::nullopt;
  auto text = util::read_file(*path);
  if (!text) return std::nullopt;
  auto project = settings::read_project(*text);
  if (!project) return std::nullopt;
  return std::move(*project);
}

Result<settings::ProjectSummary> save_project_file(const platform::AppDirs& dirs,
                                                   const settings::SaveProjectInput& input) {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  const double now = duration<double>(since_epoch).count();
  settings::Project p;
  // An empty id counts as absent. A new one is "p" plus the clock's nanoseconds in hex, so 255 ns
  // would give "pff".
  if (input.id && !input.id->empty()) {
    p.id = *input.id;
  } else {
    const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(ns < 0 ? 0 : ns));
    p.id = std::string("p") + hex;
  }
  p.name = input.name;
  p.data = input.data;
  auto path = project_file_path(dirs, p.id);
  if (!path) return std::move(path).take_error();
  p.created_at = now;
  // Must run before the write below, which replaces the old file and its creation time.
  if (auto text = util::read_file(*path)) {
    if (auto old = settings::read_project(*text)) p.created_at = old->created_at;
    else settings::set_aside_damaged(*path, old.error());  // kept for recovery, not overwritten
  }
  p.updated_at = now;
  TOLVANE_TRY(util::write_file_atomic(*path, write_project_json(p)));
  return p.summary();
}

}  // namespace tolvane::lib
