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
  Result<ItemMetaMap> map = read_item_meta_text(*text);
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
