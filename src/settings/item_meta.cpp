#include "settings/item_meta.hpp"

#include <algorithm>

#include "settings/store.hpp"

namespace tolvane::settings {
namespace fs = std::filesystem;

util::ordered_json item_meta_to_json(const ItemMeta& m) {
  util::ordered_json o;
  o["tags"] = m.tags;
  o["rating"] = m.rating;
  if (m.title) o["title"] = *m.title;
  return o;
}

Result<ItemMeta> item_meta_from_json(const util::json& v) {
  if (!v.is_object()) return fail("an entry is not an object");
  ItemMeta m;
  if (auto it = v.find("tags"); it != v.end()) {
    if (!it->is_array()) return fail("`tags` is not an array");
    for (const auto& t : *it) {
      if (!t.is_string()) return fail("a tag is not a text");
      m.tags.push_back(t.get<std::string>());
    }
  }
  if (auto it = v.find("rating"); it != v.end()) {
    const bool in_range = it->is_number_unsigned() ? it->get<std::uint64_t>() <= 255
                          : it->is_number_integer() && it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= 255;
    if (!in_range) return fail("`rating` is not an integer from 0 to 255");
    m.rating = static_cast<std::uint8_t>(it->get<std::int64_t>());
  }
  if (auto it = v.find("title"); it != v.end()) {
    if (it->is_string()) m.title = it->get<std::string>();
    else if (!it->is_null()) return fail("`title` is not a text");
  }
  return m;
}

std::optional<fs::path> item_meta_json_path(const platform::AppDirs& dirs) {
  auto dir = dirs.app_data();
  if (!dir) return std::nullopt;
  return *dir / "item_meta.json";
}

ItemMetaMap load_item_meta(const platform::AppDirs& dirs) {
  auto path = item_meta_json_path(dirs);
  if (!path) return {};
  auto text = read_bookkeeping(*path);
  if (!text) return {};
  // A path given twice: the later entry wins. A key given twice inside an entry: damaged.
  auto doc = util::parse_json_strict(*text, /*top_level_duplicates=*/true);
  Result<ItemMetaMap> map = [&]() -> Result<ItemMetaMap> {
    if (!doc) return std::move(doc).take_error();
    if (!doc->is_object()) return fail("not an object");
    ItemMetaMap out;
    for (const auto& [path_key, entry] : doc->items()) {
      auto m = item_meta_from_json(entry);
      if (!m) return std::move(m).take_error();
      out[path_key] = std::move(*m);
    }
    return out;
  }();
  if (!map) {
    set_aside_damaged(*path, map.error());
    return {};
  }
  return std::move(*map);
}

std::unordered_map<std::string, std::string> item_titles(const platform::AppDirs& dirs) {
  std::unordered_map<std::string, std::string> out;
  for (auto& [path, meta] : load_item_meta(dirs))
    if (meta.title) out.emplace(path, *meta.title);
  return out;
}

Status write_item_meta_json(const platform::AppDirs& dirs, const ItemMetaMap& map) {
  auto path = item_meta_json_path(dirs);
  if (!path) return fail("无法定位数据目录");
  // Paths in byte order, so that the file changes only where the map did.
  std::vector<const ItemMetaMap::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& e : map) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  util::ordered_json o = util::ordered_json::object();
  for (const auto* e : entries) o[e->first] = item_meta_to_json(e->second);
  return write_bookkeeping(*path, util::dump_pretty(o));
}

}  // namespace tolvane::settings
