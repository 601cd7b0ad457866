// The background services of the running application: helper-program lookups, the analysis
// passes with their environments, and their start at set-up.
#pragma once

#include <memory>

#include "settings/app_state.hpp"
#include "speech/speech.hpp"
#include "inference/models.hpp"
#include "speech/transcribe.hpp"

namespace tolvane::app {

// The helper program `name` as sidecar_command resolves it.
std::string helper_program(std::string_view name);

// Transcription of single files and of the speech pass.
speech::transcribe::TranscribeContext transcribe_context();

// Resolves the helper programs for media probing (ffprobe, ffmpeg) once.
void install_media_tools();

// Starts the folder watcher over the library folders ("source-changed" to the window and the
// back end's listeners).
void start_folder_watcher();

// Registers the analysis passes with their environments (once).
void register_background_passes(std::shared_ptr<settings::AppState> state);

// One log line for each analysis pass that cannot run because its model is not installed in
// `where`, naming the model and the first file missing.
void log_passes_without_models(const inference::models::ModelLocations& where);

// The setup step's last part: logs the passes that lack their models, starts the analysis
// passes.
void start_background_passes();

// Starts the pass that a downloaded model enables (after a successful model download).
void start_pass_enabled_by(inference::models::BackgroundPass pass);

}  // namespace tolvane::app
