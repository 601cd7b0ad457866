/*
 * Turns the text of a request body into a flat JSON object holding just the members its record
 * names, or into the plain-text refusal to send back. One parse builds the value while a callback
 * counts the nesting and collects the top-level keys. The value is then matched against the
 * record, by name for an object and by position for an array, and both ways share field_error.
 * Text that cannot be parsed gives 400, a value that does not fit gives 422.
 */
#include "api/body.hpp"

#include <algorithm>
#include <cctype>

namespace tolvane::api {
using util::json;
namespace {

Response plain(unsigned status, std::string body) { return Response{status, kTextType, std::move(body), {}}; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 0x7f can have, hence the
  // cast to unsigned char first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Response unprocessable(std::string why) {
  return plain(422, "Failed to deserialize the JSON body into the target type: " + why);
}

// Checks one member value against its field; the error names the field.
std::optional<std::string> field_error(const FieldSpec& f, const json& v) {
  if (f.kind == FieldSpec::Text) {
    if (!v.is_string()) return f.name + ": invalid type: " + util::describe_json_value(v) + ", expected a string";
    return std::nullopt;
  }
  // The order of the tests matters, as is_number_integer also holds for unsigned numbers. 5 passes
  // here, -1 gets "invalid value" below, and 1.5 or "5" gets "invalid type".
  if (v.is_null() || v.is_number_unsigned()) return std::nullopt;
  if (v.is_number_integer()) return f.name + ": invalid value: " + util::describe_json_value(v) + ", expected u64";
  return f.name + ": invalid type: " + util::describe_json_value(v) + ", expected u64";
}

// Thrown from the parse callback to stop at once. It is not a json::exception, so the handlers for
// those do not take it.
struct TooDeep {};

}  // namespace

Response body_too_deep() {
  return plain(400, "Failed to parse the request body as JSON: nested deeper than " + std::to_string(kMaxBodyDepth) +
                        " levels");
}

bool is_json_media_type(std::string_view content_type) {
  // "Application/JSON ; charset=utf-8" becomes "application/json". Without a semicolon, find gives
  // npos and the whole text is taken.
  const std::string mt = lower_ascii(trim_ows(content_type.substr(0, content_type.find(';'))));
  const auto slash = mt.find('/');
  if (slash == std::string::npos) return false;
  const std::string type = mt.substr(0, slash), sub = mt.substr(slash + 1);
  if (type != "application") return false;
  // The size test refuses a bare "+json": a suffix needs a name before it, as in "problem+json".
  return sub == "json" || (sub.size() > 5 && sub.compare(sub.size() - 5, 5, "+json") == 0);
}

std::variant<json, Response> parse_json_record(std::string_view body, const RecordSpec& spec) {
  // Top-level keys in document order, to find members of the record given twice.
  std::vector<std::string> top_keys;
  int depth = 0;
  json v;
  try {
    v = json::parse(
        body.begin(), body.end(),
        [&](int, json::parse_event_t event, json& parsed) {
          switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
              // Depth 128 passes and the 129th open bracket throws, before the parser goes any
              // deeper.
              if (++depth > kMaxBodyDepth) throw TooDeep{};
              break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end: --depth; break;
            case json::parse_event_t::key:
              // Depth 1 is the outermost container. In [{"path":1}] the key is at depth 2 and is
              // not recorded.
              if (depth == 1) top_keys.push_back(parsed.get<std::string>());
              break;
            default: break;
          }
          return true;
        });
  } catch (const TooDeep&) {
    return body_too_deep();
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    // Drops the library's own prefix, such as "[json.exception.parse_error.101] ", from the
    // message sent to the client.
    if (auto p = what.find("] "); what.rfind("[json.exception", 0) == 0 && p != std::string::npos) what.erase(0, p + 2);
    return plain(400, "Failed to parse the request body as JSON: " + what);
  } catch (const json::exception& e) {
    // A number that does not fit (1e400, thousands of digits) is malformed text too.
    return plain(400, "Failed to parse the request body as JSON: " + util::json_failure_text(e));
  }
  json out = json::object();
  if (v.is_object()) {
    // The parsed object keeps one value per key, so {"path":"a","path":"b"} can only be caught
    // through top_keys. This runs for all fields before any value is checked.
    for (const auto& f : spec.fields) {
      if (std::count(top_keys.begin(), top_keys.end(), f.name) > 1) return unprocessable("duplicate field `" + f.name + "`");
    }
    for (const auto& f : spec.fields) {
      auto it = v.find(f.name);
      if (it == v.end()) {
        if (f.kind == FieldSpec::Text) return unprocessable("missing field `" + f.name + "`");
        continue;
      }
      if (auto err = field_error(f, *it)) return unprocessable(*err);
      // A null optional is left out, so callers see it just like an absent one.
      if (!it->is_null()) out[f.name] = *it;
    }
    return out;
  }
  if (v.is_array()) {
    // The count of Text fields is the shortest array allowed, which requires a record to list them
    // before its optional ones. For kSearchBody, one or two elements fit; none or three do not.
    const std::size_t required = static_cast<std::size_t>(std::count_if(
        spec.fields.begin(), spec.fields.end(), [](const FieldSpec& f) { return f.kind == FieldSpec::Text; }));
    auto bad_length = [&] {
      return unprocessable("invalid length " + std::to_string(v.size()) + ", expected struct " + spec.name + " with " +
                           std::to_string(spec.fields.size()) + " elements");
    };
    if (v.size() < required || v.size() > spec.fields.size()) return bad_length();
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto& f = spec.fields[i];
      if (auto err = field_error(f, v[i])) return unprocessable(*err);
      if (!v[i].is_null()) out[f.name] = v[i];
    }
    return out;
  }
  return unprocessable("invalid type: " + util::describe_json_value(v) + ", expected struct " + spec.name);
}

}  // namespace tolvane::api
