/*
 * Runs a vision-language model through llama.cpp to turn an image file into text.
 * `choose_compute_device` settles the device in the shared parameters and must run before `load`,
 * which reads them to build the model, projector, sampler and prompt into one `State`. Each
 * `caption` call then reuses that state: it clears the context, evaluates prompt and image
 * together, and samples one token at a time. Since the context and sampler are shared, calls on
 * one captioner must not overlap.
 */
#include "llama_captioner.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "chat.h"
#include "common.h"
#include "ggml-backend.h"
#include "llama.h"
#include "mtmd-helper.h"
#include "mtmd.h"
#include "sampling.h"

namespace tolvane::caption {

void choose_compute_device(common_params& params) {
  if (!params.devices.empty()) return;  // named with "--device"

  std::vector<ggml_backend_dev_t> devices;
  std::vector<DeviceInfo> infos;
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    DeviceInfo info;
    switch (ggml_backend_dev_type(device)) {
      case GGML_BACKEND_DEVICE_TYPE_GPU: info.kind = DeviceKind::gpu; break;
      case GGML_BACKEND_DEVICE_TYPE_IGPU: info.kind = DeviceKind::integrated_gpu; break;
      case GGML_BACKEND_DEVICE_TYPE_CPU: info.kind = DeviceKind::cpu; break;
      default: info.kind = DeviceKind::accelerator; break;
    }
    // `choose_device` compares memory only between GPUs, so other kinds keep a total of 0.
    if (info.kind == DeviceKind::gpu || info.kind == DeviceKind::integrated_gpu) {
      std::size_t free = 0;
      ggml_backend_dev_memory(device, &free, &info.total_memory);
    }
    // Both lists grow together, skipping nothing, so the index returned by `choose_device` also
    // fits `devices`.
    devices.push_back(device);
    infos.push_back(info);
  }

  const auto best = choose_device(infos);
  if (!best) return;
  ggml_backend_dev_t device = devices[*best];
  params.devices = {device, nullptr};  // the list is null-terminated for the model loader
  if (params.mmproj_use_gpu && params.mmproj_device == nullptr) params.mmproj_device = device;
  std::fprintf(stderr, "tolvane-caption: using %s (%s)\n", ggml_backend_dev_name(device),
               ggml_backend_dev_description(device));
}

// `init` owns the model and context; `model`, `context` and `vocab` only point into what it holds.
// It is declared first so that it is destroyed last, after the projector and templates that were
// built from the model.
struct LlamaCaptioner::State {
  common_init_result_ptr init;
  llama_model* model = nullptr;
  llama_context* context = nullptr;
  const llama_vocab* vocab = nullptr;
  mtmd::context_ptr projector;
  common_chat_templates_ptr templates;
  common_sampler* sampler = nullptr;
  llama_batch batch{};
  // Tells the destructor whether `llama_batch_init` has run, since `load` can return early with a
  // batch that was never allocated.
  bool batch_ready = false;
  int batch_size = 0;
  int max_tokens = 0;
  std::string prompt;

  ~State() {
    if (sampler != nullptr) common_sampler_free(sampler);
    if (batch_ready) llama_batch_free(batch);
    // The projector, templates, context and model are released by their owners, in reverse
    // order of declaration.
  }
};

LlamaCaptioner::LlamaCaptioner(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because `State` is incomplete in the header, and `unique_ptr` needs the full type
// to delete it.
LlamaCaptioner::~LlamaCaptioner() = default;

std::unique_ptr<LlamaCaptioner> LlamaCaptioner::load(common_params& params,
                                                     LoadFailure& failure) {
  failure = LoadFailure::none;
  auto state = std::make_unique<State>();

  state->init = common_init_from_params(params);
  state->model = state->init ? state->init->model() : nullptr;
  state->context = state->init ? state->init->context() : nullptr;
  if (state->model == nullptr || state->context == nullptr) {
    failure = LoadFailure::model;
    return nullptr;
  }
  state->vocab = llama_model_get_vocab(state->model);

  mtmd_context_params projector_params = mtmd_context_params_default();
  projector_params.use_gpu = params.mmproj_use_gpu;
  projector_params.device = params.mmproj_device;
  projector_params.print_timings = false;
  projector_params.n_threads = params.cpuparams.n_threads;
  projector_params.warmup = params.warmup;
  state->projector.reset(
      mtmd_init_from_file(params.mmproj.path.c_str(), state->model, projector_params));
  if (!state->projector) {
    failure = LoadFailure::projector;
    return nullptr;
  }

  state->templates = common_chat_templates_init(state->model, params.chat_template, "", "");
  state->sampler = common_sampler_init(state->model, params.sampling);
  // Room for one token with one sequence id and no embeddings, which is all the generation loop
  // submits per step.
  state->batch = llama_batch_init(1, 0, 1);
  state->batch_ready = true;
  state->batch_size = params.n_batch;
  state->max_tokens = max_new_tokens(params.n_predict);

  common_chat_msg message;
  message.role = "user";
  // The marker stands where the image goes; `caption` supplies exactly one bitmap to match this
  // one marker.
  message.content = std::string(mtmd_default_marker()) + params.prompt;
  // The empty history makes this the first message, and the `true` opens the assistant's turn so
  // that generation starts with the answer.
  state->prompt =
      common_chat_format_single(state->templates.get(), {}, message, true, params.use_jinja);

  return std::unique_ptr<LlamaCaptioner>(new LlamaCaptioner(std::move(state)));
}

CaptionResult LlamaCaptioner::caption(const std::string& image_path) {
  State& s = *state_;
  // Clearing at the start rather than the end means the early returns below need no cleanup:
  // whatever a failed image left behind goes here.
  llama_memory_clear(llama_get_memory(s.context), true);
  common_sampler_reset(s.sampler);

  // The loader reads the whole file; a folder or a pipe would make it allocate without bound or
  // block, so only regular files go on to it.
  struct stat info {};
  if (::stat(image_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return CaptionResult::failure(kCannotReadImage);
  }
  mtmd::bitmap image(mtmd_helper_bitmap_init_from_file(s.projector.get(), image_path.c_str(),
                                                       false, mtmd_helper_init_opt_default())
                         .bitmap);
  if (image.ptr == nullptr) return CaptionResult::failure(kCannotReadImage);

  mtmd::input_chunks chunks(mtmd_input_chunks_init());
  // The last flag has the template's control tokens parsed as special tokens instead of plain
  // text.
  const mtmd_input_text text{s.prompt.c_str(), s.prompt.size(), true, true};
  const mtmd_bitmap* bitmaps[] = {image.ptr.get()};
  if (mtmd_tokenize(s.projector.get(), chunks.ptr.get(), &text, bitmaps, 1) != 0) {
    return CaptionResult::failure(kTokenizeFailed);
  }

  llama_pos position = 0;
  // Starts at position 0 in sequence 0. The final `true` requests logits for the last token, which
  // the first sampling step needs, and `position` receives the next free position.
  if (mtmd_helper_eval_chunks(s.projector.get(), s.context, chunks.ptr.get(), 0, 0,
                              s.batch_size, true, &position) != 0) {
    return CaptionResult::failure(kEvalFailed);
  }

  std::vector<llama_token> tokens;
  for (int i = 0; i < s.max_tokens; ++i) {
    // Index -1 means the latest logits: those of the prompt on the first pass, then those of the
    // token decoded at the end of the previous pass.
    const llama_token token = common_sampler_sample(s.sampler, s.context, -1);
    common_sampler_accept(s.sampler, token, true);
    // Checked before the token is stored, so the end marker stays out of the caption. If it comes
    // first, the result is a successful but empty caption.
    if (llama_vocab_is_eog(s.vocab, token)) break;
    tokens.push_back(token);
    common_batch_clear(s.batch);
    // If the prompt ended with `position` at 300, the first generated token goes in at 300 and the
    // next at 301. The final `true` asks for the logits that the next pass samples from.
    common_batch_add(s.batch, token, position++, {0}, true);
    // Any nonzero status discards the tokens gathered so far; a partial caption is not returned.
    if (llama_decode(s.context, s.batch) != 0) return CaptionResult::failure(kDecodeFailed);
  }
  return CaptionResult::caption(common_detokenize(s.context, tokens, true));
}

}  // namespace tolvane::caption
