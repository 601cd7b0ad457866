#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>
#include <vector>

namespace tolvane::util {
namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

template <class J>
Result<J> parse_impl(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(json_failure_text(e));
  }
}

// One open object or array while a shaped text is read.
struct Frame {
  // Nothing: keys are not checked. For an array, the shape of its objects.
  const JsonShape* shape = nullptr;
  bool object = false;
  std::unordered_set<std::string> seen;
  std::string last_key;
};

bool is_field(const JsonShape& shape, const std::string& key) {
  return std::find(shape.fields.begin(), shape.fields.end(), key) != shape.fields.end();
}

const JsonShape* nested_shape(const JsonShape& shape, const std::string& key) {
  if (shape.entries) return shape.entries;
  for (const auto& [name, child] : shape.nested)
    if (name == key) return child;
  return nullptr;
}

}  // namespace

json f32_shortest(float v) {
  if (!std::isfinite(v)) return nullptr;
  // The shortest decimal of the float has at most nine digits, so the double read from it
  // writes back as the same text.
  char buf[32];
  const auto w = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, w.ptr, d);
  return d;
}

std::string dump_compact(const json& v) { return v.dump(-1, ' ', false, kReplace); }
std::string dump_compact(const ordered_json& v) { return v.dump(-1, ' ', false, kReplace); }
std::string dump_pretty(const json& v) { return v.dump(2, ' ', false, kReplace); }
std::string dump_pretty(const ordered_json& v) { return v.dump(2, ' ', false, kReplace); }

Result<json> parse_json(std::string_view text) { return parse_impl<json>(text); }
Result<ordered_json> parse_ordered_json(std::string_view text) { return parse_impl<ordered_json>(text); }

std::string json_failure_text(const nlohmann::json::exception& e) {
  std::string what = e.what();
  if (auto p = what.find("] "); what.rfind("[json.exception", 0) == 0 && p != std::string::npos) what.erase(0, p + 2);
  if (dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    // The parser quotes the text it read last; a file can hold a secret there.
    if (auto p = what.find("; last read"); p != std::string::npos) what.erase(p);
    return what;
  }
  if (dynamic_cast<const nlohmann::json::out_of_range*>(&e)) return "number out of range";
  return "malformed JSON";
}

Result<json> parse_json_shaped(std::string_view text, const JsonShape& shape) {
  std::vector<Frame> frames;
  std::string duplicate;
  auto cb = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        Frame f;
        f.object = event == json::parse_event_t::object_start;
        if (frames.empty()) {
          if (f.object) f.shape = &shape;
        } else if (const Frame& parent = frames.back(); parent.shape) {
          // A field's nested shape holds for its object, or for every object of its array.
          if (parent.object) f.shape = nested_shape(*parent.shape, parent.last_key);
          else if (f.object) f.shape = parent.shape;
        }
        frames.push_back(std::move(f));
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end: frames.pop_back(); break;
      case json::parse_event_t::key: {
        Frame& f = frames.back();
        f.last_key = parsed.get_ref<const std::string&>();
        if (f.shape && is_field(*f.shape, f.last_key) && !f.seen.insert(f.last_key).second && duplicate.empty())
          duplicate = f.last_key;
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    json v = json::parse(text.begin(), text.end(), cb);
    if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");
    return v;
  } catch (const nlohmann::json::exception& e) {
    return fail(json_failure_text(e));
  }
}

Result<json> parse_json_strict(std::string_view text, bool top_level_duplicates) {
  std::vector<std::unordered_set<std::string>> keys;  // keys seen per open object
  std::string duplicate;
  auto cb = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: keys.emplace_back(); break;
      case json::parse_event_t::object_end: keys.pop_back(); break;
      case json::parse_event_t::key: {
        const auto& k = parsed.get_ref<const std::string&>();
        const bool allowed = top_level_duplicates && keys.size() == 1;
        if (!keys.back().insert(k).second && !allowed && duplicate.empty()) duplicate = k;
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    json v = json::parse(text.begin(), text.end(), cb);
    if (!duplicate.empty()) return fail("duplicate key \"" + duplicate + "\"");
    return v;
  } catch (const nlohmann::json::exception& e) {
    return fail(json_failure_text(e));
  }
}

std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: {
      std::string s = v.dump();
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::optional<std::string> get_string(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> get_number(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<bool> get_bool(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::string invalid_type_text(const json& v, std::string_view expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

Status read_json_text(const json& v, std::string& dst) {
  if (!v.is_string()) return fail(invalid_type_text(v, "a string"));
  dst = v.get<std::string>();
  return {};
}

Status read_json_number(const json& v, double& dst) {
  if (!v.is_number()) return fail(invalid_type_text(v, "f64"));
  dst = v.get<double>();
  return {};
}

}  // namespace tolvane::util
