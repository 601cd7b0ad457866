// Typed readers of JSON request bodies: records read by field name (or as an array of their
// values in declared order), failures named by the path of the offending value
// ("draft.scenes[0].picks[2].start: invalid type: string \"x\", expected f64").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/error.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::api {

// The shape of a body for the duplicate-key check made while the text is parsed: the fields of
// a record, and for some fields the shape of their value (`list`: a list of such records).
struct BodyShape {
  struct Nested {
    std::string field;
    const BodyShape* shape;
    bool list;
  };
  std::vector<std::string> fields;
  std::vector<Nested> nested;
};

// Parses a body: 400 "Failed to parse the request body as JSON: …" for text that is not JSON
// (numbers out of range included) or nested deeper than kMaxBodyDepth (api/body.hpp), 422
// "Failed to deserialize the JSON body into the target type: <path>: duplicate field `x`" for
// a field of the shape given twice.
std::variant<util::json, Response> parse_body(std::string_view text, const BodyShape& shape);

// The 422 refusal of a body whose value does not fit its record.
Response body_unprocessable(std::string_view why);

namespace rd {

std::string key_path(const std::string& base, std::string_view key);
std::string index_path(const std::string& base, std::size_t index);
// "path: message", or the message alone at the top of the body.
Error at(const std::string& path, std::string message);
Error invalid_type(const std::string& path, const util::json& found, std::string_view expected);

Result<std::string> text(const util::json& v, const std::string& path);
// Null gives none.
Result<std::optional<std::string>> opt_text(const util::json& v, const std::string& path);
// Any JSON number as a 64-bit float.
Result<double> f64(const util::json& v, const std::string& path);
Result<std::optional<double>> opt_f64(const util::json& v, const std::string& path);
// Any JSON number, rounded to the nearest 32-bit float.
Result<float> f32(const util::json& v, const std::string& path);
// A non-negative JSON integer.
Result<std::uint64_t> usize(const util::json& v, const std::string& path);
Result<bool> boolean(const util::json& v, const std::string& path);

// One field of a record: `read` takes the value (null included) and its path.
struct Field {
  std::string name;
  bool required;
  std::function<Status(const util::json& value, const std::string& path)> read;
};

// Reads `v` as the record `name` (object by field name, other keys skipped; or an array of at
// most fields.size() values in order); the first missing required field, in declared order, is
// reported; absent optional fields are left to their defaults.
Status record(const util::json& v, const std::string& path, std::string_view name, const std::vector<Field>& fields);

}  // namespace rd
}  // namespace tolvane::api
