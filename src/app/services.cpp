/*
 * Connects the media tools, the folder watcher and the background passes to the process: program
 * paths, the blocking-task runner, the event sink and the application state.
 * register_background_passes hands each pass its environment and start_background_passes then sets
 * them going, so registration comes first. start_pass_enabled_by serves models that arrive later:
 * the text-recognition download receives it as a callback, and it maps a pass to its start call.
 * The environments hold bare pointers to the state, which therefore has to outlive the passes.
 */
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
#include "util/applog.hpp"
#include "util/log_targets.hpp"

namespace tolvane::app {

// Falls back to the bare name when the lookup yields an empty argument list, where reading argv[0]
// would be out of range.
std::string helper_program(std::string_view name) {
  auto cmd = inference::models::sidecar_command(name);
  return cmd.argv.empty() ? std::string(name) : cmd.argv[0];
}

speech::transcribe::TranscribeContext transcribe_context() {
  speech::transcribe::TranscribeContext ctx;
  ctx.resource_dir = platform::executable_dir();
  // A callback rather than a path: the lookup runs when it is called, so a model installed after
  // start-up can be found without building the context again. The two program paths below are
  // resolved once, here.
  ctx.model_file = [] { return inference::models::installed_model_file(inference::models::ModelLocations::system(), "whisper-base", "ggml-base.bin"); };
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
  media::watch::WatchEnv env;
  env.dirs = platform::AppDirs::system();
  // To the page and to the back end's listeners (the library follower of a start without a
  // window).
  env.emit_to_main = platform::events::emit_json;
  env.executor = platform::runtime::shared().executor();
  media::watch::start_folder_watcher(env);
}

void register_background_passes(std::shared_ptr<settings::AppState> state) {
  auto speech = std::make_shared<speech::SpeechPassEnv>();
  speech->state = state.get();  // the state lives until the process exits
  speech->transcribe = transcribe_context();
  speech->ffprobe = helper_program("ffprobe");
  speech->emit = platform::events::emit_json;
  speech->spawn = [](std::function<void()> task) { platform::runtime::spawn_blocking(std::move(task)); };
  speech->start_textvec = [] { captions::textvec::start_textvec_pass(); };

  auto textvec = std::make_shared<captions::textvec::TextvecEnv>();
  textvec->state = state.get();
  textvec->spawn = [](std::function<void()> task) { platform::runtime::spawn_blocking(std::move(task)); };
  captions::textvec::register_textvec_pass(textvec);
  speech::register_speech_pass(speech);

  // This variable and the ones for ocr, faces and places have the same names as namespaces. That
  // compiles because name lookup before "::" ignores variables, so
  // captions::register_captions_pass still means the namespace while captions-> means the
  // environment.
  auto captions = std::make_shared<captions::CaptionsPassEnv>();
  captions->state = state.get();
  captions->program = helper_program("tolvane-caption");
  captions->emit = platform::events::emit_json;
  captions->spawn = [](std::function<void()> task) { platform::runtime::spawn_blocking(std::move(task)); };
  captions->start_textvec = [] { captions::textvec::start_textvec_pass(); };
  captions::register_captions_pass(captions);

  auto ocr = std::make_shared<ocr::OcrPassEnv>();
  ocr->state = state.get();
  ocr->emit = platform::events::emit_json;
  ocr->spawn = [](std::function<void()> task) { platform::runtime::spawn_blocking(std::move(task)); };
  // Captures the shared pointer by value, so this callback keeps the state, and the
  // download_cancels it passes on, alive by itself.
  ocr->download_model = [state] {
    return inference::models::download_model(state->download_cancels, ocr::kOcrModelId, platform::events::emit_json,
                                  start_pass_enabled_by);
  };
  ocr::register_ocr_pass(ocr);

  auto faces = std::make_shared<faces::FacesPassEnv>();
  faces->state = state.get();
  faces->emit = platform::events::emit_json;
  faces->spawn = [](std::function<void()> task) { platform::runtime::spawn_blocking(std::move(task)); };
  faces::register_faces_pass(faces);

  auto places = std::make_shared<places::PlacesPassEnv>();
  places->state = state.get();
  places->emit = platform::events::emit_json;
  places->spawn = [](std::function<void()> task) { platform::runtime::spawn_blocking(std::move(task)); };
  places::register_places_pass(places);
}

// Whether a task was started is not needed: a running pass runs once more instead.
void start_pass_enabled_by(inference::models::BackgroundPass pass) {
  switch (pass) {
    case inference::models::BackgroundPass::Speech: (void)speech::start_speech_pass(); break;
    case inference::models::BackgroundPass::Captions: (void)captions::start_captions_pass(); break;
    case inference::models::BackgroundPass::TextRecognition: (void)ocr::start_ocr_pass(); break;
    case inference::models::BackgroundPass::Faces: (void)faces::start_faces_pass(); break;
    case inference::models::BackgroundPass::TextVectors: captions::textvec::start_textvec_pass(); break;
    default: break;
  }
}

// Writes at most one line for each model in the table. Two missing models that enable the same
// pass therefore give two lines, each with its own id and reason.
void log_passes_without_models(const inference::models::ModelLocations& where) {
  using inference::models::BackgroundPass;
  struct Need {
    BackgroundPass pass;
    const char* target;
    const char* name;
    const char* what;  // what is missing without the pass
  };
  // Text recognition is left out: its model is fetched at start-up, and the fetch logs why it
  // failed.
  static constexpr Need kNeeds[] = {
      {BackgroundPass::Speech, util::log_target::kIndexSpeech, "speech", "clips cannot be found by their spoken words"},
      {BackgroundPass::Captions, util::log_target::kIndexCaptions, "captions", "frames get no captions"},
      {BackgroundPass::Faces, util::log_target::kIndexFaces, "faces", "no faces are found and grouped into people"},
      {BackgroundPass::TextVectors, util::log_target::kIndexTextvec, "text vector", "text search matches words only"},
  };
  for (const auto& spec : where.table) {
    const auto pass = inference::models::pass_enabled_by(spec.id);
    // The test of pass comes first because it may be empty, for a model that enables no pass, and
    // is dereferenced in the loop below.
    if (!pass || inference::models::model_files_installed(where, spec)) continue;
    for (const Need& n : kNeeds) {
      if (n.pass != *pass) continue;
      util::applog::logger(n.target)->info("{} pass skipped: the model \"{}\" is not installed ({}); {}",
                                           n.name, spec.id,
                                           inference::models::not_installed_reason(where, spec.id), n.what);
    }
  }
}

void start_background_passes() {
  // Once per start: the passes are started again after every indexing.
  log_passes_without_models(inference::models::ModelLocations::system());
  index::analysis_passes().start_all();
  // The text-recognition model is fetched at start-up when it is missing (with it, the pass
  // was started above).
  if (!ocr::ocr_model_files(inference::models::ModelLocations::system())) ocr::start_ocr_at_startup();
  // Started here as well as through the speech and captions callbacks, so it does not depend on
  // either of those passes reaching its callback.
  captions::textvec::start_textvec_pass();
}

}  // namespace tolvane::app
