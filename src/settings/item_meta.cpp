#include "settings/item_meta.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "util/files.hpp"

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

namespace {

// The map last read, kept while the file's stamp is unchanged: the window asks for one item's
// entry at a time and re-reading the whole file for each is linear per call. Saves replace the
// file by a rename, so a changed file always has another stamp.
struct KeptMeta {
  std::string file;
  std::optional<util::FileStamp> stamp;
  std::shared_ptr<const ItemMetaMap> map;
};
std::mutex g_kept_mu;
std::optional<KeptMeta> g_kept;

const std::shared_ptr<const ItemMetaMap>& empty_map() {
  static const auto* empty = new std::shared_ptr<const ItemMetaMap>(std::make_shared<ItemMetaMap>());
  return *empty;
}

}  // namespace

std::shared_ptr<const ItemMetaMap> shared_item_meta(const platform::AppDirs& dirs) {
  auto path = item_meta_json_path(dirs);
  if (!path) return empty_map();
  // Taken before the read: a change that lands meanwhile leaves a stamp no later call matches.
  const auto stamp = util::file_stamp(*path);
  if (stamp) {
    std::lock_guard l(g_kept_mu);
    if (g_kept && g_kept->file == path->native() && g_kept->stamp == stamp) return g_kept->map;
  }
  auto text = read_bookkeeping(*path);
  if (!text) return empty_map();
  Result<ItemMetaMap> map = read_item_meta_text(*text);
  if (!map) {
    set_aside_damaged(*path, map.error());
    return empty_map();
  }
  auto shared = std::make_shared<const ItemMetaMap>(std::move(*map));
  if (stamp) {
    std::lock_guard l(g_kept_mu);
    g_kept = KeptMeta{path->native(), stamp, shared};
  }
  return shared;
}

ItemMetaMap load_item_meta(const platform::AppDirs& dirs) { return *shared_item_meta(dirs); }

std::unordered_map<std::string, std::string> item_titles(const platform::AppDirs& dirs) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [path, meta] : *shared_item_meta(dirs))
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
  for (const auto* e : entries) util::append_new_key(o, e->first, item_meta_to_json(e->second));
  Status st = write_bookkeeping(*path, util::dump_pretty(o));
  // Forgotten after every save of ours: a file written within the clock's granularity on a
  // reused inode could otherwise carry the old stamp.
  std::lock_guard l(g_kept_mu);
  g_kept.reset();
  return st;
}

}  // namespace tolvane::settings
