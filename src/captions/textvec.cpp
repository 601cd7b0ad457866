/*
 * Loads the text model with its tokenizer and turns batches of strings into unit-length vectors.
 * The first successful load fills a slot guarded by its own mutex, and later calls share that
 * encoder through the shared pointer, while encoding itself takes no lock. A batch is tokenised,
 * padded to one rectangle, run through the model once, and its token states are then pooled per
 * text. Failures while encoding travel back as results, whereas a failed load shows only as a null
 * encoder.
 */
#include "captions/textvec.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "inference/accel.hpp"
#include "util/applog.hpp"
#include "util/log_targets.hpp"

namespace tolvane::captions::textvec {

namespace ort = inference::ort;

namespace {
constexpr const char* kLogTarget = util::log_target::kIndexTextvec;
constexpr int kTextThreads = 4;
}  // namespace

std::optional<std::pair<fs::path, fs::path>> text_encoder_files(const inference::models::ModelLocations& where) {
  auto model = inference::models::installed_model_file(where, kTextModelId, "model.onnx");
  auto tokenizer = inference::models::installed_model_file(where, kTextModelId, "tokenizer.json");
  if (!model || !tokenizer) return std::nullopt;
  return std::make_pair(std::move(*model), std::move(*tokenizer));
}

Result<ort::Session> cpu_session(const fs::path& model, int intra_op_threads, bool occasional_runs) {
  TOLVANE_TRY_ASSIGN(auto options, ort::SessionOptions::create());
  TOLVANE_TRY(options.set_graph_optimization_level(ort::kOptimizeLayout));
  TOLVANE_TRY(options.set_intra_op_threads(intra_op_threads));
  if (occasional_runs) {
    // Ends the spinning of the worker threads when a run finishes, so a session that waits a long
    // time for its next search uses no processor time meanwhile.
    TOLVANE_TRY(options.add_config_entry("session.force_spinning_stop", "1"));
    // Nor do they spin between the steps of a run: searches run side by side on one session, and
    // a spinning thread holds a core that another run's threads are waiting for.
    TOLVANE_TRY(options.add_config_entry("session.intra_op.allow_spinning", "0"));
  }
  return ort::Session::from_file(model, options);
}

TextEncoderSlot& process_text_encoder_slot() {
  // A function-local static is built on first use, and the language makes that initialisation
  // thread-safe, so no separate setup call is needed.
  static TextEncoderSlot slot;
  return slot;
}

std::shared_ptr<const TextEncoder> text_encoder(const inference::models::ModelLocations& where, TextEncoderSlot& slot) {
  // The lock is held through the whole load. Callers that arrive during the first load wait here
  // and then find the slot filled, instead of each loading a model of their own.
  std::lock_guard lock(slot.mutex());
  // A filled slot answers before `where` is looked at, so the location matters only until a load
  // succeeds.
  if (auto& cached = slot.value_locked()) return cached;
  auto files = text_encoder_files(where);
  if (!files) return nullptr;
  if (!inference::accel::ensure_onnx_runtime()) return nullptr;
  auto log = util::applog::logger(kLogTarget);
  // Searches run it once each, side by side: its threads never spin, and leave the cores to
  // the rest of the search.
  auto session = cpu_session(files->first, kTextThreads, true);
  if (!session) {
    log->warn("text model failed to load: {}", session.error());
    return nullptr;
  }
  auto tokenizer = platform::tokenizer::Tokenizer::from_file(files->second);
  if (!tokenizer) {
    log->warn("text tokenizer failed to load: {}", tokenizer.error());
    return nullptr;
  }
  inference::accel::install_fast_exit();
  // The slot is written only after both the session and the tokenizer have loaded, so a half-built
  // encoder is never visible and a failure leaves it empty.
  slot.value_locked() = std::make_shared<const TextEncoder>(std::move(*tokenizer), std::move(*session));
  return slot.value_locked();
}

Result<std::vector<std::vector<float>>> encode_text_vectors(const TextEncoder& encoder,
                                                            std::span<const std::string> texts) {
  const std::size_t n = texts.size();
  if (n == 0) return std::vector<std::vector<float>>{};
  std::vector<std::vector<std::uint32_t>> tokens;
  tokens.reserve(n);
  // The batch is as wide as its longest text, capped at kMaxTextTokens: texts of 5, 9 and 200
  // tokens give a width of 128. Starting at 1 keeps the tensors from having a zero dimension when
  // no text yields a token.
  std::size_t width = 1;
  for (const std::string& text : texts) {
    TOLVANE_TRY_ASSIGN(auto encoding, encoder.tokenizer.encode(text, true));
    width = std::max(width, std::min(encoding.ids.size(), kMaxTextTokens));
    tokens.push_back(std::move(encoding.ids));
  }
  const std::size_t len = width;

  // Both arrays are row-major, with token j of text r at r * len + j. They start as zeros, so the
  // padding after a short text needs no writing and carries mask 0.
  std::vector<std::int64_t> ids(n * len, 0), mask(n * len, 0);
  for (std::size_t r = 0; r < n; ++r) {
    const std::vector<std::uint32_t>& t = tokens[r];
    const std::size_t kept = std::min(t.size(), len);
    for (std::size_t j = 0; j < kept; ++j) {
      ids[r * len + j] = t[j];
      mask[r * len + j] = 1;
    }
    // A cut text keeps its closing special token.
    if (t.size() > len) ids[r * len + len - 1] = t.back();
  }
  const std::vector<std::int64_t> shape{static_cast<std::int64_t>(n), static_cast<std::int64_t>(len)};
  TOLVANE_TRY_ASSIGN(auto ids_value, ort::Value::tensor(std::move(ids), shape));
  // The mask is passed without a move because the pooling below reads it again; the ids are not
  // needed after the run.
  TOLVANE_TRY_ASSIGN(auto mask_value, ort::Value::tensor(mask, shape));
  TOLVANE_TRY_ASSIGN(auto types_value, ort::Value::tensor(std::vector<std::int64_t>(n * len, 0), shape));

  TOLVANE_TRY_ASSIGN(auto outputs, encoder.session.run({{"input_ids", &ids_value},
                                                        {"attention_mask", &mask_value},
                                                        {"token_type_ids", &types_value}},
                                                       {"last_hidden_state"}));
  TOLVANE_TRY_ASSIGN(auto states, outputs[0].floats());
  const std::size_t expected = n * len * kTextVectorDim;
  // The pooling indexes the states by raw pointer, so their count must be exact first. Two texts
  // of 10 tokens need 2 * 10 * 384 = 7,680 values.
  if (states.size() != expected) {
    return fail("the text model returned " + std::to_string(states.size()) + " token state values; " +
                std::to_string(n) + " texts of " + std::to_string(len) + " tokens need " + std::to_string(expected));
  }
  std::vector<std::vector<float>> vectors(n, std::vector<float>(kTextVectorDim, 0.0f));
  for (std::size_t r = 0; r < n; ++r) {
    std::vector<float>& acc = vectors[r];
    for (std::size_t j = 0; j < len; ++j) {
      if (mask[r * len + j] != 1) continue;
      const float* row = states.data() + (r * len + j) * kTextVectorDim;
      for (std::size_t k = 0; k < kTextVectorDim; ++k) acc[k] += row[k];
    }
    // The masked states are summed and not divided by their count, since scaling to unit length
    // cancels that factor. The floor of 1e-9 leaves an all-zero sum as zeros instead of dividing
    // by zero.
    float sum = 0.0f;
    for (float x : acc) sum += x * x;
    const float norm = std::max(std::sqrt(sum), 1e-9f);
    for (float& x : acc) x /= norm;
  }
  return vectors;
}

}  // namespace tolvane::captions::textvec
