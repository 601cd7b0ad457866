// The reader of probe_cache.json: a pure function of the bytes.
#include <cstdint>

#include "media/scan.hpp"

namespace tolvane::media::scan {
namespace {

// Strict: a missing mtime, size, w or h, or a field of the wrong type, refuses the entry. Only dur
// may be absent or null, and the entry then has no duration.
std::optional<Entry> parse_entry(const util::json& v) {
  if (!v.is_object()) return std::nullopt;
  auto get = [&](const char* key) -> const util::json* {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  const util::json* mtime = get("mtime");
  const util::json* size = get("size");
  const util::json* w = get("w");
  const util::json* h = get("h");
  const util::json* dur = get("dur");
  if (!mtime || !size || !w || !h) return std::nullopt;
  // The three integer fields refuse -1 and 640.0, while mtime may be any number, whole or
  // fractional.
  if (!mtime->is_number() || !size->is_number_unsigned() || !w->is_number_unsigned() || !h->is_number_unsigned())
    return std::nullopt;
  // Checked at 64 bits before the narrowing below, which would turn a width of 4294967296 into 0.
  if (w->get<uint64_t>() > UINT32_MAX || h->get<uint64_t>() > UINT32_MAX) return std::nullopt;
  Entry e;
  e.mtime = mtime->get<double>();
  e.size = size->get<uint64_t>();
  e.w = static_cast<uint32_t>(w->get<uint64_t>());
  e.h = static_cast<uint32_t>(h->get<uint64_t>());
  if (dur && !dur->is_null()) {
    if (!dur->is_number()) return std::nullopt;
    e.dur = dur->get<double>();
  }
  return e;
}

}  // namespace

std::optional<ProbeCache> load_probe_cache(std::string_view bytes) {
  // A field twice inside an entry makes the file unreadable; a path twice, the later wins.
  static const util::JsonShape entry{{"mtime", "size", "w", "h", "dur"}, {}, nullptr};
  static const util::JsonShape shape{{}, {}, &entry};
  auto doc = util::parse_json_shaped(bytes, shape);
  if (!doc || !doc->is_object()) return std::nullopt;
  ProbeCache cache;
  cache.reserve(doc->size());
  for (const auto& [path, value] : doc->items()) {
    auto e = parse_entry(value);
    // One bad entry gives up the whole cache, so a caller gets all entries or nothing. An empty
    // object is still a valid, empty cache.
    if (!e) return std::nullopt;
    cache.insert_or_assign(path, *e);
  }
  return cache;
}

}  // namespace tolvane::media::scan
