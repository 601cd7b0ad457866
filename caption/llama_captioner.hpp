// The captioner that runs a vision-language model through llama.cpp's common, multimodal and
// model libraries.
#pragma once

#include <memory>
#include <string>

#include "caption.hpp"

struct common_params;

namespace tolvane::caption {

// Picks the compute device when none was named with "--device": the best GPU by
// `choose_device`, which then becomes the model's only device and, with projector offload on and
// no "--mmproj-device", the projector's device too. Writes "tolvane-caption: using <name>
// (<description>)" to standard error. Without a GPU nothing changes.
void choose_compute_device(common_params& params);

enum class LoadFailure { none, model, projector };

class LlamaCaptioner final : public Captioner {
 public:
  // Loads model, context, projector, chat templates and sampler once and formats the prompt
  // ("<__media__>" + "-p" text as the one user message). Null with `failure` set when the model
  // (or its context) or the projector cannot be loaded.
  static std::unique_ptr<LlamaCaptioner> load(common_params& params, LoadFailure& failure);

  ~LlamaCaptioner() override;
  LlamaCaptioner(const LlamaCaptioner&) = delete;
  LlamaCaptioner& operator=(const LlamaCaptioner&) = delete;

  // Starts every image from an empty context: clears the memory, resets the sampler, evaluates
  // prompt and image from position 0 and generates at most `max_new_tokens(-n)` tokens.
  CaptionResult caption(const std::string& image_path) override;

 private:
  struct State;
  explicit LlamaCaptioner(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tolvane::caption
