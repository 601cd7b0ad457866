/*
 * Connects the media, transcription, folder-watching and indexing modules to the platform's
 * directories, events and task runtime. Each function fills a settings or environment object and
 * hands it over or returns it. Registration supplies the environments the indexing passes work
 * with, so it belongs before start_background_passes.
 */
#include "lib/services.hpp"

#include "index/passes.hpp"
#include "index/textvec_pass.hpp"
#include "media.hpp"
#include "watch.hpp"
#include "models.hpp"
#include "platform/dirs.hpp"
#include "platform/events.hpp"
#include "platform/runtime.hpp"

namespace tolvane::lib {

// Falls back to the bare name when no command line is found; otherwise only its first element, the
// program, is used.
std::string helper_program(std::string_view name) {
  auto cmd = models::sidecar_command(name);
  return cmd.argv.empty() ? std::string(name) : cmd.argv[0];
}

transcribe::TranscribeContext transcribe_context() {
  transcribe::TranscribeContext ctx;
  ctx.resource_dir = platform::executable_dir();
  // Looked up each time it is called, whereas the two program paths below are fixed when the
  // context is built.
  ctx.model_file = [] { return models::model_file(models::ModelLocations::system(), "whisper-base", "ggml-base.bin"); };
  ctx.ffmpeg = helper_program("ffmpeg");
  ctx.whisper_cli = helper_program("whisper-cli");
  return ctx;
}

void install_media_tools() {
  media::MediaTools tools;
  tools.ffprobe = helper_program("ffprobe");
  tools.ffmpeg = helper_program("ffmpeg");
  media::set_default_media_tools(tools);
}

void start_folder_watcher() {
  watch::WatchEnv env;
  env.dirs = platform::AppDirs::system();
  env.emit_to_main = platform::events::emit_json_to_window;
  env.executor = platform::runtime::shared().executor();
  watch::start_folder_watcher(env);
}

// Both environments keep a raw pointer, which doesn't extend the state's life: the caller must
// hold another owner after this returns.
void register_background_passes(std::shared_ptr<index::db::AppState> state) {
  auto speech = std::make_shared<index::speech::SpeechPassEnv>();
  speech->state = state.get();  // the state lives until the process exits
  speech->transcribe = transcribe_context();
  speech->ffprobe = helper_program("ffprobe");
  speech->emit = platform::events::emit_json;
  speech->spawn = [](std::function<void()> task) { platform::runtime::spawn_blocking(std::move(task)); };
  speech->start_textvec = [] { index::textvec::start_textvec_pass(); };

  auto textvec = std::make_shared<index::textvec::TextvecEnv>();
  textvec->state = state.get();
  textvec->spawn = [](std::function<void()> task) { platform::runtime::spawn_blocking(std::move(task)); };
  // Registered first, because the speech environment carries a hook that starts this pass.
  index::textvec::register_textvec_pass(textvec);
  index::speech::register_speech_pass(speech);
}

void start_background_passes() {
  index::analysis_passes().start_all();
  index::textvec::start_textvec_pass();
}

}  // namespace tolvane::lib
