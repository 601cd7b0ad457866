/*
 * Works out what an export is made of and where it goes. A saved project or a draft becomes one
 * timeline of clips with an aspect and a title; the output path is then the caller's or a default
 * made from that title, and both pass the same checks against the clips, the folder, existing
 * files and the library. Problems come back as an API error or a message. The timeline has to be
 * resolved first, since export_out_path needs its clips and title.
 */
#include "cuts/export_body.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "api/records.hpp"
#include "index/text.hpp"
#include "cuts/projects.hpp"
#include "media/media.hpp"
#include "platform/dirs.hpp"
#include "settings/sources.hpp"

namespace tolvane::cuts {
using util::json;
namespace fs = std::filesystem;

// An item that does not fit gives none and the caller skips it, so one bad clip does not fail the
// whole project.
std::optional<TimelineClip> project_timeline_clip(const json& item) {
  if (!item.is_object()) return std::nullopt;
  auto path = item.find("path");
  auto s = item.find("srcStart");
  auto e = item.find("srcEnd");
  if (path == item.end() || !path->is_string()) return std::nullopt;
  if (s == item.end() || !s->is_number() || e == item.end() || !e->is_number()) return std::nullopt;
  const double start = s->get<double>(), end = e->get<double>();
  // Written as a negated comparison so that NaN is refused too; equal times would be a clip of no
  // length and also fail.
  if (!(end > start)) return std::nullopt;
  return TimelineClip{path->get<std::string>(), start, end};
}

std::variant<ExportTimeline, api::ApiError> resolve_export_timeline(const api::ApiApp& app, const ExportBody& body) {
  ExportTimeline t;
  std::optional<std::string> aspect;
  if (body.project_id) {
    // An id that is invalid, a file that cannot be read and a damaged one all come back as none,
    // hence the one 404.
    auto project = cuts::load_project_file(app.dirs, *body.project_id);
    if (!project) return api::ApiError{"No project with id " + *body.project_id, std::nullopt, "not_found", 404};
    const json& data = project->data;
    // The request's aspect wins over the stored one. With neither, `aspect` stays unset and
    // check_aspect gives 16:9; a stored value outside its three is refused like one from the
    // request.
    if (body.aspect) aspect = body.aspect;
    else if (auto a = util::get_string(data, "aspect")) aspect = std::move(*a);
    if (data.is_object()) {
      if (auto c = data.find("clips"); c != data.end() && c->is_array()) {
        for (const auto& item : *c)
          if (auto clip = project_timeline_clip(item)) t.clips.push_back(std::move(*clip));
      }
    }
    t.title = project->name;
  } else if (body.draft) {
    t.clips = draft_chosen_clips(body.draft->scenes);
    aspect = body.aspect ? body.aspect : std::optional<std::string>(body.draft->aspect);
    t.title = "Tolvane Cut";
  } else {
    return api::api_bad_request("Pass project_id or draft.");
  }
  auto checked = check_aspect(std::move(aspect));
  if (auto* err = std::get_if<api::ApiError>(&checked)) return std::move(*err);
  t.aspect = std::get<std::string>(std::move(checked));
  return t;
}

// "A/B: take 2" becomes "A_B_ take 2": a slash never survives, so a title cannot add a folder to
// the path.
std::string export_file_stem(std::string_view title) {
  std::string out;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(title.size());
  while (i < n) {
    const std::int32_t begin = i;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(title.data()), i, n, c);
    if (c < 0) {
      out.push_back('_');
      continue;
    }
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                        c == '-' || c == '_';
      out.push_back(keep ? static_cast<char>(c) : '_');
      continue;
    }
    // Outside ASCII, letters and numbers of other scripts stay, so "é" and "½" are kept while a
    // long dash becomes an underscore. The bytes from `begin` to `i` are copied as they are.
    const auto type = u_charType(c);
    const bool keep = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                      type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (keep) out.append(title.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin)));
    else out.push_back('_');
  }
  return std::string(index::trim_unicode_space(out));
}

// `extension` comes without its dot, here and in check_out_path, which compares it with the text
// after the last dot.
std::variant<std::string, api::ApiError> default_export_path(const api::ApiApp& app, std::string_view title,
                                                       std::string_view extension) {
  const fs::path base = app.videos ? *app.videos : platform::videos_dir();
  if (base.empty()) return api::api_error_from(fail("no Videos or home folder"));
  const fs::path folder = base / "Tolvane";
  std::error_code ec;
  // The folder has to exist before check_out_path runs, as that refuses a missing one; a folder
  // already there is no error.
  fs::create_directories(folder, ec);
  if (ec) return api::api_error_from(fail(folder.string() + ": " + ec.message()));
  using namespace std::chrono;
  const auto secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const std::string stem = export_file_stem(title) + " " + std::to_string(secs < 0 ? 0 : secs);
  // The first try has no number and the second ends in " (2)"; the search gives up once 10001
  // names are taken.
  for (int k = 1;; ++k) {
    const std::string name = stem + (k == 1 ? std::string() : " (" + std::to_string(k) + ")") + "." + std::string(extension);
    const fs::path p = folder / name;
    if (!fs::exists(fs::symlink_status(p, ec))) return p.string();  // a missing name sets `ec` too
    if (k > 10000) return api::api_error_from(fail(p.string() + ": no free file name"));
  }
}

namespace {

// The text after the last dot of the last component; none for ".x", "..", or no dot.
std::optional<std::string> extension_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> check_out_path(std::string_view out_path, std::string_view extension,
                                          const std::vector<TimelineClip>& clips, bool overwrite) {
  const std::string out(out_path);
  // The empty test must come first, as front() needs a character. A NUL would end the path early
  // in system calls, which take C strings.
  if (out.empty() || out.front() != '/' || out.find('\0') != std::string::npos) {
    return "out_path must be an absolute path (got " + out + ").";
  }
  const auto ext = extension_of(out);
  if (!ext || !iequals_ascii(*ext, extension)) return "out_path must end in ." + std::string(extension);
  std::error_code ec;
  // With nothing at the path, canonical fails and only the texts are compared: a file yet to be
  // made cannot be a clip under another name.
  const fs::path out_canon = fs::canonical(fs::path(out), ec);
  const bool out_resolves = !ec;
  for (const auto& c : clips) {
    // A link to a clip, or a path with "..", has another text but the same canonical path. A match
    // is refused even with `overwrite`, since the file is an input of the film.
    bool same = c.path == out;
    if (!same && out_resolves && c.path.find('\0') == std::string::npos) {
      std::error_code cec;
      const fs::path clip_canon = fs::canonical(fs::path(c.path), cec);
      same = !cec && clip_canon == out_canon;
    }
    if (same) return std::string("out_path is one of the timeline's source files; refusing to overwrite it.");
  }
  // Both export routes refuse a folder that is not there instead of creating it: a typing slip
  // in a path must not leave new folders behind.
  const fs::path folder = fs::path(out).parent_path();
  if (std::error_code fec; !fs::is_directory(folder, fec)) return "The output folder does not exist: " + folder.string();
  if (!overwrite) {
    std::error_code sec;
    const auto st = fs::status(fs::path(out), sec);
    if (!sec && fs::exists(st)) return out + " already exists. Pick another name or pass overwrite: true.";
  }
  return std::nullopt;
}

std::optional<std::string> library_file_problem(const platform::AppDirs& dirs, std::string_view out_path) {
  if (out_path.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  const fs::path file = fs::canonical(fs::path(out_path), ec);
  if (ec || !fs::is_regular_file(file, ec) || !media::media_kind(file)) return std::nullopt;
  for (const std::string& folder : settings::read_sources(dirs)) {
    std::error_code fec;
    const fs::path canon = fs::canonical(fs::path(folder), fec);
    // `file` has its links resolved, so the folder must too, or a library folder reached through a
    // link would not match. One that cannot be resolved is compared as configured.
    const std::string key = api::folder_key(fec ? folder : canon.string());
    if (api::path_in_folder(file.string(), key)) {
      return "out_path is a file of the library (" + std::string(out_path) +
             "); an export never replaces one. Pick another name.";
    }
  }
  return std::nullopt;
}

json timeline_clips_to_json(const std::vector<TimelineClip>& clips) {
  auto num = [](double v) { return std::isfinite(v) ? json(v) : json(nullptr); };
  json out = json::array();
  for (const auto& c : clips) out.push_back(json{{"end", num(c.end)}, {"path", c.path}, {"start", num(c.start)}});
  return out;
}

std::variant<ExportTimeline, api::ApiError> resolve_nonempty_timeline(const api::ApiApp& app, const ExportBody& body) {
  auto t = resolve_export_timeline(app, body);
  // The list is empty when no scene of the draft has picks or the project has no usable clip item;
  // an earlier error goes through unchanged.
  if (auto* tl = std::get_if<ExportTimeline>(&t); tl && tl->clips.empty()) return api::api_bad_request("The timeline is empty.");
  return t;
}

std::variant<std::string, api::ApiError> export_out_path(const api::ApiApp& app, const ExportBody& body,
                                                    const ExportTimeline& timeline, std::string_view extension) {
  std::string out;
  if (body.out_path) {
    out = *body.out_path;
  } else {
    auto d = default_export_path(app, timeline.title, extension);
    if (auto* err = std::get_if<api::ApiError>(&d)) return std::move(*err);
    out = std::get<std::string>(std::move(d));
  }
  if (auto msg = check_out_path(out, extension, timeline.clips, body.overwrite)) return api::api_bad_request(*msg);
  if (auto msg = library_file_problem(app.dirs, out)) return api::api_bad_request(*msg);
  // A clip whose file is gone would fail the render late or leave a project pointing nowhere.
  for (const auto& c : timeline.clips) {
    std::error_code ec;
    // A directory at the path, or a path that cannot be examined, counts as missing too.
    if (c.path.find('\0') != std::string::npos || !fs::is_regular_file(fs::path(c.path), ec)) {
      return api::api_bad_request("A clip's file is missing: " + c.path);
    }
  }
  return out;
}

}  // namespace tolvane::cuts
