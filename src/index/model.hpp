// The image–text model: its configuration, the loaded record (`Embedder`) and its lazy,
// cached loading for the selected model.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "inference/ort.hpp"
#include "settings/app_state.hpp"
#include "inference/models.hpp"
#include "platform/dirs.hpp"
#include "tokenizer/tokenizer.hpp"
#include "util/result.hpp"

namespace tolvane::index::model {

namespace fs = std::filesystem;

// The content of a model folder's "config.json".
struct Config {
  std::uint32_t image_size = 0;  // side S of the square input image
  std::array<float, 3> mean{};   // per channel, R G B
  std::array<float, 3> std{};
  std::uint64_t max_text_len = 0;  // token ids in the text input
  std::uint32_t pad_token_id = 0;
  std::uint64_t embed_dim = 0;  // width of the output vectors
  bool normalize_embeddings = false;
};

// An object with all seven keys (others ignored, none repeated) or an array of exactly seven
// values in declaration order. The error text is the reader's ("missing field `std`", ...).
Result<Config> parse_config(std::string_view text);

// A session behind its own mutex: runs on it are serialised.
class LockedSession {
 public:
  explicit LockedSession(inference::ort::Session session) : session_(std::move(session)) {}

  // Runs `f(session)` under the lock and answers what it answers.
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(session_);
  }

 private:
  mutable std::mutex mutex_;
  mutable inference::ort::Session session_;
};

// The loaded image–text model, shared by reference. It does not record which model it is.
struct Embedder {
  Embedder(platform::tokenizer::Tokenizer tok, Config cfg, inference::ort::Session vision, inference::ort::Session text,
           std::uint64_t batch)
      : tokenizer(std::move(tok)),
        config(cfg),
        vision_session(std::move(vision)),
        text_session(std::move(text)),
        batch_size(batch) {}

  platform::tokenizer::Tokenizer tokenizer;
  Config config;
  LockedSession vision_session;
  LockedSession text_session;
  // Frames per run: 1 on the CPU, 8 on an accelerator.
  std::uint64_t batch_size;
};

// What model loading needs from the application: the settings (selected model) and the model
// folders (app data, and the build-time project folder for development copies).
struct ModelApp {
  platform::AppDirs dirs;
  inference::models::ModelLocations locations;
  static ModelApp system();
  // Settings and app data under `root` (as `AppDirs::rooted`), development models under
  // `project_dir` + "resources/models" (empty: none).
  static ModelApp rooted(const fs::path& root, const fs::path& project_dir);
};

using EmbedderSlot = settings::CacheSlot<const Embedder>;

// The loaded model of an application state, dropped when the selected model changes.
struct ModelState final : settings::AttachedState {
  EmbedderSlot embedder;
  void model_changed() override { embedder.clear(); }
};

// The model slot of `state`.
inline EmbedderSlot& embedder_slot(settings::AppState& state) { return state.attached<ModelState>().embedder; }

// The cached model, or the selected model loaded into `slot`. The slot's lock is held for the
// whole load, so concurrent first users wait for one load and all receive the same model. A
// failure leaves the slot empty and is logged; the next call tries again.
Result<std::shared_ptr<const Embedder>> load_embedder(const ModelApp& app, EmbedderSlot& slot);

// The embedding width of the selected model without loading it: the cached model's when one is
// loaded (never waiting for a load in progress), else `embed_dim` of the config.json in the
// folder load_embedder would use. None when the model is missing or its config unreadable.
std::optional<std::uint64_t> selected_embed_dim(const ModelApp& app, EmbedderSlot& slot);

// The folder of `model_id` that load_embedder would use: the app data model folder, else the
// project folder's "resources/models/<id>", else its "resources/models/siglip"; the first that
// holds "vision.onnx".
std::optional<fs::path> find_model_folder(const inference::models::ModelLocations& where, const std::string& model_id);

// The failure text for a model that is not installed.
std::string model_missing_text(const std::string& model_id);

}  // namespace tolvane::index::model
