#include "lib/services.hpp"

#include "index/passes.hpp"
#include "models.hpp"
#include "platform/dirs.hpp"
#include "platform/events.hpp"
#include "platform/runtime.hpp"

namespace tolvane::lib {

std::string helper_program(std::string_view name) {
  auto cmd = models::sidecar_command(name);
  return cmd.argv.empty() ? std::string(name) : cmd.argv[0];
}

transcribe::TranscribeContext transcribe_context() {
  transcribe::TranscribeContext ctx;
  ctx.resource_dir = platform::executable_dir();
  ctx.model_file = [] { return models::model_file(models::ModelLocations::system(), "whisper-base", "ggml-base.bin"); };
  ctx.ffmpeg = helper_program("ffmpeg");
  ctx.whisper_cli = helper_program("whisper-cli");
  return ctx;
}

void register_background_passes(std::shared_ptr<index::db::AppState> state) {
  auto speech = std::make_shared<index::speech::SpeechPassEnv>();
  speech->state = state.get();  // the state lives until the process exits
  speech->transcribe = transcribe_context();
  speech->ffprobe = helper_program("ffprobe");
  speech->emit = [](std::string_view name, std::string_view payload) {
    platform::events::emit(name, util::parse_json(payload).value_or(util::json(std::string(payload))));
  };
  speech->spawn = [](std::function<void()> task) { platform::runtime::spawn_blocking(std::move(task)); };
  index::speech::register_speech_pass(speech);
}

void start_background_passes() { index::analysis_passes().start_all(); }

}  // namespace tolvane::lib
