/*
 * Reads a model folder's config.json into a Config, finds the folder of the selected model and
 * builds the Embedder from it. load_embedder drives the whole path under the slot's mutex:
 * settings give the id, find_model_folder the folder, build_embedder the tokenizer and two
 * sessions, and the result goes into the slot. selected_embed_dim follows the same lookup but
 * stops at the config, so both agree on the folder. Failures travel as Result or Status values,
 * and load_embedder turns exceptions from the build into the same form.
 */
#include "index/model.hpp"

#include <exception>
#include <limits>
#include <optional>

#include "inference/accel.hpp"
#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "settings/settings.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tolvane::index::model {

namespace {

constexpr const char* kLogTarget = util::log_target::kIndexModel;
// The position in this list is the index read_field switches on and the order of the array form,
// so a reordering must be made in both places.
constexpr const char* kFieldNames[] = {"image_size",   "mean",      "std",
                                       "max_text_len", "pad_token_id", "embed_dim",
                                       "normalize_embeddings"};

std::string type_name(const util::json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean `" + v.dump() + "`";
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_number_integer()) return "integer `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump();
  if (v.is_array()) return "a sequence";
  return "a map";
}

Error invalid_type(const util::json& v, const char* expected) {
  return fail("invalid type: " + type_name(v) + ", expected " + expected);
}

// Separates a wrong value from a wrong type. For u32, 4294967296 and -1 give "invalid value:
// integer ...", while 1.5 gives "invalid type: floating point `1.5`, expected u32".
template <class T>
Result<T> read_unsigned(const util::json& v, const char* expected) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return fail("invalid value: integer `" + v.dump() + "`, expected " + expected);
    return static_cast<T>(n);
  }
  // Integers that fit the unsigned form were handled above, so a negative number ends here.
  if (v.is_number_integer()) return fail("invalid value: integer `" + v.dump() + "`, expected " + expected);
  return invalid_type(v, expected);
}

// Whole numbers are accepted as well as fractions; each is read as double and then narrowed to
// float.
Result<std::array<float, 3>> read_triple(const util::json& v) {
  if (!v.is_array()) return invalid_type(v, "an array of length 3");
  if (v.size() != 3) return fail("invalid length " + std::to_string(v.size()) + ", expected an array of length 3");
  std::array<float, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!v[i].is_number()) return invalid_type(v[i], "f32");
    out[i] = static_cast<float>(v[i].get<double>());
  }
  return out;
}

// Stores one value in the member that `index` selects in kFieldNames. The error does not name the
// field; parse_config adds the name for the object form.
Status read_field(Config& c, std::size_t index, const util::json& v) {
  switch (index) {
    case 0: {
      TOLVANE_TRY_ASSIGN(auto n, read_unsigned<std::uint32_t>(v, "u32"));
      c.image_size = n;
      return {};
    }
    case 1:
    case 2: {
      TOLVANE_TRY_ASSIGN(auto t, read_triple(v));
      (index == 1 ? c.mean : c.std) = t;
      return {};
    }
    case 3: {
      TOLVANE_TRY_ASSIGN(auto n, read_unsigned<std::uint64_t>(v, "u64"));
      c.max_text_len = n;
      return {};
    }
    case 4: {
      TOLVANE_TRY_ASSIGN(auto n, read_unsigned<std::uint32_t>(v, "u32"));
      c.pad_token_id = n;
      return {};
    }
    case 5: {
      TOLVANE_TRY_ASSIGN(auto n, read_unsigned<std::uint64_t>(v, "u64"));
      c.embed_dim = n;
      return {};
    }
    // Index 6, the last of the seven. Both callers stay within 0 to 6, so no other index arrives
    // here.
    default:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      c.normalize_embeddings = v.get<bool>();
      return {};
  }
}

// The error_code overload makes a failed lookup, such as a denied folder, count as absent instead
// of throwing.
bool has_file(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

Result<Config> parse_config(std::string_view text) {
  // A field given twice is refused; other keys are skipped with whatever they hold.
  static const util::JsonShape shape{std::vector<std::string>(std::begin(kFieldNames), std::end(kFieldNames)), {}, nullptr};
  TOLVANE_TRY_ASSIGN(auto parsed, util::parse_json_shaped(text, shape));
  const util::json& v = parsed;
  Config c;
  if (v.is_array()) {
    if (v.size() != 7) return fail("invalid length " + std::to_string(v.size()) + ", expected struct Config with 7 elements");
    for (std::size_t i = 0; i < 7; ++i) TOLVANE_TRY(read_field(c, i, v[i]));
    return c;
  }
  if (!v.is_object()) return invalid_type(v, "struct Config");
  // Walks the fields in list order, not in the order of the text, so with several problems the
  // earliest listed field is the one reported.
  for (std::size_t i = 0; i < 7; ++i) {
    auto it = v.find(kFieldNames[i]);
    if (it == v.end()) return fail(std::string("missing field `") + kFieldNames[i] + "`");
    Status read = read_field(c, i, *it);
    // Gives texts such as "invalid type: null, expected u32 for field `image_size`".
    if (!read) return fail(read.error() + " for field `" + kFieldNames[i] + "`");
  }
  return c;
}

ModelApp ModelApp::system() { return {platform::AppDirs::system(), inference::models::ModelLocations::system()}; }

// When `dirs` yields no app data folder, the location is left as an empty path.
ModelApp ModelApp::rooted(const fs::path& root, const fs::path& project_dir) {
  ModelApp app{platform::AppDirs::rooted(root), {}};
  app.locations.app_data = app.dirs.app_data().value_or(fs::path());
  app.locations.project_dir = project_dir;
  return app;
}

std::string model_missing_text(const std::string& model_id) {
  return "模型未下载：" + model_id + "。请在「设置」中下载模型后再试。";
}

std::optional<fs::path> find_model_folder(const inference::models::ModelLocations& where, const std::string& model_id) {
  // The id becomes a path: only catalogue ids are looked up.
  if (!inference::models::find_model(where.table, model_id)) return std::nullopt;
  // The folder the model counts as installed in, so that what loads is what Settings and the
  // status route list: a file of another size (a partial or foreign copy) is not loaded.
  if (auto dir = inference::models::installed_model_dir(where, model_id)) return *dir;
  // The fallback for development copies. The folder named after the id wins over the fixed one,
  // and only "vision.onnx" is tested, so another file missing there shows up later as a load
  // failure.
  if (!where.project_dir.empty()) {
    const fs::path models = where.project_dir / "resources" / "models";
    for (const fs::path& candidate : {models / model_id, models / "siglip"}) {
      if (has_file(candidate / "vision.onnx")) return candidate;
    }
  }
  return std::nullopt;
}

namespace {

// Steps that may throw (file reading, JSON, tokenizer, probe, runtime bindings).
Result<std::shared_ptr<const Embedder>> build_embedder(const fs::path& folder) {
  // The small files come first, so a bad config or tokenizer is reported before any session is
  // built.
  TOLVANE_TRY_ASSIGN(auto text, util::read_file(folder / "config.json"));
  TOLVANE_TRY_ASSIGN(auto config, parse_config(text));

  TOLVANE_TRY_ASSIGN(auto tokenizer, platform::tokenizer::Tokenizer::from_file(folder / "tokenizer.json"));

  // Asked once, so that both sessions and the batch size below rest on the same device.
  const inference::accel::ComputeDevice device = inference::accel::compute_device();
  const inference::accel::SessionContext context{device, folder};
  TOLVANE_TRY_ASSIGN(auto vision, inference::accel::build_session(context, "vision.onnx"));
  TOLVANE_TRY_ASSIGN(auto text_session, inference::accel::build_session({device, folder, true}, "text.onnx"));

  inference::accel::install_fast_exit();
  const std::uint64_t batch = device.is_cpu() ? 1 : 8;
  // Shared as const: users can't alter the record, and they reach the sessions through
  // LockedSession::with, which takes the lock.
  return std::shared_ptr<const Embedder>(std::make_shared<Embedder>(
      std::move(tokenizer), config, std::move(vision), std::move(text_session), batch));
}

}  // namespace

std::optional<std::uint64_t> selected_embed_dim(const ModelApp& app, EmbedderSlot& slot) {
  {
    // load_embedder keeps this mutex for a whole load, so a plain lock could wait that long. If it
    // is taken, the width comes from config.json instead. The block ends before the file reads, so
    // they run without the lock.
    std::unique_lock lock(slot.mutex(), std::try_to_lock);
    if (lock.owns_lock() && slot.value_locked()) return slot.value_locked()->config.embed_dim;
  }
  const std::string model_id = settings::load_file_settings(app.dirs).model_id;
  const std::optional<fs::path> folder = find_model_folder(app.locations, model_id);
  if (!folder) return std::nullopt;
  // Reading and parsing errors both become an empty answer here, and nothing is logged or stored
  // in the slot.
  auto text = util::read_file(*folder / "config.json");
  if (!text) return std::nullopt;
  auto config = parse_config(*text);
  if (!config) return std::nullopt;
  return config->embed_dim;
}

Result<std::shared_ptr<const Embedder>> load_embedder(const ModelApp& app, EmbedderSlot& slot) {
  std::lock_guard lock(slot.mutex());
  // Tested after the lock is taken, so a caller that waited for another's load gets that model
  // instead of building a second one.
  if (auto& cached = slot.value_locked()) return cached;

  const std::string model_id = settings::load_file_settings(app.dirs).model_id;
  auto log = util::applog::logger(kLogTarget);
  // The common exit for failures: logs the text with the model id and returns it as the error,
  // leaving the slot as it was.
  auto failed = [&](std::string text) -> Result<std::shared_ptr<const Embedder>> {
    log->error("embedder {} failed to load: {}", model_id, text);
    return fail(std::move(text));
  };

  const std::optional<fs::path> folder = find_model_folder(app.locations, model_id);
  if (!folder) {
    log->warn("embedder {} is not installed: {}", model_id, inference::models::not_installed_reason(app.locations, model_id));
    return failed(model_missing_text(model_id));
  }
  log->info("loading embedder {} from {}", model_id, folder->string());

  // Must succeed before build_embedder creates sessions, which depend on the runtime.
  if (Status runtime = inference::accel::ensure_onnx_runtime(); !runtime) return failed(runtime.error());

  // Starts as a failure only because a Result needs a value; the try block or one of the handlers
  // replaces it.
  Result<std::shared_ptr<const Embedder>> built = fail("");
  try {
    built = build_embedder(*folder);
  } catch (const std::exception& e) {
    const std::string what = e.what();
    built = fail("Failed to load the embedding model: " + (what.empty() ? std::string("unknown error") : what));
  } catch (...) {
    built = fail("Failed to load the embedding model: unknown error");
  }
  if (!built) return failed(built.error());

  log->info("embedder {} loaded", model_id);
  // Stored only after a complete build, so other callers never see a half-loaded model.
  slot.value_locked() = *built;
  return built;
}

}  // namespace tolvane::index::model
