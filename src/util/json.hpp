// JSON on nlohmann-json.
//  - Records keep their declared key order: build them as `ordered_json`.
//  - Generic values (`json`) keep their keys in ascending order.
//  - Numbers are written shortest-round-trip; whole floats keep ".0"; non-finite floats are
//    written as null; a 32-bit float goes in widened exactly (`f32(0.8f)` → 0.800000011920929)
//    or as its shortest decimal (`f32_shortest(0.8f)` → 0.8).
//  - Text that is not valid UTF-8 (file names can be) is written with U+FFFD instead of failing.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tolvane::util {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// A 32-bit float as a JSON number (exact widening) or null when it is not finite.
inline json f32(float v) { return static_cast<double>(v); }
// A 32-bit float as the number of its shortest decimal (0.8f → 0.8), for text forms that write
// the shortest decimal reading back as the same 32-bit value; null when it is not finite.
json f32_shortest(float v);

// Adds `key` → `value` at the end of `object` (made an object when null) without looking the key
// up: ordered_json's operator[] searches its entries one by one, so a map of n entries built with
// it costs O(n²). The caller guarantees the key is not there yet.
void append_new_key(ordered_json& object, std::string key, ordered_json value);

// Compact text: no spaces, as `serde_json::to_string` writes it.
std::string dump_compact(const json& v);
std::string dump_compact(const ordered_json& v);
// Pretty text with a two-space indent.
std::string dump_pretty(const json& v);
std::string dump_pretty(const ordered_json& v);

// Parses without exceptions; the error text names the position and the reason, never the text
// read (a stored file can hold a secret). A number that does not fit (1e400) is malformed.
Result<json> parse_json(std::string_view text);
Result<ordered_json> parse_ordered_json(std::string_view text);

// Parses like parse_json but refuses an object that holds one key twice (stored files are
// read strictly: such a file is damaged, not "last key wins"). With `top_level_duplicates`,
// the outermost object may repeat a key and the later value wins.
Result<json> parse_json_strict(std::string_view text, bool top_level_duplicates = false);

// The shape of a stored record, for reading it as a typed reader would: a field given twice
// makes the text damaged, while keys outside `fields` are skipped with their values, repeats
// and all. `nested` gives the shapes of the values of some fields (of each object in the array,
// for an array field); with `entries` the object is a map (any key, repeats allowed, the later
// wins) whose every value has that shape. Values with no shape (free JSON) are not checked for
// repeated keys.
struct JsonShape {
  std::vector<std::string> fields;
  std::vector<std::pair<std::string, const JsonShape*>> nested;
  const JsonShape* entries = nullptr;
};
Result<json> parse_json_shaped(std::string_view text, const JsonShape& shape);

// The text of a parse failure: position and reason only.
std::string json_failure_text(const nlohmann::json::exception& e);

// How a JSON value is named in a refusal: "null", "boolean `true`", "integer `5`",
// "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const json& v);

// Field readers of request records: "invalid type: <value>, expected <what>" on a wrong type.
std::string invalid_type_text(const json& v, std::string_view expected);
Status read_json_text(const json& v, std::string& dst);
Status read_json_number(const json& v, double& dst);

// Typed look-ups that tolerate absent keys and wrong types (for reading stored files).
std::optional<std::string> get_string(const json& obj, std::string_view key);
std::optional<double> get_number(const json& obj, std::string_view key);
std::optional<bool> get_bool(const json& obj, std::string_view key);

}  // namespace tolvane::util
