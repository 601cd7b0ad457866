#include "settings/session.hpp"

#include <cmath>

#include "settings/store.hpp"

namespace tolvane::settings {
namespace fs = std::filesystem;
namespace {

util::json finite_or_null(double v) { return std::isfinite(v) ? util::json(v) : util::json(nullptr); }

Result<double> read_time(const util::json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return 0.0;
  if (!it->is_number()) return fail(std::string("invalid type for `") + key + "`: expected a number");
  return it->get<double>();
}

Result<std::string> read_text(const util::json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return fail(std::string("missing field `") + key + "`");
  if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

}  // namespace

std::optional<Session> read_session(const platform::AppDirs& dirs) {
  auto dir = dirs.app_data();
  if (!dir) return std::nullopt;
  const fs::path path = *dir / "session.json";
  auto text = read_bookkeeping(path);
  if (!text) return std::nullopt;
  Result<Session> session = [&]() -> Result<Session> {
    auto v = util::parse_json_strict(*text);
    if (!v) return std::move(v).take_error();
    if (!v->is_object()) return fail("not an object");
    Session s;
    auto items = v->find("items");
    if (items == v->end()) return fail("missing field `items`");
    s.items = *items;
    if (auto src = v->find("sources"); src != v->end()) {
      if (!src->is_array()) return fail("`sources` is not an array");
      for (const auto& e : *src) {
        if (!e.is_string()) return fail("a source is not a text");
        s.sources.push_back(e.get<std::string>());
      }
    }
    return s;
  }();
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

Result<Project> read_project(std::string_view text) {
  auto v = util::parse_json_strict(text);
  if (!v) return std::move(v).take_error();
  if (!v->is_object()) return fail("not an object");
  Project p;
  auto id = read_text(*v, "id");
  if (!id) return std::move(id).take_error();
  auto name = read_text(*v, "name");
  if (!name) return std::move(name).take_error();
  auto created = read_time(*v, "created_at");
  if (!created) return std::move(created).take_error();
  auto updated = read_time(*v, "updated_at");
  if (!updated) return std::move(updated).take_error();
  p.id = std::move(*id);
  p.name = std::move(*name);
  p.created_at = *created;
  p.updated_at = *updated;
  if (auto d = v->find("data"); d != v->end()) p.data = *d;
  return p;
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

Result<SaveProjectInput> read_save_project_input(const util::json& v) {
  if (!v.is_object()) return fail("invalid type: expected an object");
  SaveProjectInput in;
  if (auto id = v.find("id"); id != v.end() && !id->is_null()) {
    if (!id->is_string()) return fail("invalid type for `id`: expected a string");
    in.id = id->get<std::string>();
  }
  auto name = read_text(v, "name");
  if (!name) return std::move(name).take_error();
  in.name = std::move(*name);
  if (auto d = v.find("data"); d != v.end()) in.data = *d;
  return in;
}

}  // namespace tolvane::settings
