// tolvane-caption: loads a vision-language model once, then answers every image path read from
// standard input with one JSON line on standard output (see caption.hpp).
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <memory>

#include "arg.h"
#include "caption.hpp"
#include "common.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "llama_captioner.hpp"
#include "log.h"
#include "mtmd-helper.h"

namespace {

// Keeps the protocol stream to ourselves: standard output is moved to a private descriptor and
// descriptor 1 becomes standard error, so whatever the inference libraries print can never land
// between two answer lines.
std::FILE* take_protocol_output() {
  std::fflush(stdout);
  const int fd = ::dup(STDOUT_FILENO);
  if (fd < 0) return nullptr;
  std::FILE* out = ::fdopen(fd, "w");
  if (out == nullptr) {
    ::close(fd);
    return nullptr;
  }
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  return out;
}

}  // namespace

// llama.cpp logs from a worker thread; our own lines wait until it has written what it holds,
// so the two never interleave within a line.
static void quiet_library_log() { common_log_pause(common_log_main()); }

int main(int argc, char** argv) {
  namespace cap = tolvane::caption;

  std::setlocale(LC_NUMERIC, "C");
  ggml_time_init();
  common_params params;
  common_init();

  // llama.cpp's own parser: it handles "--help" itself and exits on the errors it does not return.
  if (!common_params_parse(argc, argv, params, LLAMA_EXAMPLE_MTMD)) return 1;

  if (params.mmproj.path.empty() || params.prompt.empty()) {
    quiet_library_log();
    std::fprintf(stderr, "usage: %s -m model.gguf --mmproj mmproj.gguf -p prompt < image_paths\n",
                 argv[0]);
    return 1;
  }

  std::FILE* protocol_out = take_protocol_output();
  if (protocol_out == nullptr) {
    std::perror("tolvane-caption: standard output");
    return 1;
  }

  mtmd_helper_log_set(common_log_default_callback, nullptr);
  ggml_backend_load_all();  // built-in backends, those ggml finds, and GGML_BACKEND_PATH
  cap::choose_compute_device(params);

  cap::LoadFailure failure = cap::LoadFailure::none;
  std::unique_ptr<cap::LlamaCaptioner> captioner = cap::LlamaCaptioner::load(params, failure);
  if (!captioner) {
    quiet_library_log();
    std::fputs(failure == cap::LoadFailure::projector ? "failed to load mmproj\n"
                                                      : "failed to load model\n",
               stderr);
    return 1;
  }

  cap::CaptionLoopParams loop = cap::caption_loop_default_params();
  loop.out = protocol_out;
  cap::write_ready_line(loop.out);
  cap::run_caption_loop(*captioner, loop);

  captioner.reset();
  std::fclose(protocol_out);
  return 0;
}
