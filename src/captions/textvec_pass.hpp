// The text-vector pass: every transcript segment and caption gets a text vector in the
// `textvec` table, keyed by the path_id of its text, so text search can score by meaning.
#pragma once

#include <memory>
#include <optional>

#include "settings/app_state.hpp"
#include "index/passes.hpp"
#include "settings/text_rows.hpp"
#include "settings/text_vectors.hpp"
#include "captions/textvec.hpp"
#include "platform/dirs.hpp"
#include "vecdb/vecdb.hpp"

namespace tolvane::captions::textvec {

inline constexpr std::size_t kChunk = 256;
inline constexpr std::size_t kGroup = 32;

platform::vecdb::Schema textvec_schema();

// The `textvec` table, or nothing when it does not exist.
Result<std::optional<platform::vecdb::Table>> open_textvec_table(platform::vecdb::Connection& conn);

// The stored vectors by key, cached in `state.text_vectors` until the pass appends. The vectors
// are read in place from the table's matrix, not copied.
Result<std::shared_ptr<const settings::TextVecMap>> load_text_vectors(const platform::AppDirs& dirs, settings::AppState& state);

struct TextvecEnv {
  platform::AppDirs dirs = platform::AppDirs::system();
  inference::models::ModelLocations locations = inference::models::ModelLocations::system();
  settings::AppState* state = nullptr;
  TextEncoderSlot* encoder_slot = &process_text_encoder_slot();
  index::Spawn spawn;
};

// One run: embeds the texts of speech and caption rows whose keys are not stored yet.
Status textvec_run(const TextvecEnv& env);

index::PassFlags& textvec_pass_flags();
// Starts the pass when the text model is installed; a running pass only runs once more.
bool start_textvec_pass(std::shared_ptr<const TextvecEnv> env, index::PassFlags& flags = captions::textvec::textvec_pass_flags());
// Keeps the environment for start_textvec_pass().
void register_textvec_pass(std::shared_ptr<const TextvecEnv> env);
bool start_textvec_pass();

// The query's text vector ("query: " + query), or nothing without the text model.
std::optional<std::vector<float>> query_text_vector(std::string_view query,
                                                    const inference::models::ModelLocations& where = inference::models::ModelLocations::system());
// The same from a loaded encoder.
std::optional<std::vector<float>> query_text_vector(std::string_view query, const TextEncoder& encoder);

}  // namespace tolvane::captions::textvec
