/*
 * Converts the registry between memory and JSON text, and loads, saves and merges it. Loading
 * passes the file's text to parse_people_registry, which hands each element of `people` to
 * read_person; the first refusal travels up as the error. The loaders differ in what they make of
 * that error: the two for readers turn it into an empty registry, while the one for writers moves
 * the file aside first, so that a later save cannot replace it. A writer takes people_lock(),
 * loads for update, changes the Registry, for instance with merge_person, and saves it before
 * letting go of the lock.
 */
#include "faces/registry.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "settings/store.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tolvane::faces {
namespace fs = std::filesystem;
using util::json;

namespace {

auto log() { return util::applog::logger(util::log_target::kIndexFaces); }

// The type test comes first, so a negative number or one written as 3.0 is refused and never
// converted. `max` is inclusive.
Result<std::uint64_t> read_unsigned(const json& v, std::uint64_t max, const char* key) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max)
    return fail(std::string("`") + key + "` is not an unsigned integer in range");
  return v.get<std::uint64_t>();
}

Result<std::string> read_text(const json& v, const char* key) {
  if (!v.is_string()) return fail(std::string("`") + key + "` is not a text");
  return v.get<std::string>();
}

Result<float> read_float(const json& v, const char* key) {
  if (!v.is_number()) return fail(std::string("`") + key + "` is not a number");
  const double d = v.get<double>();
  if (!std::isfinite(d)) return fail(std::string("`") + key + "` is out of range");
  return static_cast<float>(d);
}

// `id`, `centroid` and `n` are required; `name`, `cover` and `cover_q` keep their defaults when
// absent, and other keys are passed over. A present field of the wrong type refuses the person,
// and with it the whole file.
Result<Person> read_person(const json& v) {
  if (!v.is_object()) return fail("a person is not an object");
  Person p;
  // Flags rather than value tests, because an empty id, an empty centroid and a count of 0 are all
  // accepted when they are written out.
  bool has_id = false, has_centroid = false, has_n = false;
  for (const auto& [key, value] : v.items()) {
    if (key == "id") {
      TOLVANE_TRY_ASSIGN(auto t, read_text(value, "id"));
      p.id = std::move(t);
      has_id = true;
    } else if (key == "name") {
      TOLVANE_TRY_ASSIGN(auto t, read_text(value, "name"));
      p.name = std::move(t);
    } else if (key == "cover") {
      TOLVANE_TRY_ASSIGN(auto t, read_text(value, "cover"));
      p.cover = std::move(t);
    } else if (key == "centroid") {
      if (!value.is_array()) return fail("`centroid` is not an array");
      p.centroid.reserve(value.size());
      for (const auto& x : value) {
        TOLVANE_TRY_ASSIGN(auto f, read_float(x, "centroid"));
        p.centroid.push_back(f);
      }
      has_centroid = true;
    } else if (key == "n") {
      TOLVANE_TRY_ASSIGN(auto n, read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "n"));
      p.n = static_cast<std::uint32_t>(n);
      has_n = true;
    } else if (key == "cover_q") {
      TOLVANE_TRY_ASSIGN(auto f, read_float(value, "cover_q"));
      p.cover_q = f;
    }
  }
  if (!has_id) return fail("a person has no `id`");
  if (!has_centroid) return fail("a person has no `centroid`");
  if (!has_n) return fail("a person has no `n`");
  return p;
}

// Formats the float itself: the JSON value type holds doubles, so 0.1f would come out as
// 0.10000000149011612 instead of 0.1. The zero for a non-finite value matters because `nan` or
// `inf` is not JSON and would make the whole file unreadable.
void append_float(std::string& out, float v) {
  if (!std::isfinite(v)) v = 0.0f;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Goes through the JSON library so that quotes, backslashes and control characters in a name or
// path are escaped.
void append_text(std::string& out, const std::string& s) { out += util::dump_compact(json(s)); }

}  // namespace

std::mutex& people_lock() {
  static std::mutex* mu = new std::mutex;  // never destroyed: passes may still hold it at exit
  return *mu;
}

std::optional<fs::path> people_registry_path(const platform::AppDirs& dirs) {
  auto dir = dirs.app_data();
  if (!dir) return std::nullopt;
  return *dir / kPeopleFile;
}

// The digits must reach the end of the text: "p12" gives 12, while "p", "p12x", "p-1" and a number
// too large for 64 bits give 0. As a result 0 never raises a counter that is compared by maximum.
std::uint64_t person_number(std::string_view id) {
  if (id.size() < 2 || id.front() != 'p') return 0;
  std::uint64_t n = 0;
  const char* first = id.data() + 1;
  const char* last = id.data() + id.size();
  auto r = std::from_chars(first, last, n);
  if (r.ec != std::errc() || r.ptr != last) return 0;
  return n;
}

Result<Registry> parse_people_registry(std::string_view text) {
  // A repeated field refuses the file; keys of no field are skipped with their values, whatever
  // those hold.
  static const util::JsonShape person{{"id", "name", "centroid", "n", "cover", "cover_q"}, {}, nullptr};
  static const util::JsonShape shape{{"next", "people"}, {{"people", &person}}, nullptr};
  TOLVANE_TRY_ASSIGN(auto doc, util::parse_json_shaped(text, shape));
  if (!doc.is_object()) return fail("not an object");
  Registry reg;
  // A counter of 0 and an empty list are valid in a fresh registry, so presence is tracked apart
  // from the values.
  bool has_next = false, has_people = false;
  for (const auto& [key, value] : doc.items()) {
    if (key == "next") {
      TOLVANE_TRY_ASSIGN(auto n, read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "next"));
      reg.next = n;
      has_next = true;
    } else if (key == "people") {
      if (!value.is_array()) return fail("`people` is not an array");
      for (const auto& p : value) {
        TOLVANE_TRY_ASSIGN(auto person, read_person(p));
        reg.people.push_back(std::move(person));
      }
      has_people = true;
    }
  }
  if (!has_next) return fail("no `next`");
  if (!has_people) return fail("no `people`");
  return reg;
}

// Must write every field that the reader requires, under the same keys, or the next load refuses
// the file.
std::string serialize_people_registry(const Registry& reg) {
  std::string out = "{\"next\":" + std::to_string(reg.next) + ",\"people\":[";
  for (std::size_t i = 0; i < reg.people.size(); ++i) {
    const Person& p = reg.people[i];
    if (i) out += ',';
    out += "{\"id\":";
    append_text(out, p.id);
    out += ",\"name\":";
    append_text(out, p.name);
    out += ",\"centroid\":[";
    for (std::size_t k = 0; k < p.centroid.size(); ++k) {
      if (k) out += ',';
      append_float(out, p.centroid[k]);
    }
    out += "],\"n\":" + std::to_string(p.n) + ",\"cover\":";
    append_text(out, p.cover);
    out += ",\"cover_q\":";
    append_float(out, p.cover_q);
    out += '}';
  }
  out += "]}";
  return out;
}

// A missing file and a damaged one look the same to the caller, so the result must not be changed
// and saved: that could replace a full registry with an empty one.
Registry load_people_registry(const platform::AppDirs& dirs) {
  auto path = people_registry_path(dirs);
  if (!path) return {};
  auto text = settings::read_bookkeeping(*path);
  if (!text) return {};
  auto reg = parse_people_registry(*text);
  return reg ? std::move(*reg) : Registry{};
}

// Keeps parsed registries in a small cache keyed by path and compared by full text, so a changed
// file is noticed without relying on its timestamp. Callers share one immutable object, which
// stays alive through their pointer even after its cache entry is dropped.
std::shared_ptr<const Registry> load_people_registry_shared(const platform::AppDirs& dirs) {
  static const auto empty = std::make_shared<const Registry>();
  auto path = people_registry_path(dirs);
  if (!path) return empty;
  auto text = settings::read_bookkeeping(*path);
  if (!text) return empty;
  // The last few files parsed, most recent first, each with its text: the registry holds every
  // person's centroid, whose parse costs a search more than the rest of its people step.
  struct Parsed {
    fs::path path;
    std::string text;
    std::shared_ptr<const Registry> registry;
  };
  static std::mutex mu;
  static std::vector<Parsed> parsed;
  {
    std::lock_guard l(mu);
    for (const auto& p : parsed)
      if (p.path == *path && p.text == *text) return p.registry;
  }
  // Parsed without holding the mutex, so other readers are not kept waiting. Two threads may parse
  // the same text at once; the later one then replaces the earlier entry. A damaged text is cached
  // as the empty registry and is not parsed again until it changes.
  auto reg = parse_people_registry(*text);
  auto registry = reg ? std::make_shared<const Registry>(std::move(*reg)) : empty;
  std::lock_guard l(mu);
  // Drops the older text of this path, so each path has at most one entry.
  std::erase_if(parsed, [&](const Parsed& p) { return p.path == *path; });
  parsed.insert(parsed.begin(), Parsed{*path, std::move(*text), registry});
  // One entry is added per call, so removing one is enough to keep the list at four.
  if (parsed.size() > 4) parsed.pop_back();
  return registry;
}

Result<Registry> load_people_registry_for_update(const platform::AppDirs& dirs,
                                                 const std::function<std::uint64_t()>& id_floor) {
  auto path = people_registry_path(dirs);
  if (!path) return fail("people.json: the app data folder cannot be resolved");
  Registry reg;
  bool readable = false;
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as an
  // existing file and takes the damaged path below.
  const bool exists = fs::symlink_status(*path, ec).type() != fs::file_type::not_found && !ec;
  if (exists) {
    auto text = util::read_file(*path);
    Result<Registry> parsed = text ? parse_people_registry(*text) : Result<Registry>(std::move(text).take_error());
    if (parsed) {
      reg = std::move(*parsed);
      readable = true;
    } else {
      settings::set_aside_damaged(*path, parsed.error());
      // Checks the outcome on disk: if something still stands at the path, going on would let the
      // next save overwrite it.
      if (fs::symlink_status(*path, ec).type() != fs::file_type::not_found)
        return fail(path->string() + " cannot be read and could not be moved aside");
    }
  }
  // Guards against a counter that lags behind its list: with `next` 3 and a person "p7", `next`
  // becomes 7.
  for (const Person& p : reg.people) reg.next = std::max(reg.next, person_number(p.id));
  // Without a readable file the list is empty and `next` is 0, so the floor alone keeps new ids
  // clear of those still in use elsewhere. An empty function is skipped.
  if (!readable && id_floor) reg.next = std::max(reg.next, id_floor());
  return reg;
}

Status save_people_registry(const platform::AppDirs& dirs, const Registry& registry) {
  auto path = people_registry_path(dirs);
  if (!path) return fail("people.json: the app data folder cannot be resolved");
  auto st = settings::write_bookkeeping(*path, serialize_people_registry(registry));
  if (!st) {
    log()->warn("people.json could not be saved: {}", st.error());
    return fail("people.json could not be saved: " + st.error());
  }
  return {};
}

// The two ids must differ: the source is erased before the target is looked up.
void merge_person(Registry& reg, std::string_view source, std::string_view target) {
  auto src_it = std::find_if(reg.people.begin(), reg.people.end(), [&](const Person& p) { return p.id == source; });
  if (src_it == reg.people.end()) return;
  // Moved out before the erase, which destroys the element and shifts those behind it; for the
  // same reason the target is searched for only afterwards.
  Person src = std::move(*src_it);
  reg.people.erase(src_it);
  auto dst_it = std::find_if(reg.people.begin(), reg.people.end(), [&](const Person& p) { return p.id == target; });
  if (dst_it == reg.people.end()) return;
  Person& dst = *dst_it;
  const float tn = static_cast<float>(dst.n);
  const float sn = static_cast<float>(src.n);
  const float div = tn + sn;
  const std::size_t len = std::min(dst.centroid.size(), src.centroid.size());
  // Two persons with a count of 0 would divide by zero, so the target's centroid is then only
  // rescaled. Otherwise, with counts 3 and 1, a component 0.8 and a component 0.4 give (0.8 × 3 +
  // 0.4 × 1) / 4 = 0.7.
  if (div > 0.0f) {
    for (std::size_t i = 0; i < len; ++i) dst.centroid[i] = (dst.centroid[i] * tn + src.centroid[i] * sn) / div;
  }
  float sum = 0.0f;
  for (float v : dst.centroid) sum += v * v;
  // The lower bound keeps an all-zero centroid at zero instead of turning it into NaN.
  const float norm = std::max(std::sqrt(sum), 1e-9f);
  for (float& v : dst.centroid) v /= norm;
  dst.n += src.n;
  if (src.cover_q > dst.cover_q) {
    dst.cover = std::move(src.cover);
    dst.cover_q = src.cover_q;
  }
}

}  // namespace tolvane::faces
