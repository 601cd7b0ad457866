#include "settings/session.hpp"

#include <cmath>

#include "settings/store.hpp"

namespace tolvane::settings {
namespace fs = std::filesystem;
namespace {

util::json finite_or_null(double v) { return std::isfinite(v) ? util::json(v) : util::json(nullptr); }

}  // namespace

std::optional<Session> read_session(const platform::AppDirs& dirs) {
  auto dir = dirs.app_data();
  if (!dir) return std::nullopt;
  const fs::path path = *dir / "session.json";
  auto text = read_bookkeeping(path);
  if (!text) return std::nullopt;
  Result<Session> session = read_session_text(*text);
  if (!session) {
    set_aside_damaged(path, session.error());
    return std::nullopt;
  }
  return std::move(*session);
}

Status write_session(const platform::AppDirs& dirs, const std::vector<std::string>& sources, const util::json& items) {
  auto dir = dirs.app_data();
  if (!dir) return fail("无法定位数据目录");
  util::ordered_json o;
  o["sources"] = sources;
  o["items"] = util::ordered_json::parse(util::dump_compact(items));
  return write_bookkeeping(*dir / "session.json", util::dump_compact(o));
}

Status save_session(const platform::AppDirs& dirs, const std::vector<std::string>& sources, const util::json& items) {
  return write_session(dirs, sources, items);
}

std::string load_session(const platform::AppDirs& dirs) {
  auto s = read_session(dirs);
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

util::json project_summary_to_value(const ProjectSummary& s) {
  return util::json{{"id", s.id}, {"name", s.name}, {"created_at", finite_or_null(s.created_at)},
                    {"updated_at", finite_or_null(s.updated_at)}};
}

}  // namespace tolvane::settings
