// The model catalogue (every downloadable model with its files, sizes and digests), the model
// folders, the helper-program lookup, and model downloads with resume, verification, progress
// events and cancellation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "inference/model_source.hpp"
#include "platform/process.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::inference::models {

namespace fs = std::filesystem;

// One file of a model.
struct ModelFileSpec {
  std::string_view name;    // inside the model folder, no sub-folders
  std::string_view sha256;  // 64 lower-case hex digits; empty when this build has none
  std::uint64_t size;       // exact size in bytes
};

// One catalogue entry; `id` also names the model's folder.
struct ModelSpec {
  std::string_view id;
  std::span<const ModelFileSpec> files;
};

// The built-in catalogue, in its fixed order (11 models).
std::span<const ModelSpec> catalogue();

// Exact, case-sensitive look-up of an id.
const ModelSpec* find_model(std::string_view id);
const ModelSpec* find_model(std::span<const ModelSpec> table, std::string_view id);

// Where model files are kept: "models" in the app data folder, and the read-only fallback
// "resources/models" in the build-time project folder (empty: none).
struct ModelLocations {
  fs::path app_data;
  fs::path project_dir;
  // The catalogue these folders are read against; tests give one with their own files.
  std::span<const ModelSpec> table = catalogue();
  static ModelLocations system();
};

// The app data folder + "models" (created when missing) + the id; the id folder itself is not
// created and the id is not checked against the catalogue.
Result<fs::path> model_dir(const ModelLocations& where, std::string_view id);

// The file in the model folder when it exists, else in the build-time folder when it exists.
std::optional<fs::path> model_file(const ModelLocations& where, std::string_view id, std::string_view file);

// Every catalogue file present in the model folder with its catalogue size, or failing that,
// every file present in the build-time folder (sizes not compared there). Never fails.
bool model_files_installed(const ModelLocations& where, const ModelSpec& spec);
bool model_files_installed(const ModelLocations& where, std::string_view id);

// The folder the installed model is read from, by the same rule: the model folder when every
// file is there with its catalogue size, else the build-time folder when every file is there;
// none when the model is not installed. Loaders take a model's files from here only, so what
// loads is what `installed_models` lists.
std::optional<fs::path> installed_model_dir(const ModelLocations& where, const ModelSpec& spec);
std::optional<fs::path> installed_model_dir(const ModelLocations& where, std::string_view id);
// One file of an installed model; none when the model is not installed.
std::optional<fs::path> installed_model_file(const ModelLocations& where, std::string_view id,
                                             std::string_view file);
// Why a model is not installed, for logs: the first file missing or of another size.
std::string not_installed_reason(const ModelLocations& where, std::string_view id);

// The ids of the installed catalogue models, in catalogue order.
std::vector<std::string> installed_model_ids(const ModelLocations& where);

// Command `installed_models`: those ids as a JSON array.
util::json installed_models(const ModelLocations& where = ModelLocations::system());

// The platform suffix of development copies of helper programs in the build-time "binaries"
// folder.
inline constexpr const char* kHostTriple = "x86_64-unknown-linux-gnu";

// A process command for a helper program (ffmpeg, ffprobe, whisper-cli, tolvane-caption):
// beside the executable when there, else the build-time "binaries" copy (name + "-" +
// kHostTriple), else the bare name for the search path. Arguments and streams are the caller's.
platform::ProcessOptions sidecar_command(std::string_view name);
platform::ProcessOptions sidecar_command(std::string_view name, const fs::path& executable_dir,
                                         const fs::path& project_dir);

// --- Digest lists ------------------------------------------------------------------------------

// The expected digests of the model host's files, keyed "<model id>/<file name>", as read from a
// list in the format `sha256sum` writes ("<64 hex digits>  <model id>/<file name>" per line; a
// "*" before the path, a leading "./" and blank lines are accepted).
using DigestList = std::map<std::string, std::string, std::less<>>;
Result<DigestList> parse_digest_list(std::string_view text);
Result<DigestList> read_digest_list(const fs::path& path);

// The environment variable naming a digest list that is read at start, beside TOLVANE_MODELS_URL.
inline constexpr const char* kDigestsVariable = "TOLVANE_MODELS_DIGESTS";

// Reads the list that TOLVANE_MODELS_DIGESTS names (nothing when it is unset or empty) and keeps
// it for the downloads of this process, replacing what an earlier call kept. The answer is the
// list's failure, which downloads also report.
Status load_runtime_digests();

// The digest a download checks a file against: the one built into the catalogue when it has
// one, else the run-time list's; empty when neither names the file.
std::string expected_digest(std::string_view id, const ModelFileSpec& file);

// --- Downloads ---------------------------------------------------------------------------------

// Receives named events with their JSON payload; the shell sends them to every window.
using EventSink = std::function<void(std::string_view event, const std::string& payload)>;

inline constexpr const char* kModelDownloadEvent = "model-download";
// The failure text of a cancelled download.
inline constexpr const char* kCancelled = "__cancelled__";

// The running model downloads: one cancel flag per download, and which model folders are busy.
// Thread-safe; the application keeps one (in its shared state).
class DownloadCancels {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;

  // A fresh (unset) flag registered under `id`.
  Flag add(const std::string& id);
  // Removes that flag; other downloads of the id keep theirs.
  void remove(const std::string& id, const Flag& flag);
  // Sets every flag registered under `id`; false when there is none.
  bool cancel(const std::string& id);
  bool contains(const std::string& id) const;

  // Exclusive use of a model's folder: waits while another download of `id` holds it. False
  // (without holding it) when `flag` is set first.
  bool acquire(const std::string& id, const Flag& flag);
  void release(const std::string& id);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::vector<Flag>> flags_;
  std::unordered_set<std::string> busy_;
};

// The background pass that a downloaded model enables.
enum class BackgroundPass { Speech, Captions, TextRecognition, Faces, TextVectors };
std::optional<BackgroundPass> pass_enabled_by(std::string_view id);

struct DownloadOptions {
  ModelLocations locations = ModelLocations::system();
  std::span<const ModelSpec> table = catalogue();
  // The host's base URL; by default `source::base_url` (TOLVANE_MODELS_URL, else the probe).
  std::function<std::string()> base_url;
  source::HttpTimeouts timeouts;
  EventSink emit;
  // Starts a background pass after a successful download; may be empty.
  std::function<void(BackgroundPass)> start_pass;
};

// Downloads every file of model `id` that is not present with its catalogue size, one after
// another, each through "<name>.part" (resumed with a byte range when it exists) and renamed
// only after its SHA-256 matched. Reports "model-download" events; answers the failure text,
// "__cancelled__" when cancelled. A second download of the same id waits for the first.
Status models_download(const DownloadOptions& options, DownloadCancels& cancels, const std::string& id);

// Command `download_model`: `models_download` with the application's folders and hosts.
Status download_model(DownloadCancels& cancels, const std::string& id, EventSink emit,
                      std::function<void(BackgroundPass)> start_pass);
// The same with the given folders and the catalogue they are read against.
Status download_model(DownloadCancels& cancels, const std::string& id, const ModelLocations& where,
                      EventSink emit, std::function<void(BackgroundPass)> start_pass);

// Command `cancel_download`: cancels the downloads of `id`; nothing for an id that has none.
void cancel_download(DownloadCancels& cancels, const std::string& id);

// The "model-download" payload: {id, file, downloaded, total, stage} in this order, compact.
std::string model_download_payload(std::string_view id, std::string_view file, std::uint64_t downloaded,
                                   std::uint64_t total, std::string_view stage);
void emit_model_download(const EventSink& emit, std::string_view id, std::string_view file,
                         std::uint64_t downloaded, std::uint64_t total, std::string_view stage);

// SHA-256 of a file as 64 lower-case hex digits, read in 8 KiB blocks.
Result<std::string> sha256_file(const fs::path& path);

}  // namespace tolvane::inference::models
