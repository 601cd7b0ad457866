// Narration: the request record, the output cache of generated narrations in "tts-cache" with
// its key, and the command `tts_generate` that ties engine, voice and synthesis together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "inference/models.hpp"
#include "platform/runtime.hpp"
#include "tts/clone.hpp"
#include "tts/engine.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::tts {

struct TtsRequest {
  std::string text;      // used exactly as received
  std::string voice_id;  // a preset id or "clone"
  std::optional<std::string> language;
};

// {"text", "voiceId", "language"?} or [text, voiceId, language?]; the failure is the command's
// argument error text.
Result<TtsRequest> read_tts_request(const util::json& req);

// The request's language lower-cased (full Unicode mapping, no trimming), "en" when none.
std::string effective_language(const std::optional<std::string>& language);

// What identifies the reference recording's content: its size and modification time, so that a
// replaced cloned voice never answers with a narration made from the earlier one.
struct ReferenceStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};
Result<ReferenceStamp> reference_stamp(const std::filesystem::path& recording);

// 64-bit FNV-1a over text, voice id, effective language, the model-set tag ("ml" or "en") and
// the reference stamp, zero bytes between them; 16 lower-case hex digits.
std::string tts_cache_key(std::string_view text, std::string_view voice_id, std::string_view language,
                          bool multilingual, const ReferenceStamp& reference);

// What a narration needs from outside: the voice files and ffmpeg, where the model sets are,
// and the engine cache.
struct NarrationContext {
  VoiceContext voices;
  inference::models::ModelLocations models;
  TtsEngineCache* engines = &tts_engine_cache();
};

struct TtsGenerateResult {
  std::string audio_path;  // as text, invalid UTF-8 replaced
  double dur = 0;          // seconds: samples / 24000
};
util::ordered_json to_json(const TtsGenerateResult& r);

// Command `tts_generate`. The engine load and the reference conversion run on the calling
// worker; only the synthesis waits on the blocking pool. A repeated request is answered from
// the cache; a new narration is written under a name of its own call and then renamed.
platform::runtime::Task<Result<TtsGenerateResult>> tts_generate(NarrationContext ctx, TtsRequest req);

}  // namespace tolvane::tts
