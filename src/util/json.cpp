#include "util/json.hpp"

#include <unordered_set>
#include <vector>

namespace tolvane::util {
namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

template <class J>
Result<J> parse_impl(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {  // parse errors and out-of-range numbers (1e400)
    return fail(e.what());
  }
}

}  // namespace

std::string dump_compact(const json& v) { return v.dump(-1, ' ', false, kReplace); }
std::string dump_compact(const ordered_json& v) { return v.dump(-1, ' ', false, kReplace); }
std::string dump_pretty(const json& v) { return v.dump(2, ' ', false, kReplace); }
std::string dump_pretty(const ordered_json& v) { return v.dump(2, ' ', false, kReplace); }

Result<json> parse_json(std::string_view text) { return parse_impl<json>(text); }
Result<ordered_json> parse_ordered_json(std::string_view text) { return parse_impl<ordered_json>(text); }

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
    return fail(e.what());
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

}  // namespace tolvane::util
