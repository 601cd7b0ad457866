/*
 * Brings the stored text vectors up to date with the speech and caption rows, and embeds search
 * queries for comparison with them. A pass loads the known keys, gathers the texts that lack one,
 * embeds them in groups and appends them to the table chunk by chunk, dropping the cached map
 * after each append. Passes start through shared flags, with an environment that is either handed
 * in or registered beforehand under a mutex. Queries skip the table and go straight to the
 * encoder.
 */
#include "captions/textvec_pass.hpp"

#include <chrono>
#include <mutex>
#include <unordered_set>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "captions/captions.hpp"
#include "settings/db.hpp"
#include "speech/speech.hpp"
#include "platform/sysinfo.hpp"

namespace tolvane::captions::textvec {
namespace {

namespace vecdb = platform::vecdb;

auto log() { return util::applog::logger(util::log_target::kIndexTextvec); }

std::mutex& env_mutex() {
  static std::mutex mu;
  return mu;
}
// Read or replace this pointer only while holding env_mutex(), as both users below do.
std::shared_ptr<const TextvecEnv>& registered_env() {
  static std::shared_ptr<const TextvecEnv> env;
  return env;
}

}  // namespace

// The same schema creates the table and builds each batch, so the two cannot drift apart. The
// vector column has the fixed width kTextVectorDim, the length of what encode_text_vectors
// returns.
vecdb::Schema textvec_schema() {
  return vecdb::Schema({vecdb::Field::utf8("key"), vecdb::Field::vector("vector", static_cast<std::int32_t>(kTextVectorDim))});
}

Result<std::optional<vecdb::Table>> open_textvec_table(vecdb::Connection& conn) {
  return settings::open_table_if_exists(conn, "textvec");
}

Result<std::shared_ptr<const settings::TextVecMap>> load_text_vectors(const platform::AppDirs& dirs, settings::AppState& state) {
  return state.text_vectors.get_or_fill([&]() -> Result<std::shared_ptr<const settings::TextVecMap>> {
    TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(dirs, state));
    TOLVANE_TRY_ASSIGN(auto table, open_textvec_table(*conn));
    // A missing table counts as an empty map and not as an error, so the first pass sees every
    // text as new.
    if (!table) return std::make_shared<const settings::TextVecMap>();
    TOLVANE_TRY_ASSIGN(auto rows, table->read_with_vectors({"key"}, "vector"));
    std::shared_ptr<const settings::TextVecMap> map;
    {
      // The keys view the batches' texts; the rows of a batch without a text key get none.
      const auto batches = std::move(rows.batches);
      std::vector<std::string_view> keys;
      keys.reserve(rows.size());
      for (const auto& b : batches) {
        const auto* key = settings::string_column(b, "key");
        // One key is pushed per row even when the column is absent, because the keys are matched
        // to the vectors by position; skipping a row would shift the keys after it.
        for (std::size_t i = 0; i < b.num_rows(); ++i) keys.push_back(key ? std::string_view((*key)[i]) : std::string_view());
      }
      map = std::make_shared<const settings::TextVecMap>(std::move(rows), keys);
    }
    platform::sysinfo::release_free_heap();  // the keys read out of the table
    return map;
  });
}

// `env.state` and `env.encoder_slot` are dereferenced without a check, so both must be set before
// a run.
Status textvec_run(const TextvecEnv& env) {
  settings::AppState& state = *env.state;
  TOLVANE_TRY_ASSIGN(auto stored, captions::textvec::load_text_vectors(env.dirs, state));
  TOLVANE_TRY_ASSIGN(auto speech_rows, speech::query_speech_rows(env.dirs, state));
  TOLVANE_TRY_ASSIGN(auto caption_rows, query_caption_rows(env.dirs, state));

  std::vector<std::string> keys, texts;
  std::unordered_set<std::uint64_t> seen;
  auto collect = [&](std::string_view text) {
    const std::uint64_t key = settings::path_hash(text);
    // Skips texts that are already stored and repeats within this run, so a sentence found in both
    // a transcript and a caption is embedded once.
    if (stored->contains(key) || !seen.insert(key).second) return;
    keys.push_back(settings::path_id(text));
    texts.emplace_back(text);
  };
  for (const auto& r : *speech_rows) collect(r.text());
  for (const auto& r : *caption_rows) collect(r.text());
  // Leaves before the encoder is requested, so a run with nothing new does not load the model.
  if (texts.empty()) return {};

  auto encoder = text_encoder(env.locations, *env.encoder_slot);
  if (!encoder) return {};
  const auto t0 = std::chrono::steady_clock::now();
  TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(env.dirs, state));
  TOLVANE_TRY_ASSIGN(auto table, open_textvec_table(*conn));
  if (!table) {
    TOLVANE_TRY_ASSIGN(table, conn->create_table("textvec", textvec_schema()));
  }
  // Each chunk is appended on its own, so if a later one fails, the earlier ones stay stored and
  // the next run skips them by key. With 600 texts the chunks hold 256, 256 and 88.
  for (std::size_t c = 0; c < texts.size(); c += kChunk) {
    const std::size_t n = std::min(kChunk, texts.size() - c);
    vecdb::Utf8Array key_col;
    vecdb::FixedSizeListArray vec_col(static_cast<std::int32_t>(kTextVectorDim));
    for (std::size_t g = 0; g < n; g += kGroup) {
      std::vector<std::string> passages;
      // The inner bound stops at the chunk's end: in a chunk of 88 the groups hold 32, 32 and 24
      // texts.
      for (std::size_t k = c + g; k < c + std::min(n, g + kGroup); ++k) passages.push_back("passage: " + texts[k]);
      TOLVANE_TRY_ASSIGN(auto vectors, encode_text_vectors(*encoder, passages));
      for (auto& v : vectors) vec_col.push(v);
    }
    // Keys go in by the same ascending index as the passages, so row i of both columns belongs to
    // the same text.
    for (std::size_t k = c; k < c + n; ++k) key_col.push(keys[k]);
    TOLVANE_TRY_ASSIGN(auto batch, vecdb::RecordBatch::make(textvec_schema(), {std::move(key_col), std::move(vec_col)}));
    TOLVANE_TRY(table->add(batch));
    // Makes the next load_text_vectors read the table again. The `stored` map of this run stays
    // alive through its own shared pointer.
    state.text_vectors.clear();
  }
  (void)table->optimize();  // only compacts: the rows are written
  log()->info("textvec: embedded {} texts in {:.1f}s", texts.size(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return {};
}

index::PassFlags& textvec_pass_flags() {
  static index::PassFlags flags;
  return flags;
}

bool start_textvec_pass(std::shared_ptr<const TextvecEnv> env, index::PassFlags& flags) {
  if (!env || !text_encoder_files(env->locations)) return false;
  // The task captures the shared pointer, which keeps the environment alive while the pass runs.
  // The state it points to is not owned and has to outlive the pass. Errors end in the log, as no
  // caller waits for them.
  return index::start_pass(flags, env->spawn, [env] {
    if (auto st = textvec_run(*env); !st) log()->warn("text vector pass failed: {}", st.error());
  });
}

void register_textvec_pass(std::shared_ptr<const TextvecEnv> env) {
  std::lock_guard l(env_mutex());
  registered_env() = std::move(env);
}

bool start_textvec_pass() {
  std::shared_ptr<const TextvecEnv> env;
  {
    std::lock_guard l(env_mutex());
    // Copies the pointer so that the lock is released before the pass starts. With nothing
    // registered the copy is null and the call below returns false.
    env = registered_env();
  }
  return start_textvec_pass(env);
}

std::optional<std::vector<float>> query_text_vector(std::string_view query, const inference::models::ModelLocations& where) {
  auto encoder = text_encoder(where);
  if (!encoder) return std::nullopt;
  return query_text_vector(query, *encoder);
}

std::optional<std::vector<float>> query_text_vector(std::string_view query, const TextEncoder& encoder) {
  std::vector<std::string> one{"query: " + std::string(query)};
  auto v = encode_text_vectors(encoder, one);
  // An encoding error is reported the same way as a missing model: the caller gets no vector.
  if (!v || v->empty()) return std::nullopt;
  return std::move((*v)[0]);
}

}  // namespace tolvane::captions::textvec
