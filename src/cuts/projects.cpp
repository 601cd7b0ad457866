#include "cuts/projects.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <atomic>
#include <charconv>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>


#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "settings/store.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/siphash.hpp"

namespace tolvane::cuts {
namespace fs = std::filesystem;

namespace {

bool kept_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

util::ordered_json finite_or_null(double v) { return std::isfinite(v) ? util::ordered_json(v) : util::ordered_json(); }


// The summary of a project file, read without building its `data`: the file is accepted or
// refused exactly as `settings::read_project` does, but a listing of large projects stays fast.
class SummaryReader {
 public:
  using json = nlohmann::json;
  bool null() { return scalar(Kind::Other); }
  bool boolean(bool) { return scalar(Kind::Other); }
  bool number_integer(json::number_integer_t v) { return number(static_cast<double>(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return number(static_cast<double>(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return number(v); }
  bool string(json::string_t& v) {
    if (!value_here()) return true;
    if (field_ == "id" || field_ == "name") {
      (field_ == "id" ? id_ : name_) = v;
      return true;
    }
    return plain_field(Kind::Text);
  }
  bool binary(json::binary_t&) { return scalar(Kind::Other); }
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (depth_ != 1) return true;
    field_ = k;
    const bool known = k == "id" || k == "name" || k == "created_at" || k == "updated_at" || k == "data";
    if (known && !seen_.insert(k).second) return refuse("duplicate field `" + k + "`");
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return refuse(util::json_failure_text(e));
  }

  Result<settings::ProjectSummary> result() {
    if (!error_.empty()) return fail(error_);
    if (!top_object_) return fail("not an object");
    if (!id_) return fail("missing field `id`");
    if (!name_) return fail("missing field `name`");
    return settings::ProjectSummary{std::move(*id_), std::move(*name_), created_, updated_};
  }

 private:
  enum class Kind { Text, Number, Other };
  // A value directly under the top-level object.
  bool value_here() const { return depth_ == 1; }
  bool scalar(Kind k) { return value_here() ? plain_field(k) : true; }
  bool number(double v) {
    if (!value_here()) return true;
    if (field_ == "created_at") created_ = v;
    else if (field_ == "updated_at") updated_ = v;
    else return plain_field(Kind::Number);
    return true;
  }
  // A value of another kind than its field takes.
  bool plain_field(Kind k) {
    if (field_ == "id" || field_ == "name") return refuse("invalid type for `" + field_ + "`: expected a string");
    if (field_ == "created_at" || field_ == "updated_at") {
      if (k != Kind::Number) return refuse("invalid type for `" + field_ + "`: expected a number");
    }
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) {
      if (!object) return refuse("not an object");
      top_object_ = true;
    } else if (depth_ == 1 && field_ != "data" && !plain_field(Kind::Other)) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool refuse(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  int depth_ = 0;
  bool top_object_ = false;
  std::string field_;
  std::set<std::string> seen_;
  std::optional<std::string> id_, name_;
  double created_ = 0, updated_ = 0;
  std::string error_;
};

// A fast first reading of a project file for listings: one pass over the bytes that decodes
// only the top-level keys and the summary's fields and checks the rest is well-formed JSON.
// It is conservative: it answers only for texts it is sure the full reader takes, with the same
// values, and leaves everything else (errors, surrogate escapes, numbers near the limits, a
// byte-order mark) to that reader, which then gives its own verdict and text.
class SummaryScan {
 public:
  explicit SummaryScan(std::string_view t) : p_(t.data()), end_(t.data() + t.size()) {}

  std::optional<settings::ProjectSummary> run() {
    ws();
    if (p_ == end_ || *p_ != '{') return std::nullopt;
    ++p_;
    std::optional<std::string> id, name;
    double created = 0, updated = 0;
    unsigned seen = 0;  // bits: id, name, created_at, updated_at, data
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        std::string key;
        ws();
        if (!string(&key)) return std::nullopt;
        ws();
        if (p_ == end_ || *p_ != ':') return std::nullopt;
        ++p_;
        ws();
        int field = -1;
        for (int k = 0; k < 5; ++k)
          if (key == kFields[k]) field = k;
        if (field >= 0) {
          if (seen & (1u << field)) return std::nullopt;
          seen |= 1u << field;
        }
        if (field == 0 || field == 1) {
          std::string v;
          if (p_ == end_ || *p_ != '"' || !string(&v)) return std::nullopt;
          (field == 0 ? id : name) = std::move(v);
        } else if (field == 2 || field == 3) {
          auto v = number(true);
          if (!v) return std::nullopt;
          (field == 2 ? created : updated) = *v;
        } else if (!value()) {
          return std::nullopt;
        }
        ws();
        if (p_ == end_) return std::nullopt;
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ != '}') return std::nullopt;
        ++p_;
        break;
      }
    }
    ws();
    if (p_ != end_ || !id || !name) return std::nullopt;
    return settings::ProjectSummary{std::move(*id), std::move(*name), created, updated};
  }

 private:
  static constexpr const char* kFields[5] = {"id", "name", "created_at", "updated_at", "data"};

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Any JSON value, nesting kept on a stack of its own (no recursion).
  bool value() {
    std::vector<char> open;  // '{' or '['
    for (;;) {
      ws();
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        ws();
        if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
        } else {
          open.push_back(c);
          if (c == '{') {
            if (!member_key()) return false;
          }
          continue;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (!number(false)) {
        return false;
      }
      // After a complete value: close containers or go on to the next element.
      for (;;) {
        if (open.empty()) return true;
        ws();
        if (p_ == end_) return false;
        if (*p_ == ',') {
          ++p_;
          if (open.back() == '{' && !member_key()) return false;
          break;
        }
        if (*p_ != (open.back() == '{' ? '}' : ']')) return false;
        ++p_;
        open.pop_back();
      }
    }
  }

  // `"key" :` inside a nested object.
  bool member_key() {
    ws();
    if (!string(nullptr)) return false;
    ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A string at `p_` (which must be '"'); decoded into `out` when given. Control characters,
  // malformed UTF-8 and surrogate escapes give up.
  bool string(std::string* out) {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    const char* run = p_;
    auto flush = [&] {
      if (out) out->append(run, p_);
    };
    while (p_ < end_) {
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        flush();
        ++p_;
        return true;
      }
      if (b < 0x20) return false;
      if (b == '\\') {
        flush();
        if (end_ - p_ < 2) return false;
        const char e = p_[1];
        char plain = 0;
        switch (e) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          case 'u': break;
          default: return false;
        }
        if (e != 'u') {
          if (out) out->push_back(plain);
          p_ += 2;
        } else {
          if (end_ - p_ < 6) return false;
          unsigned cp = 0;
          for (int k = 2; k < 6; ++k) {
            const int h = hex(p_[k]);
            if (h < 0) return false;
            cp = cp * 16 + static_cast<unsigned>(h);
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;
          if (out) {
            if (cp < 0x80) {
              out->push_back(static_cast<char>(cp));
            } else if (cp < 0x800) {
              out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
              out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else {
              out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
              out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
              out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            }
          }
          p_ += 6;
        }
        run = p_;
        continue;
      }
      if (b < 0x80) {
        ++p_;
        continue;
      }
      if (!utf8_sequence()) return false;
    }
    return false;
  }

  // One well-formed multi-byte UTF-8 sequence at `p_` (no overlong forms, surrogates or code
  // points past U+10FFFF).
  bool utf8_sequence() {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    auto cont = [&](std::size_t i) { return i < left && (u[i] & 0xC0) == 0x80; };
    const unsigned b = u[0];
    std::size_t n = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (left < 2) return false;
      if ((b == 0xE0 && u[1] < 0xA0) || (b == 0xED && u[1] > 0x9F)) return false;
      n = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (left < 2) return false;
      if ((b == 0xF0 && u[1] < 0x90) || (b == 0xF4 && u[1] > 0x8F)) return false;
      n = 4;
    } else {
      return false;
    }
    for (std::size_t i = 1; i < n; ++i)
      if (!cont(i)) return false;
    p_ += n;
    return true;
  }

  // A number in JSON's grammar; with `want`, its value as the full reader gives it (integers
  // through a 64-bit integer, the rest through the decimal reading). Values near the limits of
  // either give up.
  std::optional<double> number(bool want) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return std::nullopt;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return std::nullopt;
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return std::nullopt;
    }
    bool exponent = false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      exponent = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return std::nullopt;
    }
    const std::size_t len = static_cast<std::size_t>(p_ - start);
    if (!want && !exponent && len <= 18) return 0.0;  // plainly in range
    if (integral) {
      std::int64_t v = 0;
      const auto [ptr, ec] = std::from_chars(start, p_, v);
      if (ec != std::errc() || ptr != p_) return std::nullopt;
      return static_cast<double>(v);
    }
    double v = 0;
    const auto [ptr, ec] = std::from_chars(start, p_, v);
    if (ec != std::errc() || ptr != p_ || !std::isfinite(v)) return std::nullopt;
    return v;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<settings::ProjectSummary> scan_project_summary(std::string_view text) {
  return SummaryScan(text).run();
}

Result<settings::ProjectSummary> read_project_summary(std::string_view text) {
  if (auto fast = scan_project_summary(text)) return std::move(*fast);
  SummaryReader r;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &r);
  auto out = r.result();
  if (!ok && out) return fail("malformed JSON");
  return out;
}

Result<fs::path> project_file_path(const platform::AppDirs& dirs, std::string_view id) {
  std::string kept;
  for (char c : id)
    if (kept_char(c)) kept.push_back(c);
  if (kept.empty()) return fail("无效项目 id");
  if (kept.size() != id.size()) {
    char hash[24];
    std::snprintf(hash, sizeof hash, "~%016llx",
                  static_cast<unsigned long long>(util::siphash13(id)));
    kept += hash;
  }
  TOLVANE_TRY_ASSIGN(auto dir, dirs.app_data());
  const fs::path folder = dir / "projects";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  return folder / (kept + ".json");
}

std::string write_project_json(const settings::Project& p) {
  util::ordered_json o;
  o["id"] = p.id;
  o["name"] = p.name;
  o["created_at"] = finite_or_null(p.created_at);
  o["updated_at"] = finite_or_null(p.updated_at);
  o["data"] = util::ordered_json::parse(util::dump_compact(p.data));
  return util::dump_pretty(o);
}

namespace {

// What a listing learnt of one file, valid while the file keeps its identity, size and time:
// repeated listings of a large folder read only the files that changed.
struct CachedSummary {
  util::FileStamp stamp;
  std::optional<settings::ProjectSummary> summary;  // none: damaged
};

std::mutex g_summary_mu;
std::unordered_map<std::string, CachedSummary> g_summaries;

}  // namespace

std::vector<settings::ProjectSummary> list_project_files(const platform::AppDirs& dirs) {
  std::vector<settings::ProjectSummary> out;
  auto dir = dirs.app_data();
  if (!dir) return out;
  const fs::path folder = *dir / "projects";
  std::error_code ec;
  fs::create_directories(folder, ec);

  // Each file in directory order with its summary: from the cache while the file is unchanged,
  // else read below.
  struct Entry {
    fs::path path;
    CachedSummary known;
    bool cached = false;
  };
  std::vector<Entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    auto stamp = util::file_stamp(p);
    if (!stamp || !stamp->regular) continue;
    Entry e{p, {*stamp, std::nullopt}};
    {
      std::lock_guard l(g_summary_mu);
      auto c = g_summaries.find(p.native());
      if (c != g_summaries.end() && c->second.stamp == e.known.stamp) {
        e.known.summary = c->second.summary;
        e.cached = true;
      }
    }
    entries.push_back(std::move(e));
  }

  // Files not seen before are parsed on a few threads: the first listing after start-up reads
  // every project in full (it checks each is well-formed), which one thread does slowly.
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!entries[i].cached) todo.push_back(i);
  std::vector<char> readable(entries.size(), 0);
  auto read_one = [&](std::size_t i) {
    Entry& e = entries[i];
    auto text = util::read_file(e.path);
    if (!text) return;
    readable[i] = 1;
    auto project = read_project_summary(*text);
    if (!project) {
      // Left where it is: the file may still be mended by hand.
      util::applog::logger(util::log_target::kLibProjects)
          ->warn("skipping damaged project file {}: {}", e.path.string(), project.error());
    } else {
      e.known.summary = std::move(*project);
    }
  };
  const std::size_t workers =
      std::min<std::size_t>(todo.size() / 16, std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 8));
  if (workers <= 1) {
    for (auto i : todo) read_one(i);
  } else {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w)
      pool.emplace_back([&] {
        for (std::size_t k; (k = next.fetch_add(1)) < todo.size();) read_one(todo[k]);
      });
    for (auto& t : pool) t.join();
  }

  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (!e.cached) {
      if (!readable[i]) continue;
      // The stamp was taken before the read: a file changed meanwhile is read again next time.
      std::lock_guard l(g_summary_mu);
      g_summaries[e.path.native()] = e.known;
    }
    if (e.known.summary) out.push_back(*e.known.summary);
  }
  // Newest first; a time that does not compare (NaN) keeps its place among equals.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  return out;
}

std::optional<settings::Project> load_project_file(const platform::AppDirs& dirs, std::string_view id) {
  auto path = project_file_path(dirs, id);
  if (!path) return std::nullopt;
  auto text = util::read_file(*path);
  if (!text) return std::nullopt;
  auto project = settings::read_project(*text);
  if (!project) return std::nullopt;
  return std::move(*project);
}

Result<settings::ProjectSummary> save_project_file(const platform::AppDirs& dirs,
                                                   const settings::SaveProjectInput& input) {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  const double now = duration<double>(since_epoch).count();
  settings::Project p;
  if (input.id && !input.id->empty()) {
    p.id = *input.id;
  } else {
    const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(ns < 0 ? 0 : ns));
    p.id = std::string("p") + hex;
  }
  p.name = input.name;
  p.data = input.data;
  TOLVANE_TRY_ASSIGN(auto path, project_file_path(dirs, p.id));
  p.created_at = now;
  if (auto text = util::read_file(path)) {
    if (auto old = settings::read_project(*text)) p.created_at = old->created_at;
    else settings::set_aside_damaged(path, old.error());  // kept for recovery, not overwritten
  }
  p.updated_at = now;
  TOLVANE_TRY(util::write_file_atomic(path, write_project_json(p)));
  return p.summary();
}

}  // namespace tolvane::cuts
