// The text encoder: a small text-only embedding model ("text-e5-small") that maps sentences to
// 384-float vectors (token states mean-pooled over the attention mask, L2-normalised). Callers
// give each text its role prefix: "passage: " for stored texts, "query: " for searches.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "inference/ort.hpp"
#include "index/model.hpp"
#include "inference/models.hpp"
#include "tokenizer/tokenizer.hpp"
#include "util/result.hpp"

namespace tolvane::captions::textvec {

namespace fs = std::filesystem;

inline constexpr const char* kTextModelId = "text-e5-small";
inline constexpr std::size_t kTextVectorDim = 384;
// Tokens per text at most; a longer text keeps its first 127 tokens and its last one.
inline constexpr std::size_t kMaxTextTokens = 128;

struct TextEncoder {
  TextEncoder(platform::tokenizer::Tokenizer tok, inference::ort::Session s)
      : tokenizer(std::move(tok)), session(std::move(s)) {}
  platform::tokenizer::Tokenizer tokenizer;
  // Runs side by side, unguarded: ONNX Runtime allows concurrent runs of one session, and
  // searches that each wait for the one before them would queue on the text model.
  mutable inference::ort::Session session;
};

// The model and tokenizer files (app data model folder, else the development copy); none
// unless both exist. Also the test of whether the text model is installed.
std::optional<std::pair<fs::path, fs::path>> text_encoder_files(const inference::models::ModelLocations& where);

// A CPU session of `model` (ONNX Runtime's default provider): optimisation level 3 and
// `intra_op_threads` threads; with `occasional_runs`, the threads never spin waiting for work.
Result<inference::ort::Session> cpu_session(const fs::path& model, int intra_op_threads, bool occasional_runs = false);

// Where a loaded encoder is kept. Once filled it is never emptied.
class TextEncoderSlot {
 public:
  std::mutex& mutex() { return mutex_; }
  std::shared_ptr<const TextEncoder>& value_locked() { return value_; }

 private:
  std::mutex mutex_;
  std::shared_ptr<const TextEncoder> value_;
};

// The process-wide slot.
TextEncoderSlot& process_text_encoder_slot();

// The cached encoder, loading it on first use; none when the model is not installed or cannot
// be loaded (a session or tokenizer failure is logged as a warning; the next call tries again).
std::shared_ptr<const TextEncoder> text_encoder(const inference::models::ModelLocations& where = inference::models::ModelLocations::system(),
                                                TextEncoderSlot& slot = process_text_encoder_slot());

// One unit vector per text, in order, from one run of the model. The error text is the
// tokenizer's or the runtime's; an output too small or of another width fails the call.
Result<std::vector<std::vector<float>>> encode_text_vectors(const TextEncoder& encoder,
                                                            std::span<const std::string> texts);

}  // namespace tolvane::captions::textvec
