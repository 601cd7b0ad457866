/*
 * Answers a narration request from stored WAV files or by a new synthesis. tts_generate first runs
 * prepare, which loads the engine, normalises the text, finds the recording and derives the cache
 * key; a readable file under that key ends the request there. Otherwise the reference samples go
 * with the text to the blocking pool, and store writes the resulting waveform under the same key.
 * The key is the only link between a request and its file, so whatever changes the audio for the
 * same request has to enter it.
 */
#include "tts/generate.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>

#include "tokenizer/unicode.hpp"
#include "tts/synth.hpp"
#include "tts/synth_ml.hpp"
#include "util/wav.hpp"

namespace tolvane::tts {
namespace {

// Numbers the temporary files of this process, so that two calls storing the same key at once do
// not write into one file.
std::atomic<std::uint64_t> g_part_counter{0};

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Continues a running hash, so feeding "ab" and then "c" gives the same value as "abc"; the caller
// has to add separators.
void fnv(std::uint64_t& h, std::string_view bytes) {
  for (unsigned char b : bytes) {
    h ^= b;
    h *= kFnvPrime;
  }
}

template <class T>
std::string decimal(T v) {
  // 24 characters hold any 64-bit value: the longest has 20, sign included. The error code of
  // to_chars therefore needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

// Both forms end in the same three pointers into `req`, so the type checks below exist once. An
// absent field is reported before a wrongly typed one.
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
  // An explicit null means the same as a missing language.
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
  // The count is only compared for identity through the key, so the epoch of the file clock does
  // not matter.
  return ReferenceStamp{size, std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count()};
}

std::string tts_cache_key(std::string_view text, std::string_view voice_id, std::string_view language,
                          bool multilingual, const ReferenceStamp& reference) {
  std::uint64_t h = kFnvOffset;
  // The length is given because a view built from the bare literal would end at the NUL and be
  // empty. The zero byte keeps text "ab" with voice "c" apart from text "a" with voice "bc".
  const std::string_view zero("\0", 1);
  for (std::string_view part : {text, zero, voice_id, zero, language, zero, std::string_view(multilingual ? "ml" : "en")})
    fnv(h, part);
  fnv(h, zero);
  fnv(h, decimal(reference.size));
  fnv(h, zero);
  fnv(h, decimal(reference.mtime_ns));
  char hex[17];
  // Fills from the right, lowest four bits first, so small hashes keep their leading zeros.
  for (int i = 15; i >= 0; --i, h >>= 4) hex[i] = "0123456789abcdef"[h & 15];
  return std::string(hex, 16);
}

util::ordered_json to_json(const TtsGenerateResult& r) {
  util::ordered_json o;
  o["audio_path"] = r.audio_path;
  o["dur"] = r.dur;
  return o;
}

namespace {

// Everything before the synthesis: the cached answer, or what the synthesis needs.
struct Prepared {
  // When set, `reference` stays empty and tts_generate returns at once.
  std::optional<TtsGenerateResult> cached;
  std::shared_ptr<TtsEngine> engine;
  std::string text;
  std::vector<float> reference;
  fs::path folder, output;
  std::string key;
};

Result<Prepared> prepare(const NarrationContext& ctx, const TtsRequest& req) {
  Prepared p;
  // Needed even for a cached answer, since the key depends on which model set is in use.
  TOLVANE_TRY_ASSIGN(auto engine, load_tts_engine(ctx.models, *ctx.engines));
  p.engine = engine;
  const std::string language = effective_language(req.language);
  const CangjieTable* table = p.engine->cangjie ? &*p.engine->cangjie : nullptr;
  TOLVANE_TRY_ASSIGN(auto text, prepare_tts_text(p.engine->multilingual, table, req.text, language));
  p.text = std::move(text);
  // The recording is found before the key, which covers its size and modification time.
  TOLVANE_TRY_ASSIGN(auto recording, resolve_reference_voice(ctx.voices, req.voice_id));
  TOLVANE_TRY_ASSIGN(auto stamp, reference_stamp(recording));
  // Takes the text as received, not the prepared `p.text`, but the lower-cased language, so "EN"
  // and "en" share one file.
  p.key = tts_cache_key(req.text, req.voice_id, language, p.engine->multilingual, stamp);

  TOLVANE_TRY_ASSIGN(auto local, ctx.voices.dirs.local_data());
  p.folder = local / "tts-cache";
  std::error_code ec;
  fs::create_directories(p.folder, ec);
  if (ec) return fail(ec.message());
  p.output = p.folder / (p.key + ".wav");
  if (fs::exists(p.output, ec)) {
    // A stored narration that cannot be read is made again.
    if (auto info = util::inspect_wav(p.output)) {
      const auto samples = info->frames * info->format.channels;
      p.cached = TtsGenerateResult{platform::tokenizer::unicode::repair_utf8(p.output.string()),
                                   static_cast<double>(samples) / kSampleRate};
      return p;
    }
  }
  // Left until after the cache lookup, so that a repeated request starts no conversion.
  TOLVANE_TRY_ASSIGN(auto reference, transcode_reference(ctx.voices, recording));
  p.reference = std::move(reference);
  return p;
}

// Writes the waveform under a temporary name of this call and moves it onto the output name; a
// failure leaves no temporary file and the earlier output untouched.
Result<TtsGenerateResult> store(const Prepared& p, const std::vector<float>& wave) {
  // Placed in the output's own folder, so the rename stays within one file system. The process id
  // keeps apart several processes sharing the folder.
  const fs::path tmp = p.folder / (p.key + "." + std::to_string(::getpid()) + "." +
                                   std::to_string(g_part_counter.fetch_add(1)) + ".part");
  std::error_code ec;
  if (auto written = util::write_wav_mono16(tmp, wave, kSampleRate); !written) {
    fs::remove(tmp, ec);
    return std::move(written).take_error();
  }
  fs::rename(tmp, p.output, ec);
  if (ec) {
    // A second error code, because the removal would overwrite the rename's error that is reported
    // below.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail(ec.message());
  }
  return TtsGenerateResult{platform::tokenizer::unicode::repair_utf8(p.output.string()),
                           static_cast<double>(wave.size()) / kSampleRate};
}

}  // namespace

platform::runtime::Task<Result<TtsGenerateResult>> tts_generate(NarrationContext ctx, TtsRequest req) {
  TOLVANE_CO_TRY_ASSIGN(auto prepared, prepare(ctx, req));
  if (prepared.cached) co_return *prepared.cached;
  // The task holds its own share of the engine, which keeps it alive if the cache switches sets
  // meanwhile. The reference is moved out; store needs only the folder, output and key of
  // `prepared`.
  auto work = [engine = prepared.engine, text = prepared.text, reference = std::move(prepared.reference)] {
    return tts_synthesis_task(engine, text, reference, engine->multilingual);
  };
  std::optional<Result<std::vector<float>>> wave;
  std::string crashed;
  try {
    wave.emplace(co_await platform::runtime::blocking(work));
  } catch (const std::exception& e) {
    crashed = std::string("the synthesis task failed: ") + e.what();
  }
  // Empty only when the task threw. A failure returned by the synthesis is inside `wave` and is
  // passed on by the next line.
  if (!wave) co_return fail(crashed);
  TOLVANE_CO_TRY_ASSIGN(auto samples, std::move(*wave));
  co_return store(prepared, samples);
}

}  // namespace tolvane::tts
