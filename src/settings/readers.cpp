// The text readers of the bookkeeping files and of the project records: pure functions of the
// bytes (no files, no log), so they can be exercised on their own.
#include <algorithm>
#include <utility>
#include <type_traits>

#include "settings/item_meta.hpp"
#include "settings/session.hpp"
#include "settings/settings.hpp"
#include "settings/sources.hpp"
#include "util/json.hpp"

namespace tolvane::settings {
namespace {

// The folder readers below skip such a text without refusing the file: a system path ends at its
// first NUL, so it cannot name a folder.
bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

template <class T>
Status read_field(const util::json& v, const char* key, T& out) {
  // An absent key leaves `out` untouched, so the default the caller put there stays. A null is not
  // absence: it fails the type check.
  auto it = v.find(key);
  if (it == v.end()) return {};
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return fail(std::string("invalid type for `") + key + "`: expected a boolean");
    out = it->get<bool>();
  } else {
    if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
    out = it->get<std::string>();
  }
  return {};
}

// An absent time reads as 0.0. Whole numbers are accepted as well as fractions, but a null is
// refused.
Result<double> read_time(const util::json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return 0.0;
  if (!it->is_number()) return fail(std::string("invalid type for `") + key + "`: expected a number");
  return it->get<double>();
}

// Unlike read_field, this treats an absent key as a failure; an empty text passes.
Result<std::string> read_text(const util::json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return fail(std::string("missing field `") + key + "`");
  if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

}  // namespace

// ---- settings.json ------------------------------------------------------------------------------

std::string default_model_id() { return "siglip-b16"; }
std::string default_voice_id() { return "aria"; }

// Fields are read in the order below and the first wrong type ends the reading, so a caller gets
// complete settings or a failure, never a half-filled value. Keys not looked up here are ignored.
Result<Settings> settings_from_json(const util::json& v) {
  if (!v.is_object()) return fail("invalid type: expected an object");
  Settings s;
  TOLVANE_TRY(read_field(v, "onboarded", s.onboarded));
  TOLVANE_TRY(read_field(v, "model_id", s.model_id));
  TOLVANE_TRY(read_field(v, "language", s.language));
  TOLVANE_TRY(read_field(v, "chat_mode", s.chat_mode));
  TOLVANE_TRY(read_field(v, "chat_base_url", s.chat_base_url));
  TOLVANE_TRY(read_field(v, "chat_api_key", s.chat_api_key));
  TOLVANE_TRY(read_field(v, "chat_model", s.chat_model));
  TOLVANE_TRY(read_field(v, "voice_id", s.voice_id));
  return s;
}

Result<Settings> read_settings_text(std::string_view text) {
  // The shape names the same fields that settings_from_json looks up, so a field added in one
  // place belongs in the other.
  static const util::JsonShape shape{{"onboarded", "model_id", "language", "chat_mode", "chat_base_url",
                                      "chat_api_key", "chat_model", "voice_id"},
                                     {},
                                     nullptr};
  TOLVANE_TRY_ASSIGN(auto v, util::parse_json_shaped(text, shape));
  return settings_from_json(v);
}

// ---- sources.json, excluded.json, pending_imports.json ------------------------------------------

Result<std::vector<std::string>> read_string_array_text(std::string_view text) {
  TOLVANE_TRY_ASSIGN(auto v, util::parse_json(text));
  if (!v.is_array()) return fail("not an array");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // One element of another type refuses the whole array, while a text holding a NUL is merely
    // left out: ["/a", 5] fails.
    if (!e.is_string()) return fail("an element is not a text");
    const auto& s = e.get_ref<const std::string&>();
    if (!holds_nul(s)) out.push_back(s);
  }
  return out;
}

Result<PendingImports> read_pending_imports_text(std::string_view text) {
  // A folder given twice: the later stage replaces the earlier one.
  TOLVANE_TRY_ASSIGN(auto v, util::parse_json(text));
  if (!v.is_object()) return fail("not an object");
  PendingImports out;
  for (const auto& [folder, stage] : v.items()) {
    PendingStage st;
    // A stage that is not a text equals neither name, so a number or null ends in the failure
    // below.
    if (stage == "scan") st = PendingStage::Scan;
    else if (stage == "index") st = PendingStage::Index;
    else return fail("unknown stage of an entry");
    // Checked after the stage, so an unknown stage refuses the file even when its folder would be
    // skipped.
    if (!holds_nul(folder)) out[folder] = st;
  }
  return out;
}

// ---- session.json and project records -----------------------------------------------------------

Result<Session> read_session_text(std::string_view text) {
  // `items` is the page's own value: repeated keys inside it are its business.
  static const util::JsonShape shape{{"sources", "items"}, {}, nullptr};
  TOLVANE_TRY_ASSIGN(auto v, util::parse_json_shaped(text, shape));
  if (!v.is_object()) return fail("not an object");
  Session s;
  // Only the absence of `items` is refused; its value may be of any type, null included.
  auto items = v.find("items");
  if (items == v.end()) return fail("missing field `items`");
  s.items = *items;
  // A session without `sources` is valid and has an empty list.
  if (auto src = v.find("sources"); src != v.end()) {
    if (!src->is_array()) return fail("`sources` is not an array");
    for (const auto& e : *src) {
      if (!e.is_string()) return fail("a source is not a text");
      const auto& folder = e.get_ref<const std::string&>();
      if (!holds_nul(folder)) s.sources.push_back(folder);
    }
  }
  return s;
}

namespace {

// The events of a session's text, keeping only the `sources` and refusing what
// read_session_text refuses: not an object, a field given twice, `items` missing, `sources`
// not an array of texts.
struct SessionSourcesSax {
  enum Member { Other, Sources, Items };
  // Number of objects and arrays now open: 0 before the top value, 1 directly inside the session,
  // 2 inside the value of a member. In {"sources":["/a"]} the object raises it to 1 and the array
  // to 2, where "/a" is kept.
  int depth = 0;
  // The top-level key whose value is being read. Nested keys leave it alone, so it holds until the
  // next key at depth 1.
  Member member = Other;
  bool seen_sources = false, seen_items = false;
  std::vector<std::string> sources;
  std::string refused;     // the first reason the text is not a session
  std::string parse_fail;  // the parser's failure

  // Keeps the first reason only. The parse runs on after a refusal, so a syntax error further down
  // is still found.
  void refuse(std::string why) {
    if (refused.empty()) refused = std::move(why);
  }
  // A value other than an array (a text when `s` is given), or the start of an object.
  bool value(bool text, std::string* s = nullptr) {
    if (depth == 0) {
      refuse("not an object");
    } else if (depth == 1 && member == Sources) {
      // Arrays do not pass through value(), so whatever arrives here for `sources` has the wrong
      // type.
      refuse("`sources` is not an array");
    } else if (depth == 2 && member == Sources) {
      // `s` is set whenever `text` is true. The parser hands its text over by mutable reference,
      // so it can be moved out.
      if (!text) refuse("a source is not a text");
      else if (!holds_nul(*s)) sources.push_back(std::move(*s));
    }
    return true;
  }
  bool null() { return value(false); }
  bool boolean(bool) { return value(false); }
  bool number_integer(std::int64_t) { return value(false); }
  bool number_unsigned(std::uint64_t) { return value(false); }
  bool number_float(double, const std::string&) { return value(false); }
  bool string(std::string& s) { return value(true, &s); }
  bool binary(util::json::binary_t&) { return value(false); }
  bool start_object(std::size_t) {
    // Reported before the depth rises, so that an object is judged where it stands: at depth 1 as
    // the value of `sources`, at depth 2 as one of its elements.
    if (depth > 0) value(false);  // an object at the top is what a session is
    ++depth;
    return true;
  }
  bool start_array(std::size_t) {
    // An array at depth 1 is let through, being what `sources` should hold; one level deeper it
    // stands where a text belongs.
    if (depth == 0) refuse("not an object");
    else if (depth == 2 && member == Sources) refuse("a source is not a text");
    ++depth;
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool key(std::string& k) {
    // Keys of nested objects are passed over, so `items` may hold a "sources" key of its own
    // without touching the list.
    if (depth != 1) return true;
    member = k == "sources" ? Sources : k == "items" ? Items : Other;
    // For Other this refers to seen_items, which stays unchanged because the test below stops
    // before the exchange.
    bool& seen = member == Sources ? seen_sources : seen_items;
    // The exchange marks the field as seen and returns the earlier mark, so the second occurrence
    // is the one refused.
    if (member != Other && std::exchange(seen, true)) refuse("duplicate field `" + k + "`");
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    parse_fail = util::json_failure_text(e);
    // Returning false ends the parse and makes sax_parse return false, after which the caller
    // reports parse_fail.
    return false;
  }
};

}  // namespace

Result<std::vector<std::string>> read_session_sources_text(std::string_view text) {
  SessionSourcesSax sax;
  // Broken syntax is reported ahead of any refusal, even one noted earlier in the text. Missing
  // `items` comes last, as it is known only once the whole text has been read.
  if (!util::json::sax_parse(text.begin(), text.end(), &sax)) return fail(sax.parse_fail);
  if (!sax.refused.empty()) return fail(sax.refused);
  if (!sax.seen_items) return fail("missing field `items`");
  // A member of a local is not moved by a plain return; without the move the list would be copied.
  return std::move(sax.sources);
}

// `id` and `name` are required, the two times fall back to 0.0, and `data` is taken as it is,
// whatever its type. Without `data` the project keeps its default value.
Result<Project> read_project(std::string_view text) {
  static const util::JsonShape shape{{"id", "name", "created_at", "updated_at", "data"}, {}, nullptr};
  TOLVANE_TRY_ASSIGN(auto v, util::parse_json_shaped(text, shape));
  if (!v.is_object()) return fail("not an object");
  Project p;
  TOLVANE_TRY_ASSIGN(auto id, read_text(v, "id"));
  TOLVANE_TRY_ASSIGN(auto name, read_text(v, "name"));
  TOLVANE_TRY_ASSIGN(auto created, read_time(v, "created_at"));
  TOLVANE_TRY_ASSIGN(auto updated, read_time(v, "updated_at"));
  p.id = std::move(id);
  p.name = std::move(name);
  p.created_at = created;
  p.updated_at = updated;
  if (auto d = v.find("data"); d != v.end()) p.data = *d;
  return p;
}

Result<SaveProjectInput> read_save_project_input(const util::json& v) {
  if (!v.is_object()) return fail("invalid type: expected an object");
  SaveProjectInput in;
  // A null `id` counts as absent and leaves in.id at its default, whereas read_project requires a
  // text. An empty text is kept as given.
  if (auto id = v.find("id"); id != v.end() && !id->is_null()) {
    if (!id->is_string()) return fail("invalid type for `id`: expected a string");
    in.id = id->get<std::string>();
  }
  TOLVANE_TRY_ASSIGN(auto name, read_text(v, "name"));
  in.name = std::move(name);
  if (auto d = v.find("data"); d != v.end()) in.data = *d;
  return in;
}

// ---- item_meta.json -----------------------------------------------------------------------------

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
    // The parser stores non-negative integers as unsigned, and values above the signed range must
    // be compared as such. The other branch takes signed integers, including those of values built
    // in code. So 255 passes, while 256, -1 and 3.0 fail, the last because it is a float.
    const bool in_range = it->is_number_unsigned() ? it->get<std::uint64_t>() <= 255
                          : it->is_number_integer() && it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= 255;
    if (!in_range) return fail("`rating` is not an integer from 0 to 255");
    // The range check above makes both conversions exact.
    m.rating = static_cast<std::uint8_t>(it->get<std::int64_t>());
  }
  if (auto it = v.find("title"); it != v.end()) {
    // A null title means none, but an empty text is kept as a title. `tags` and `rating` do not
    // accept null.
    if (it->is_string()) m.title = it->get<std::string>();
    else if (!it->is_null()) return fail("`title` is not a text");
  }
  return m;
}

Result<ItemMetaMap> read_item_meta_text(std::string_view text) {
  static const util::JsonShape entry{{"tags", "rating", "title"}, {}, nullptr};
  // Holds a pointer to `entry`, so `entry` has to live as long as this shape; both are static.
  static const util::JsonShape shape{{}, {}, &entry};
  TOLVANE_TRY_ASSIGN(auto doc, util::parse_json_shaped(text, shape));
  if (!doc.is_object()) return fail("not an object");
  ItemMetaMap out;
  for (const auto& [path_key, value] : doc.items()) {
    // One damaged entry refuses the whole text, so no partial map reaches the caller.
    TOLVANE_TRY_ASSIGN(auto m, item_meta_from_json(value));
    out[path_key] = std::move(m);
  }
  return out;
}

}  // namespace tolvane::settings
