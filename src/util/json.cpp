#include "util/json.hpp"

namespace tolvane::util {
namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

template <class J>
Result<J> parse_impl(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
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
