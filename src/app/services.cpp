#include "app/services.hpp"

#include "captions/pass.hpp"
#include "faces/pass.hpp"
#include "ocr/ocr.hpp"
#include "index/passes.hpp"
#include "places/places.hpp"
#include "captions/textvec_pass.hpp"
#include "media/media.hpp"
#include "media/watch.hpp"
#include "inference/models.hpp"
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
  ctx.model_file = [] { return models::installed_model_file(models::ModelLocations::system(), "whisper-base", "ggml-base.bin"); };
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
  index::textvec::register_textvec_pass(textvec);
  index::speech::register_speech_pass(speech);

  auto captions = std::make_shared<index::captions::CaptionsPassEnv>();
  captions->state = state.get();
  captions->program = helper_program("tolvane-caption");
  captions->emit = platform::events::emit_json;
  captions->spawn = [](std::function<void()> task) { platform::runtime::spawn_blocking(std::move(task)); };
  captions->start_textvec = [] { index::textvec::start_textvec_pass(); };
  index::captions::register_captions_pass(captions);

  auto ocr = std::make_shared<index::ocr::OcrPassEnv>();
  ocr->state = state.get();
  ocr->emit = platform::events::emit_json;
  ocr->spawn = [](std::function<void()> task) { platform::runtime::spawn_blocking(std::move(task)); };
  ocr->download_model = [state] {
    return models::download_model(state->download_cancels, index::ocr::kOcrModelId, platform::events::emit_json,
                                  start_pass_enabled_by);
  };
  index::ocr::register_ocr_pass(ocr);

  auto faces = std::make_shared<index::faces::FacesPassEnv>();
  faces->state = state.get();
  faces->emit = platform::events::emit_json;
  faces->spawn = [](std::function<void()> task) { platform::runtime::spawn_blocking(std::move(task)); };
  index::faces::register_faces_pass(faces);

  auto places = std::make_shared<index::places::PlacesPassEnv>();
  places->state = state.get();
  places->emit = platform::events::emit_json;
  places->spawn = [](std::function<void()> task) { platform::runtime::spawn_blocking(std::move(task)); };
  index::places::register_places_pass(places);
}

void start_pass_enabled_by(models::BackgroundPass pass) {
  switch (pass) {
    case models::BackgroundPass::Speech: (void)index::speech::start_speech_pass(); break;
    case models::BackgroundPass::Captions: (void)index::captions::start_captions_pass(); break;
    case models::BackgroundPass::TextRecognition: (void)index::ocr::start_ocr_pass(); break;
    case models::BackgroundPass::Faces: (void)index::faces::start_faces_pass(); break;
    case models::BackgroundPass::TextVectors: index::textvec::start_textvec_pass(); break;
    default: break;
  }
}

void start_background_passes() {
  index::analysis_passes().start_all();
  // The text-recognition model is fetched at start-up when it is missing (with it, the pass
  // was started above).
  if (!index::ocr::ocr_model_files(models::ModelLocations::system())) index::ocr::start_ocr_at_startup();
  index::textvec::start_textvec_pass();
}

}  // namespace tolvane::lib
