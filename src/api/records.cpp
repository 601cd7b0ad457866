/*
 * Turns a request body into checked values, or into a message that names the place of the first
 * problem reported. parse_body parses the text and, through a callback, follows the open
 * containers against a BodyShape, since repeated keys are gone once the JSON tree is built. The
 * readers in `rd` work on the finished tree: `record` walks a list of fields and hands each value,
 * with its path, to that field's reader. Paths have the same form in both stages, such as
 * `a.b[2]`, because both use key_path and index_path.
 */
#include "api/records.hpp"

#include "api/body.hpp"

#include <cmath>
#include <set>

namespace tolvane::api {
using util::json;

namespace {

Response plain(unsigned status, std::string body) { return Response{status, kTextType, std::move(body), {}}; }

// The result points into `shape`, so it is valid only as long as that shape. Null means that
// nothing is known about the value, and its keys are then not checked.
const BodyShape::Nested* nested_of(const BodyShape* shape, std::string_view field) {
  if (!shape) return nullptr;
  for (const auto& n : shape->nested)
    if (n.field == field) return &n;
  return nullptr;
}

bool is_field(const BodyShape* shape, std::string_view key) {
  if (!shape) return false;
  for (const auto& f : shape->fields)
    if (f == key) return true;
  return false;
}

// One open container while the text is parsed. A frame keeps only its own place in its parent
// (the parent's current key or index), so the frames of a body take memory linear in its text;
// the path of a value is put together only for a refusal.
struct Frame {
  bool object = false;
  // Object: the record read from it. Array: `list` = a list of `shape` records, otherwise
  // `shape` given in its array form.
  const BodyShape* shape = nullptr;
  bool list = false;
  // Position of the element being read; it moves on only when that element is complete, so it is
  // right for paths while a nested container is open.
  std::size_t index = 0;
  std::string last_key;
  // Only keys that the shape lists are entered here, so unknown keys cost no memory.
  std::set<std::string> seen;
};

// The path of the innermost open container.
std::string frames_path(const std::vector<Frame>& frames) {
  // The last frame is left out because its key or index points inside the container. With frames
  // for an object at key `a`, an array at index 2 and an inner object, the result is `a[2]`.
  std::string path;
  for (std::size_t k = 0; k + 1 < frames.size(); ++k) {
    path = frames[k].object ? rd::key_path(path, frames[k].last_key) : rd::index_path(path, frames[k].index);
  }
  return path;
}

// Thrown out of the parser callback to stop parsing at once. It is not a json::exception, so the
// handlers for those cannot take it.
struct TooDeep {};

}  // namespace

Response body_unprocessable(std::string_view why) {
  return plain(422, "Failed to deserialize the JSON body into the target type: " + std::string(why));
}

// Syntax and depth errors stop the parse and so win over a duplicate field, which is answered only
// after the whole text has proved valid. A bare scalar opens no frame and is returned as it is.
std::variant<json, Response> parse_body(std::string_view text, const BodyShape& shape) {
  std::vector<Frame> frames;
  std::optional<std::string> duplicate;
  auto open = [&](bool object) {
    // Checked before the push, so exactly kMaxBodyDepth containers may be open and the next one is
    // refused.
    if (frames.size() >= static_cast<std::size_t>(kMaxBodyDepth)) throw TooDeep{};
    Frame f;
    f.object = object;
    if (frames.empty()) {
      f.shape = &shape;
      f.list = false;
    } else {
      const Frame& p = frames.back();
      const BodyShape::Nested* n = nullptr;
      if (p.object) {
        n = nested_of(p.shape, p.last_key);
      } else if (p.list) {
        // An element of a list of records: the record itself, as object or array.
        f.shape = p.shape;
        f.list = false;
      } else if (p.shape && p.index < p.shape->fields.size()) {
        // A record in array form has no keys, so the element's position selects the field name:
        // index 1 stands for fields[1]. Elements past the last field get no shape.
        n = nested_of(p.shape, p.shape->fields[p.index]);
      }
      if (n) {
        f.shape = n->shape;
        f.list = n->list;
        if (object && n->list) f.shape = nullptr;  // a list given as an object: the reader refuses it
      }
    }
    frames.push_back(std::move(f));
  };
  // Runs after a scalar and after a closed container. The frame must already be popped then, so
  // that the parent's index moves; after the outermost container there is no parent.
  auto element_done = [&] {
    if (!frames.empty() && !frames.back().object) ++frames.back().index;
  };
  auto cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open(true); break;
      case json::parse_event_t::array_start: open(false); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        frames.pop_back();
        element_done();
        break;
      case json::parse_event_t::key: {
        Frame& f = frames.back();
        f.last_key = parsed.get<std::string>();
        // The order of the tests matters: the first duplicate is kept, unknown keys may repeat,
        // and insert reports false only when the key was already seen in this same object.
        if (!duplicate && is_field(f.shape, f.last_key) && !f.seen.insert(f.last_key).second)
          duplicate = rd::at(frames_path(frames), "duplicate field `" + f.last_key + "`").message;
        break;
      }
      case json::parse_event_t::value: element_done(); break;
    }
    return true;
  };
  json v;
  try {
    v = json::parse(text.begin(), text.end(), cb);
  } catch (const TooDeep&) {
    return body_too_deep();
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    // Drops the library's prefix, so `[json.exception.parse_error.101] parse error at ...` becomes
    // `parse error at ...`.
    if (auto p = what.find("] "); what.rfind("[json.exception", 0) == 0 && p != std::string::npos) what.erase(0, p + 2);
    return plain(400, "Failed to parse the request body as JSON: " + what);
  } catch (const json::exception& e) {
    return plain(400, "Failed to parse the request body as JSON: " + util::json_failure_text(e));
  }
  if (duplicate) return body_unprocessable(*duplicate);
  return v;
}

namespace rd {

std::string key_path(const std::string& base, std::string_view key) {
  return base.empty() ? std::string(key) : base + "." + std::string(key);
}
std::string index_path(const std::string& base, std::size_t index) { return base + "[" + std::to_string(index) + "]"; }

// An empty path means the body itself, and the message then stands without a prefix.
Error at(const std::string& path, std::string message) {
  return path.empty() ? fail(std::move(message)) : fail(path + ": " + message);
}

Error invalid_type(const std::string& path, const json& found, std::string_view expected) {
  return at(path, "invalid type: " + util::describe_json_value(found) + ", expected " + std::string(expected));
}

Result<std::string> text(const json& v, const std::string& path) {
  if (!v.is_string()) return invalid_type(path, v, "a string");
  return v.get<std::string>();
}

// Null gives an empty optional, whereas `text` refuses it. An empty string is still a value.
Result<std::optional<std::string>> opt_text(const json& v, const std::string& path) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return invalid_type(path, v, "a string");
  return std::optional<std::string>(v.get<std::string>());
}

// Integers are accepted too: 3 is read as 3.0.
Result<double> f64(const json& v, const std::string& path) {
  if (!v.is_number()) return invalid_type(path, v, "f64");
  return v.get<double>();
}

Result<std::optional<double>> opt_f64(const json& v, const std::string& path) {
  if (v.is_null()) return std::optional<double>();
  if (!v.is_number()) return invalid_type(path, v, "f64");
  return std::optional<double>(v.get<double>());
}

Result<float> f32(const json& v, const std::string& path) {
  if (!v.is_number()) return invalid_type(path, v, "f32");
  return static_cast<float>(v.get<double>());
}

Result<std::uint64_t> usize(const json& v, const std::string& path) {
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // as well, so this test has to come first. Then -1 is an invalid value, while 1.0 is a float and
  // an invalid type.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return at(path, "invalid value: " + util::describe_json_value(v) + ", expected usize");
  return invalid_type(path, v, "usize");
}

Result<bool> boolean(const json& v, const std::string& path) {
  if (!v.is_boolean()) return invalid_type(path, v, "a boolean");
  return v.get<bool>();
}

// Accepts a record as an object or as an array in the order of `fields`. Reading stops at the
// first failure, when readers of earlier fields have already run.
Status record(const json& v, const std::string& path, std::string_view name, const std::vector<Field>& fields) {
  if (v.is_object()) {
    for (const auto& f : fields) {
      auto it = v.find(f.name);
      // An absent field's reader is not called, so its target keeps whatever it held before. Keys
      // outside `fields` are ignored.
      if (it == v.end()) continue;
      TOLVANE_TRY(f.read(*it, key_path(path, f.name)));
    }
    // A second pass, so a wrong type in any present field is reported before a missing one.
    for (const auto& f : fields) {
      if (f.required && !v.contains(f.name)) return at(path, "missing field `" + f.name + "`");
    }
    return {};
  }
  if (v.is_array()) {
    const std::string expect = "struct " + std::string(name) + " with " + std::to_string(fields.size()) + " elements";
    if (v.size() > fields.size()) {
      return at(path, "invalid length " + std::to_string(v.size()) + ", expected " + expect);
    }
    for (std::size_t i = 0; i < v.size(); ++i) TOLVANE_TRY(fields[i].read(v[i], index_path(path, i)));
    // A short array may leave out trailing optional fields. With three fields, one element and a
    // required second field, the answer is `invalid length 1` with three elements expected.
    for (std::size_t i = v.size(); i < fields.size(); ++i) {
      if (fields[i].required) return at(path, "invalid length " + std::to_string(i) + ", expected " + expect);
    }
    return {};
  }
  return invalid_type(path, v, "struct " + std::string(name));
}

}  // namespace rd
}  // namespace tolvane::api
