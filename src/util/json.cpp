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

// Builds the value as json::parse does and hands each open object/array and each key to
// `Check`. nlohmann's callback parser rescans the parent container at the end of every child
// (looking for discarded values), which makes a map of n object values cost O(n^2); this
// handler keeps parsing linear.
template <class Check>
class CheckedSax {
 public:
  CheckedSax(json& root, Check& check) : dom_(root, true), check_(check) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    check_.open(true);
    return dom_.start_object(n);
  }
  bool key(std::string& k) {
    check_.key(k);
    return dom_.key(k);
  }
  bool end_object() {
    check_.close();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    check_.open(false);
    return dom_.start_array(n);
  }
  bool end_array() {
    check_.close();
    return dom_.end_array();
  }
  // A template, so that the exception thrown keeps its type (parse_error, out_of_range).
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    return dom_.parse_error(pos, token, ex);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  Check& check_;
};

template <class Check>
json parse_checked(std::string_view text, Check& check) {
  json v;
  CheckedSax<Check> sax(v, check);
  json::sax_parse(text.begin(), text.end(), &sax);
  return v;
}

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

void append_new_key(ordered_json& object, std::string key, ordered_json value) {
  if (object.is_null()) object = ordered_json::object();
  auto& entries = object.get_ref<ordered_json::object_t&>();
  entries.ordered_json::object_t::Container::emplace_back(std::move(key), std::move(value));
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
  struct Check {
    const JsonShape& shape;
    std::vector<Frame> frames;
    std::string duplicate;
    void open(bool object) {
      Frame f;
      f.object = object;
      if (frames.empty()) {
        if (object) f.shape = &shape;
      } else if (const Frame& parent = frames.back(); parent.shape) {
        // A field's nested shape holds for its object, or for every object of its array.
        if (parent.object) f.shape = nested_shape(*parent.shape, parent.last_key);
        else if (object) f.shape = parent.shape;
      }
      frames.push_back(std::move(f));
    }
    void close() { frames.pop_back(); }
    void key(const std::string& k) {
      Frame& f = frames.back();
      f.last_key = k;
      if (f.shape && is_field(*f.shape, k) && !f.seen.insert(k).second && duplicate.empty()) duplicate = k;
    }
  } check{shape, {}, {}};
  try {
    json v = parse_checked(text, check);
    if (!check.duplicate.empty()) return fail("duplicate field `" + check.duplicate + "`");
    return v;
  } catch (const nlohmann::json::exception& e) {
    return fail(json_failure_text(e));
  }
}

Result<json> parse_json_strict(std::string_view text, bool top_level_duplicates) {
  struct Check {
    bool top_level_duplicates;
    // Keys seen per open container (arrays hold an empty set so depth stays in step).
    std::vector<std::unordered_set<std::string>> keys;
    std::string duplicate;
    void open(bool) { keys.emplace_back(); }
    void close() { keys.pop_back(); }
    void key(const std::string& k) {
      const bool allowed = top_level_duplicates && keys.size() == 1;
      if (!keys.back().insert(k).second && !allowed && duplicate.empty()) duplicate = k;
    }
  } check{top_level_duplicates, {}, {}};
  try {
    json v = parse_checked(text, check);
    if (!check.duplicate.empty()) return fail("duplicate key \"" + check.duplicate + "\"");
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
