// Titles, ratings and tags the user gives library items, kept in item_meta.json by file path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dirs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::settings {

struct ItemMeta {
  std::vector<std::string> tags;
  std::uint8_t rating = 0;  // 0: not rated
  std::optional<std::string> title;

  bool operator==(const ItemMeta&) const = default;
};

using ItemMetaMap = std::unordered_map<std::string, ItemMeta>;

// {"tags": [...], "rating": n, "title": "..."}, title left out when there is none.
util::ordered_json item_meta_to_json(const ItemMeta& m);
Result<ItemMeta> item_meta_from_json(const util::json& v);
// The text of item_meta.json: path → entry; a path given twice, the later wins; a field given
// twice inside an entry is damage.
Result<ItemMetaMap> read_item_meta_text(std::string_view text);

std::optional<std::filesystem::path> item_meta_json_path(const platform::AppDirs& dirs);
// The whole map; empty when there is no readable file (a damaged one is set aside).
ItemMetaMap load_item_meta(const platform::AppDirs& dirs);
// The same map shared, read again only when the file changed since the last read.
std::shared_ptr<const ItemMetaMap> shared_item_meta(const platform::AppDirs& dirs);
// Path → title for every item that has one (an empty title counts).
std::unordered_map<std::string, std::string> item_titles(const platform::AppDirs& dirs);
// Replaces the file with exactly `map`.
Status write_item_meta_json(const platform::AppDirs& dirs, const ItemMetaMap& map);

}  // namespace tolvane::settings
