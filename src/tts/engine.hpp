// The speech engine: one loaded model set (four ONNX sessions, each behind its own lock, the
// tokenizer and, for the multilingual set, the Cangjie table), how a model file becomes a CPU
// session, and the process-wide cache that keeps the one loaded set between narrations.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "inference/ort.hpp"
#include "inference/models.hpp"
#include "tokenizer/tokenizer.hpp"
#include "util/result.hpp"

namespace tolvane::tts {

namespace fs = std::filesystem;

// Character → Cangjie code, and code → its characters in file order (repeats kept).
struct CangjieTable {
  std::unordered_map<char32_t, std::string> char_to_code;
  std::unordered_map<std::string, std::vector<char32_t>> code_to_chars;
};

// A JSON array of "<character>\t<code>" texts; values without a TAB or with an empty head are
// skipped, the last code of a character wins. Anything but an array of texts is refused with
// the JSON reader's text.
Result<CangjieTable> parse_cangjie_table(std::string_view json_text);

// A session and the lock that one run holds from its start until its outputs are read.
struct LockedSession {
  explicit LockedSession(inference::ort::Session s) : session(std::move(s)) {}
  std::mutex mutex;
  inference::ort::Session session;
};

struct TtsEngine {
  TtsEngine(fs::path dir, bool ml, platform::tokenizer::Tokenizer tok, std::optional<CangjieTable> table,
            inference::ort::Session embed, inference::ort::Session encoder, inference::ort::Session lm,
            inference::ort::Session decoder)
      : model_dir(std::move(dir)), multilingual(ml), tokenizer(std::move(tok)), cangjie(std::move(table)),
        embed_tokens(std::move(embed)), speech_encoder(std::move(encoder)), language_model(std::move(lm)),
        conditional_decoder(std::move(decoder)) {}

  const fs::path model_dir;
  const bool multilingual;
  const platform::tokenizer::Tokenizer tokenizer;
  const std::optional<CangjieTable> cangjie;  // multilingual set only
  LockedSession embed_tokens;
  LockedSession speech_encoder;
  LockedSession language_model;
  LockedSession conditional_decoder;
};

// One CPU session of `file_name` in `model_dir` (optimisation level 3, 4 intra-op threads, no
// other execution provider). Needs a loaded runtime. Failure: "load <file> failed: <cause>".
Result<inference::ort::Session> build_tts_session(const fs::path& model_dir, const std::string& file_name);

inline constexpr const char* kTurboModelId = "chatterbox-turbo";
inline constexpr const char* kMultilingualModelId = "chatterbox-multilingual";
inline constexpr const char* kVoiceModelMissing =
    "Voice model not downloaded. Open Settings and download a Chatterbox voice model first.";

// The one loaded engine of the process, replaced when another model set is needed.
class TtsEngineCache {
 public:
  // The installed set's engine: the multilingual set when its language model and Cangjie
  // table are there, else the turbo set. A cached engine of the same folder is shared; a new
  // one is loaded under the cache's lock, and a failed load leaves the cache as it was.
  Result<std::shared_ptr<TtsEngine>> load(const inference::models::ModelLocations& where);

 private:
  std::mutex mutex_;
  std::shared_ptr<TtsEngine> engine_;
};

TtsEngineCache& tts_engine_cache();

inline Result<std::shared_ptr<TtsEngine>> load_tts_engine(const inference::models::ModelLocations& where,
                                                          TtsEngineCache& cache = tts_engine_cache()) {
  return cache.load(where);
}

}  // namespace tolvane::tts
