/*
 * Reads and writes session.json and turns sessions and project summaries into JSON. Reads share
 * one path that sets a refused file aside, with either the full reader or the one that yields only
 * the sources. write_session also remembers the sources it wrote together with the file's stamp,
 * and written_session_sources returns them without reading the file while the caller's stamp
 * matches. That memory is guarded by one mutex.
 */
#include "settings/session.hpp"

#include <cmath>
#include <mutex>

#include "settings/store.hpp"

namespace tolvane::settings {
namespace fs = std::filesystem;
namespace {

// JSON has no form for NaN or infinity, so such a time becomes null.
util::json finite_or_null(double v) { return std::isfinite(v) ? util::json(v) : util::json(nullptr); }

// The session that write_session wrote last, with the stamp its file got. Writes hold the lock
// from the write to the stamp, so no other write of the program comes between.
struct Written {
  // Compared along with the stamp, so a call with another data folder does not get this list.
  fs::path file;
  util::FileStamp stamp;
  std::vector<std::string> sources;
};
std::mutex written_mu;
std::optional<Written> written;

}  // namespace

namespace {

// session.json read by `reader`; a file it refuses is set aside.
template <class T>
std::optional<T> read_session_file(const platform::AppDirs& dirs, Result<T> (*reader)(std::string_view)) {
  auto dir = dirs.app_data();
  if (!dir) return std::nullopt;
  const fs::path path = *dir / "session.json";
  // Without a text there is nothing to judge, so no file is set aside; that happens only when the
  // reader refuses what was read.
  auto text = read_bookkeeping(path);
  if (!text) return std::nullopt;
  Result<T> read = reader(*text);
  if (!read) {
    set_aside_damaged(path, read.error());
    return std::nullopt;
  }
  return std::move(*read);
}

}  // namespace

std::optional<Session> read_session(const platform::AppDirs& dirs) { return read_session_file(dirs, &read_session_text); }

std::optional<std::vector<std::string>> read_session_sources(const platform::AppDirs& dirs) {
  return read_session_file(dirs, &read_session_sources_text);
}

std::optional<util::FileStamp> session_stamp(const platform::AppDirs& dirs) {
  auto dir = dirs.app_data();
  if (!dir) return std::nullopt;
  return util::file_stamp(*dir / "session.json");
}

std::optional<std::vector<std::string>> written_session_sources(const platform::AppDirs& dirs,
                                                                const util::FileStamp& stamp) {
  auto dir = dirs.app_data();
  if (!dir) return std::nullopt;
  std::lock_guard l(written_mu);
  if (!written || written->file != *dir / "session.json" || !(written->stamp == stamp)) return std::nullopt;
  return written->sources;
}

Status write_session(const platform::AppDirs& dirs, const std::vector<std::string>& sources, const util::json& items) {
  auto dir = dirs.app_data();
  if (!dir) return fail("无法定位数据目录");
  util::ordered_json o;
  o["sources"] = sources;
  // Carried over as text because `o` is of the ordered type, which keeps insertion order:
  // `sources` is written before `items`.
  o["items"] = util::ordered_json::parse(util::dump_compact(items));
  const fs::path file = *dir / "session.json";
  std::lock_guard l(written_mu);
  // Forgotten before the write, so that a failed write leaves no list that could be matched with a
  // file in an unknown state.
  written.reset();
  TOLVANE_TRY(write_bookkeeping(file, util::dump_compact(o)));
  // Without a stamp nothing is remembered, and written_session_sources answers with nothing.
  if (auto stamp = util::file_stamp(file)) {
    std::vector<std::string> kept;
    for (const auto& s : sources) {
      // The session readers drop the same texts, so the remembered list equals what reading the
      // file back would give.
      if (s.find('\0') == std::string::npos) kept.push_back(s);
    }
    written = Written{file, *stamp, std::move(kept)};
  }
  return {};
}

Status save_session(const platform::AppDirs& dirs, const std::vector<std::string>& sources, const util::json& items) {
  return write_session(dirs, sources, items);
}

std::string load_session(const platform::AppDirs& dirs) {
  auto s = read_session(dirs);
  // The JSON text null, so the result can be parsed whether or not there is a session.
  if (!s) return "null";
  util::ordered_json o;
  o["sources"] = s->sources;
  o["items"] = util::ordered_json::parse(util::dump_compact(s->items));
  return util::dump_compact(o);
}

std::string write_project_summary_json(const ProjectSummary& s) {
  util::ordered_json o;
  o["id"] = s.id;
  o["name"] = s.name;
  o["created_at"] = finite_or_null(s.created_at);
  o["updated_at"] = finite_or_null(s.updated_at);
  return util::dump_compact(o);
}

// The same four fields as write_project_summary_json, as a value instead of text; a change to one
// belongs in the other.
util::json project_summary_to_value(const ProjectSummary& s) {
  return util::json{{"id", s.id}, {"name", s.name}, {"created_at", finite_or_null(s.created_at)},
                    {"updated_at", finite_or_null(s.updated_at)}};
}

}  // namespace tolvane::settings
