// JSON request bodies of the local HTTP API: the record reader, a pure function of the text.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/error.hpp"
#include "util/json.hpp"

namespace tolvane::api {

// The members of a body record. Text: a required string. OptUnsigned: an unsigned integer,
// absent or null.
struct FieldSpec {
  std::string name;
  enum Kind { Text, OptUnsigned } kind;
};
struct RecordSpec {
  std::string name;  // for messages ("PathBody")
  std::vector<FieldSpec> fields;
};

// Request bodies nest at most this deep (objects and arrays together): far beyond any record
// of the API, and a bound for the readers and for every later walk over the value.
inline constexpr int kMaxBodyDepth = 128;
// The 400 refusal of a body nested deeper than kMaxBodyDepth.
Response body_too_deep();

// Media type application/json or application/*+json, parameters allowed.
bool is_json_media_type(std::string_view content_type);
// The members found ({name: value}, absent optionals left out), or the plain-text refusal:
// 400 for text that is not JSON (or nested deeper than kMaxBodyDepth), 422 for JSON that does not fit the record. An object or an
// array of the members in order is accepted; other members are ignored; a member of the record
// given twice is refused.
std::variant<util::json, Response> parse_json_record(std::string_view body, const RecordSpec& spec);

// The bodies of the library routes.
inline const RecordSpec kPathBody{"PathBody", {{"path", FieldSpec::Text}}};
inline const RecordSpec kSearchBody{"SearchBody", {{"query", FieldSpec::Text}, {"limit", FieldSpec::OptUnsigned}}};

}  // namespace tolvane::api
