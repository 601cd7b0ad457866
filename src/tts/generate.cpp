#include "tts/generate.hpp"

#include <charconv>

#include "platform/tokenizer/unicode.hpp"

namespace tolvane::tts {
namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

void fnv(std::uint64_t& h, std::string_view bytes) {
  for (unsigned char b : bytes) {
    h ^= b;
    h *= kFnvPrime;
  }
}

template <class T>
std::string decimal(T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

Result<TtsRequest> read_tts_request(const util::json& req) {
  const std::string prefix = "invalid args `req` for command `tts_generate`: ";
  auto type_error = [&](const util::json& v, std::string_view expected) {
    return fail(prefix + "invalid type: " + util::describe_json_value(v) + ", expected " + std::string(expected));
  };
  const util::json *text = nullptr, *voice = nullptr, *language = nullptr;
  if (req.is_object()) {
    auto t = req.find("text");
    if (t == req.end()) return fail(prefix + "missing field `text`");
    auto v = req.find("voiceId");
    if (v == req.end()) return fail(prefix + "missing field `voiceId`");
    text = &*t;
    voice = &*v;
    if (auto l = req.find("language"); l != req.end()) language = &*l;
  } else if (req.is_array()) {
    if (req.size() < 2 || req.size() > 3)
      return fail(prefix + "invalid length " + std::to_string(req.size()) + ", expected struct TtsRequest with 3 elements");
    text = &req[0];
    voice = &req[1];
    if (req.size() == 3) language = &req[2];
  } else {
    return type_error(req, "struct TtsRequest");
  }
  if (!text->is_string()) return type_error(*text, "a string");
  if (!voice->is_string()) return type_error(*voice, "a string");
  TtsRequest r{text->get<std::string>(), voice->get<std::string>(), std::nullopt};
  if (language && !language->is_null()) {
    if (!language->is_string()) return type_error(*language, "a string");
    r.language = language->get<std::string>();
  }
  return r;
}

std::string effective_language(const std::optional<std::string>& language) {
  return language ? platform::tokenizer::unicode::lowercase(*language) : std::string("en");
}

Result<ReferenceStamp> reference_stamp(const std::filesystem::path& recording) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(recording, ec);
  if (ec) return fail(ec.message());
  const auto mtime = std::filesystem::last_write_time(recording, ec);
  if (ec) return fail(ec.message());
  return ReferenceStamp{size, std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count()};
}

std::string tts_cache_key(std::string_view text, std::string_view voice_id, std::string_view language,
                          bool multilingual, const ReferenceStamp& reference) {
  std::uint64_t h = kFnvOffset;
  const std::string_view zero("\0", 1);
  for (std::string_view part : {text, zero, voice_id, zero, language, zero, std::string_view(multilingual ? "ml" : "en")})
    fnv(h, part);
  fnv(h, zero);
  fnv(h, decimal(reference.size));
  fnv(h, zero);
  fnv(h, decimal(reference.mtime_ns));
  char hex[17];
  for (int i = 15; i >= 0; --i, h >>= 4) hex[i] = "0123456789abcdef"[h & 15];
  return std::string(hex, 16);
}

}  // namespace tolvane::tts
