/*
 * Lists the files that make up each model, finds them on disk and downloads the ones that are
 * absent. A download registers a cancel flag, waits for its turn on that model, then takes each
 * file through a size check, a digest lookup, a resumable transfer into a ".part" file, a SHA-256
 * check and a rename. A transferred file therefore gets its final name only after its digest
 * matched. Digests come from the build, or else from a list that load_runtime_digests must have
 * read earlier. The cancel registry and that list are shared between threads, each behind its own
 * mutex.
 */
#include "inference/models.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "build_config.hpp"
#include "model_digests.hpp"
#include "platform/dirs.hpp"
#include "util/files.hpp"

namespace tolvane::inference::models {
namespace {

// The digest of a catalogue file from the deployment's digest list; empty when it has none.
constexpr std::string_view digest(std::string_view model, std::string_view file) {
  for (const build::ModelDigest& d : build::kModelDigests) {
    if (d.model == model && d.file == file) return d.sha256;
  }
  return {};
}

// `model` must equal the id in kCatalogue: it selects the digest here, while the catalogue id
// forms the download URL and the run-time digest key.
constexpr ModelFileSpec entry(std::string_view model, std::string_view name, std::uint64_t size) {
  return {name, digest(model, name), size};
}

// Sizes are exact byte counts. The installed check compares for equality, so a replaced model file
// needs its new size here as well as a new digest.
constexpr ModelFileSpec kMobileclipS2[] = {
    entry("mobileclip-s2", "vision.onnx", 146541290),
    entry("mobileclip-s2", "text.onnx", 255061617),
    entry("mobileclip-s2", "tokenizer.json", 3642073),
    entry("mobileclip-s2", "config.json", 356),
};
constexpr ModelFileSpec kSiglipB16[] = {
    entry("siglip-b16", "vision.onnx", 371794403),
    entry("siglip-b16", "text.onnx", 441308817),
    entry("siglip-b16", "tokenizer.json", 2398744),
    entry("siglip-b16", "config.json", 338),
};
constexpr ModelFileSpec kMigan[] = {
    entry("migan", "migan.onnx", 28079181),
};
constexpr ModelFileSpec kChatterboxTurbo[] = {
    entry("chatterbox-turbo", "embed_tokens_q4f16.onnx", 2548),
    entry("chatterbox-turbo", "embed_tokens_q4f16.onnx_data", 33648688),
    entry("chatterbox-turbo", "language_model_q4f16.onnx", 276803),
    entry("chatterbox-turbo", "language_model_q4f16.onnx_data", 183981430),
    entry("chatterbox-turbo", "speech_encoder_q4f16.onnx", 1217655),
    entry("chatterbox-turbo", "speech_encoder_q4f16.onnx_data", 177289008),
    entry("chatterbox-turbo", "conditional_decoder_q4f16.onnx", 2394210),
    entry("chatterbox-turbo", "conditional_decoder_q4f16.onnx_data", 162996136),
    entry("chatterbox-turbo", "tokenizer.json", 3562272),
    entry("chatterbox-turbo", "config.json", 1188),
    entry("chatterbox-turbo", "generation_config.json", 55),
    entry("chatterbox-turbo", "preprocessor_config.json", 130),
    entry("chatterbox-turbo", "tokenizer_config.json", 414),
};
constexpr ModelFileSpec kChatterboxMultilingual[] = {
    entry("chatterbox-multilingual", "embed_tokens.onnx", 13286),
    entry("chatterbox-multilingual", "embed_tokens.onnx_data", 68390912),
    entry("chatterbox-multilingual", "language_model_q4f16.onnx", 229388),
    entry("chatterbox-multilingual", "language_model_q4f16.onnx_data", 304737408),
    entry("chatterbox-multilingual", "speech_encoder.onnx", 1184608),
    entry("chatterbox-multilingual", "speech_encoder.onnx_data", 591274880),
    entry("chatterbox-multilingual", "conditional_decoder.onnx", 6350448),
    entry("chatterbox-multilingual", "conditional_decoder.onnx_data", 533970816),
    entry("chatterbox-multilingual", "tokenizer.json", 71798),
    entry("chatterbox-multilingual", "Cangjie5_TC.json", 1920163),
};
constexpr ModelFileSpec kYolox[] = {
    entry("yolox", "yolox.onnx", 20219662),
};
constexpr ModelFileSpec kWhisperBase[] = {
    entry("whisper-base", "ggml-base.bin", 147951465),
};
constexpr ModelFileSpec kCaptionInternvl3[] = {
    entry("caption-internvl3-1b", "model.gguf", 675206560),
    entry("caption-internvl3-1b", "mmproj.gguf", 332567840),
};
constexpr ModelFileSpec kFacesYunetSface[] = {
    entry("faces-yunet-sface", "yunet.onnx", 232589),
    entry("faces-yunet-sface", "sface.onnx", 38696353),
};
constexpr ModelFileSpec kOcrPpocr[] = {
    entry("ocr-ppocrv6-tiny", "det.onnx", 1829618),
    entry("ocr-ppocrv6-tiny", "rec.onnx", 4489813),
};
constexpr ModelFileSpec kTextE5Small[] = {
    entry("text-e5-small", "model.onnx", 118308185),
    entry("text-e5-small", "tokenizer.json", 17082730),
};

// The order here is the order in which installed models are reported. Each entry views one of the
// arrays above, which live as long as the process.
constexpr ModelSpec kCatalogue[] = {
    {"mobileclip-s2", kMobileclipS2},
    {"siglip-b16", kSiglipB16},
    {"migan", kMigan},
    {"chatterbox-turbo", kChatterboxTurbo},
    {"chatterbox-multilingual", kChatterboxMultilingual},
    {"yolox", kYolox},
    {"whisper-base", kWhisperBase},
    {"caption-internvl3-1b", kCaptionInternvl3},
    {"faces-yunet-sface", kFacesYunetSface},
    {"ocr-ppocrv6-tiny", kOcrPpocr},
    {"text-e5-small", kTextE5Small},
};

fs::path build_time_model_dir(const ModelLocations& where, std::string_view id) {
  return where.project_dir / "resources" / "models" / id;
}

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Nothing for a file that cannot be measured, which stays distinct from 0 for an empty file.
std::optional<std::uint64_t> size_of(const fs::path& p) {
  std::error_code ec;
  const std::uintmax_t n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return n;
}

}  // namespace

std::span<const ModelSpec> catalogue() { return kCatalogue; }

// The answer points into the table's storage and is valid only as long as that is.
const ModelSpec* find_model(std::span<const ModelSpec> table, std::string_view id) {
  for (const ModelSpec& m : table) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

const ModelSpec* find_model(std::string_view id) { return find_model(catalogue(), id); }

ModelLocations ModelLocations::system() { return {platform::app_data_dir(), build::kProjectDir, catalogue()}; }

// Creates the "models" folder but not the model's own, so the returned path may not exist. Lookups
// create the parent too.
Result<fs::path> model_dir(const ModelLocations& where, std::string_view id) {
  if (where.app_data.empty()) return fail("the app data folder cannot be determined");
  const fs::path models = where.app_data / "models";
  std::error_code ec;
  fs::create_directories(models, ec);
  if (ec) return fail(ec.message());
  return models / id;
}

// Tests existence alone, file by file, so two files of one model may be found in different
// folders. Use installed_model_dir when the set must be complete and come from one place.
std::optional<fs::path> model_file(const ModelLocations& where, std::string_view id, std::string_view file) {
  if (auto dir = model_dir(where, id)) {
    fs::path p = *dir / file;
    if (present(p)) return p;
  }
  if (!where.project_dir.empty()) {
    fs::path p = build_time_model_dir(where, id) / file;
    if (present(p)) return p;
  }
  return std::nullopt;
}

// The app data folder counts only when every file has its exact size, because a download may have
// left it incomplete. The project folder is the fallback, where existence is enough.
std::optional<fs::path> installed_model_dir(const ModelLocations& where, const ModelSpec& spec) {
  if (auto dir = model_dir(where, spec.id)) {
    bool all = true;
    for (const ModelFileSpec& f : spec.files) {
      // A file that cannot be measured gives an empty optional, which never equals a size, so
      // absent and wrongly sized files fail the same test.
      if (size_of(*dir / f.name) != f.size) {
        all = false;
        break;
      }
    }
    if (all) return *dir;
  }
  if (where.project_dir.empty()) return std::nullopt;
  fs::path fallback = build_time_model_dir(where, spec.id);
  for (const ModelFileSpec& f : spec.files) {
    if (!present(fallback / f.name)) return std::nullopt;
  }
  return fallback;
}

std::optional<fs::path> installed_model_dir(const ModelLocations& where, std::string_view id) {
  const ModelSpec* spec = find_model(where.table, id);
  if (!spec) return std::nullopt;
  return installed_model_dir(where, *spec);
}

// Requires the whole model although one file is asked for. `file` itself is only appended, not
// looked up in the catalogue.
std::optional<fs::path> installed_model_file(const ModelLocations& where, std::string_view id,
                                             std::string_view file) {
  auto dir = installed_model_dir(where, id);
  if (!dir) return std::nullopt;
  return *dir / file;
}

// Looks at the app data folder only and stops at the first file that fails, in catalogue order. A
// config.json of 355 bytes for mobileclip-s2 gives "has 355 bytes, not the model's 356".
std::string not_installed_reason(const ModelLocations& where, std::string_view id) {
  const ModelSpec* spec = find_model(where.table, id);
  if (!spec) return std::string(id) + " is not in the model catalogue";
  auto dir = model_dir(where, id);
  if (!dir) return dir.error();
  for (const ModelFileSpec& f : spec->files) {
    const auto size = size_of(*dir / f.name);
    if (!size) return (*dir / f.name).string() + " is missing";
    if (*size != f.size) {
      return (*dir / f.name).string() + " has " + std::to_string(*size) + " bytes, not the model's " +
             std::to_string(f.size);
    }
  }
  return "installed";
}

bool model_files_installed(const ModelLocations& where, const ModelSpec& spec) {
  return installed_model_dir(where, spec).has_value();
}

bool model_files_installed(const ModelLocations& where, std::string_view id) {
  return installed_model_dir(where, id).has_value();
}

std::vector<std::string> installed_model_ids(const ModelLocations& where) {
  std::vector<std::string> ids;
  for (const ModelSpec& m : where.table) {
    if (model_files_installed(where, m)) ids.emplace_back(m.id);
  }
  return ids;
}

util::json installed_models(const ModelLocations& where) { return util::json(installed_model_ids(where)); }

// Tries the program beside the executable, then the project's copy with the host triple in its
// name. An empty folder path skips its step.
platform::ProcessOptions sidecar_command(std::string_view name, const fs::path& executable_dir,
                                         const fs::path& project_dir) {
  platform::ProcessOptions cmd;
  if (!executable_dir.empty()) {
    fs::path beside = executable_dir / name;
    if (present(beside)) {
      cmd.argv = {beside.string()};
      return cmd;
    }
  }
  if (!project_dir.empty()) {
    fs::path dev = project_dir / "binaries" / (std::string(name) + "-" + kHostTriple);
    if (present(dev)) {
      cmd.argv = {dev.string()};
      return cmd;
    }
  }
  // The bare name is the last resort and is not checked, so a missing program shows up only when
  // it is started.
  cmd.argv = {std::string(name)};
  return cmd;
}

platform::ProcessOptions sidecar_command(std::string_view name) {
  return sidecar_command(name, platform::executable_dir(), build::kProjectDir);
}

// --- Digest lists --------------------------------------------------------------------------------

namespace {

// Accepts both letter cases; parse_digest_list lower-cases the digest afterwards, because the
// later comparison with sha256_file's output is exact.
bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The run-time list of this process and what reading it said.
struct RuntimeDigests {
  // Guards the three fields together, so a failure text never mixes one list's path with another's
  // error.
  std::mutex mu;
  DigestList list;
  std::string path;
  std::string error;
};

RuntimeDigests& runtime_digests() {
  static RuntimeDigests r;
  return r;
}

}  // namespace

// Reads lines in the form sha256sum writes. A digest followed by "  *./migan/migan.onnx" is stored
// under "migan/migan.onnx". One bad line fails the whole list, so a typing error cannot quietly
// leave a file without its digest.
Result<DigestList> parse_digest_list(std::string_view text) {
  DigestList list;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed takes the rest of the text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Counted before blank lines are skipped, so error texts give the line number an editor shows.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    auto bad = [&] { return fail("line " + std::to_string(line_no) + " is not \"<SHA-256>  <model id>/<file name>\""); };
    const std::size_t gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos || !is_hex_digest(line.substr(0, gap))) return bad();
    std::string digest(line.substr(0, gap));
    for (char& c : digest) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    std::string_view path = line.substr(gap);
    // With nothing but blanks left the search answers npos; the minimum turns that into removing
    // everything, and the slash test then rejects the line.
    path.remove_prefix(std::min(path.find_first_not_of(" \t"), path.size()));
    // sha256sum puts "*" before names it read in binary mode.
    if (path.starts_with('*')) path.remove_prefix(1);
    if (path.starts_with("./")) path.remove_prefix(2);
    while (!path.empty() && (path.back() == ' ' || path.back() == '\t')) path.remove_suffix(1);
    const std::size_t slash = path.find('/');
    // Exactly one slash with text on both sides: "/x", "x/" and "a/b/c" are refused.
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == path.size() ||
        path.find('/', slash + 1) != std::string_view::npos) {
      return bad();
    }
    auto [it, fresh] = list.emplace(std::string(path), digest);
    // Repeating a line with the same digest is harmless; two different digests leave no way to
    // tell which is right.
    if (!fresh && it->second != digest) {
      return fail("line " + std::to_string(line_no) + " gives " + std::string(path) + " a second, different digest");
    }
  }
  return list;
}

Result<DigestList> read_digest_list(const fs::path& path) {
  TOLVANE_TRY_ASSIGN(auto text, util::read_file(path));
  return parse_digest_list(text);
}

// Reads the file before taking the lock, then replaces list, path and error together. A failed
// read leaves an empty list and keeps the error for missing_digest_reason. An unset or empty
// variable clears the list and succeeds.
Status load_runtime_digests() {
  const char* value = std::getenv(kDigestsVariable);
  RuntimeDigests& r = runtime_digests();
  DigestList list;
  std::string error;
  const std::string path = value ? value : "";
  if (!path.empty()) {
    auto read = read_digest_list(path);
    if (read) {
      list = std::move(*read);
    } else {
      error = read.error();
    }
  }
  std::lock_guard lock(r.mu);
  r.list = std::move(list);
  r.path = path;
  r.error = error;
  if (!error.empty()) return fail("the digest list " + path + " (" + kDigestsVariable + ") cannot be used: " + error);
  return {};
}

// The build's digest goes before the run-time list, so the list can fill gaps but not replace a
// built-in value. The key has the same "model/file" form that parse_digest_list stores.
std::string expected_digest(std::string_view id, const ModelFileSpec& file) {
  if (!file.sha256.empty()) return std::string(file.sha256);
  RuntimeDigests& r = runtime_digests();
  std::lock_guard lock(r.mu);
  std::string key(id);
  key += '/';
  key += file.name;
  auto it = r.list.find(key);
  return it == r.list.end() ? std::string() : it->second;
}

namespace {

// Why a file has no digest, for the failure text: the run-time list's trouble when it has one.
std::string missing_digest_reason() {
  // Locks the list itself, so it must not be called with that mutex held.
  RuntimeDigests& r = runtime_digests();
  std::lock_guard lock(r.mu);
  if (r.path.empty()) return "this build has no SHA-256 digest for this file and " + std::string(kDigestsVariable) + " names no digest list";
  if (!r.error.empty()) return "this build has no SHA-256 digest for this file and the digest list " + r.path + " cannot be used (" + r.error + ")";
  return "this build has no SHA-256 digest for this file and the digest list " + r.path + " has no line for it";
}

}  // namespace

// --- DownloadCancels -----------------------------------------------------------------------------

DownloadCancels::Flag DownloadCancels::add(const std::string& id) {
  // Shared by the registry and the download, which polls it without the lock. One id can hold
  // several flags, since a second download of the same model registers while it waits.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  flags_[id].push_back(flag);
  return flag;
}

void DownloadCancels::remove(const std::string& id, const Flag& flag) {
  std::lock_guard lock(mu_);
  auto it = flags_.find(id);
  if (it == flags_.end()) return;
  // Compares pointers, so only this download's flag goes.
  std::erase(it->second, flag);
  // Dropping the empty entry is what makes `contains` and `cancel` answer false once no download
  // is left.
  if (it->second.empty()) flags_.erase(it);
}

bool DownloadCancels::cancel(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    auto it = flags_.find(id);
    if (it == flags_.end()) return false;
    // Reaches running and waiting downloads alike. Setting the flags under the mutex matters: a
    // waiter tests its condition under the same mutex, so it cannot miss the change and sleep on.
    for (const Flag& f : it->second) f->store(true);
  }
  cv_.notify_all();
  return true;
}

bool DownloadCancels::contains(const std::string& id) const {
  std::lock_guard lock(mu_);
  return flags_.contains(id);
}

// True gives the caller the turn, which it must give back with `release`. After false there is
// nothing to release.
bool DownloadCancels::acquire(const std::string& id, const Flag& flag) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return flag->load() || !busy_.contains(id); });
  // Cancelling wins even when the model became free at the same moment.
  if (flag->load()) return false;
  busy_.insert(id);
  return true;
}

void DownloadCancels::release(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    busy_.erase(id);
  }
  // Waiters for different models share one condition variable, so waking a single one might pick a
  // waiter for another model and leave the right one asleep.
  cv_.notify_all();
}

// --- Downloads -------------------------------------------------------------------------------

std::optional<BackgroundPass> pass_enabled_by(std::string_view id) {
  if (id == "whisper-base") return BackgroundPass::Speech;
  if (id == "caption-internvl3-1b") return BackgroundPass::Captions;
  if (id == "ocr-ppocrv6-tiny") return BackgroundPass::TextRecognition;
  if (id == "faces-yunet-sface") return BackgroundPass::Faces;
  if (id == "text-e5-small") return BackgroundPass::TextVectors;
  return std::nullopt;
}

std::string model_download_payload(std::string_view id, std::string_view file, std::uint64_t downloaded,
                                   std::uint64_t total, std::string_view stage) {
  util::ordered_json p;
  p["id"] = id;
  p["file"] = file;
  p["downloaded"] = downloaded;
  p["total"] = total;
  p["stage"] = stage;
  return util::dump_compact(p);
}

void emit_model_download(const EventSink& emit, std::string_view id, std::string_view file,
                         std::uint64_t downloaded, std::uint64_t total, std::string_view stage) {
  // An empty sink is allowed and drops the event.
  if (emit) emit(kModelDownloadEvent, model_download_payload(id, file, downloaded, total, stage));
}

// Hashes in blocks of 8192 bytes, so memory use does not grow with files of several hundred
// megabytes. The answer is 64 lower-case hex digits.
Result<std::string> sha256_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(util::errno_text(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return fail("SHA-256 is not available");
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because `close` may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(util::errno_text(err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* const kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0x3f gives "3", then "f".
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

namespace {

// Runs `f` once: at `run`, or when it goes out of scope.
template <class F>
class ScopeExit {
 public:
  // Used for clean-up that must happen on every return but sometimes earlier, at a chosen point.
  // Copying is deleted because a copy would run the action again.
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { run(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  void run() {
    if (!done_) {
      // Set before the call, so the destructor does not repeat an action already started.
      done_ = true;
      f_();
    }
  }

 private:
  F f_;
  bool done_ = false;
};

// An open ".part" file, closed when it goes out of scope.
class PartFile {
 public:
  ~PartFile() { close(); }
  // With `append` new bytes go behind those already there; otherwise the file is emptied at once,
  // so open it only when its old content is no longer wanted.
  Status open(const fs::path& path, bool append) {
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd_ < 0) return fail(util::errno_text(errno));
    return {};
  }
  bool is_open() const { return fd_ >= 0; }
  Status write(std::string_view data) {
    // One write may take fewer bytes than offered; the loop sends the rest.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(util::errno_text(errno));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Flushes to disk and closes; the file is renamed into place only after this.
  Status finish() {
    // Succeeds without an open file.
    if (fd_ < 0) return {};
    const bool synced = ::fsync(fd_) == 0;
    // Taken before `close`, which may change errno.
    const int err = errno;
    close();
    if (!synced) return fail(util::errno_text(err));
    return {};
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes closing twice harmless, as happens when the destructor follows `finish`.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// One run over a model's files. Its members are references to models_download's arguments and
// locals, so it must not outlive that call. `downloaded` counts completed files only; the bytes of
// the current file are added when an event is sent.
struct Download {
  const DownloadOptions& options;
  const ModelSpec& spec;
  const fs::path& dir;
  const std::string& base;
  const DownloadCancels::Flag& flag;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;

  void emit(std::string_view file, std::uint64_t done, std::string_view stage) const {
    emit_model_download(options.emit, spec.id, file, done, total, stage);
  }

  static std::string corrupt_text(std::string_view name) { return std::string(name) + " 校验失败（文件损坏，请重试）"; }

  // Verifies a finished ".part" file and moves it into place; a mismatch deletes it.
  Status verify_and_install(const ModelFileSpec& f, const std::string& sha, const fs::path& part,
                            const fs::path& final_path) {
    // Adds the file's full size because `downloaded` grows only after the rename.
    emit(f.name, downloaded + f.size, "verifying");
    TOLVANE_TRY_ASSIGN(auto digest, sha256_file(part));
    // Removing a bad file makes the next attempt start from nothing instead of resuming on wrong
    // bytes.
    if (digest != sha) {
      std::error_code ec;
      fs::remove(part, ec);
      return fail(ErrorCode::corrupt_download, corrupt_text(f.name));
    }
    std::error_code ec;
    // Both names are in one folder, so the rename replaces any old file in a single step and
    // readers never see half a file.
    fs::rename(part, final_path, ec);
    if (ec) return fail(ec.message());
    downloaded += f.size;
    return {};
  }

  // Brings one file to its final name. The cheap checks come first, so a complete model succeeds
  // with neither a digest nor a host, and a file without a digest causes no request.
  Status file(const ModelFileSpec& f) {
    if (flag->load()) return fail(kCancelled);
    const fs::path final_path = dir / f.name;
    const fs::path part = dir / (std::string(f.name) + ".part");
    // Compares the size alone and does not hash again. The event still goes out so that progress
    // includes files already present.
    if (size_of(final_path) == f.size) {
      downloaded += f.size;
      emit(f.name, downloaded, "downloading");
      return {};
    }
    const std::string sha = expected_digest(spec.id, f);
    if (sha.empty()) {
      return fail(std::string(f.name) + ": " + missing_digest_reason() +
                  ", so it cannot be verified and is not downloaded. Give the model host's digest list at start "
                  "(" + kDigestsVariable + "=<file>, beside TOLVANE_MODELS_URL) or when building (cmake "
                  "-DTOLVANE_MODELS_DIGESTS=<file>), or copy the model's files into " + dir.string() +
                  " yourself; the README's Models section explains both.");
    }
    if (base.empty()) {
      return fail("model downloads are not configured: this build has no model host. Set TOLVANE_MODELS_URL (cmake "
                  "-DTOLVANE_MODELS_URL=<url>, or in the environment) to a host that serves <model id>/<file name>; "
                  "the README's Models section explains how.");
    }

    // The ".part" file's length is the resume point. For yunet.onnx (232589 bytes) a part of
    // 100000 resumes at byte 100000, while one of 300000 starts again at 0.
    std::uint64_t offset = size_of(part).value_or(0);
    if (offset > f.size) offset = 0;  // cannot be the start of the right file: start again
    if (offset == f.size) {
      // Fully received by an earlier attempt that did not get to verify it. A bad copy is
      // downloaded again instead of asking the server for bytes past its end.
      Status installed = verify_and_install(f, sha, part, final_path);
      // Only a digest mismatch leads to a new download; other failures, such as a failed rename,
      // are the answer and leave the received bytes in place.
      if (installed || installed.error_code() != ErrorCode::corrupt_download) return installed;
      offset = 0;
    }

    // A server that cannot serve the range (its copy is shorter than the ".part" file) gets one
    // request for the whole file, so the download cannot be stuck on that answer.
    for (int attempt = 0;; ++attempt) {
      // Opened in `on_status` after a success status, so an error answer does not empty a ".part"
      // file worth resuming.
      PartFile out;
      bool too_long = false;
      bool range_refused = false;
      source::FetchHandlers handlers;
      handlers.cancelled = [this] { return flag->load(); };
      handlers.cancelled_text = kCancelled;
      handlers.on_status = [&](long status) -> Status {
        // Only noted here: the check below fails the transfer, and the loop then decides to retry.
        // Requiring attempt 0 limits this to one retry.
        if (status == 416 && offset > 0 && attempt == 0) range_refused = true;
        if (status < 200 || status > 299) {
          return fail("下载失败 " + std::string(f.name) + " (" + source::status_text(status) + ")");
        }
        // A 200 to a range request means the server sends the file from its beginning. Appending
        // that would corrupt the part, so the offset returns to 0 and the file is emptied.
        const bool resume = status == 206 && offset > 0;
        if (!resume) offset = 0;
        return out.open(part, resume);
      };
      handlers.on_chunk = [&](std::string_view chunk) -> Status {
        // Tested before writing, so the ".part" file does not grow past the expected size.
        if (offset + chunk.size() > f.size) {
          // More bytes than the file has: it cannot verify, so stop rather than fill the disk.
          too_long = true;
          return fail(ErrorCode::corrupt_download, corrupt_text(f.name));
        }
        TOLVANE_TRY(out.write(chunk));
        offset += chunk.size();
        emit(f.name, downloaded + offset, "downloading");
        return {};
      };
      Status fetched = source::fetch(source::file_url(base, spec.id, f.name), offset, options.timeouts, handlers);
      if (fetched) {
        // A body that ended early can still get here; its digest will not match.
        TOLVANE_TRY(out.finish());
        break;
      }
      out.close();
      // Other failures, including cancelling and a lost connection, keep the ".part" file for the
      // next call to resume.
      if (too_long || range_refused) {
        std::error_code ec;
        fs::remove(part, ec);
      }
      if (!range_refused) return fetched;
      // The second request then carries no range.
      offset = 0;
    }
    return verify_and_install(f, sha, part, final_path);
  }
};

}  // namespace

Status models_download(const DownloadOptions& options, DownloadCancels& cancels, const std::string& id) {
  TOLVANE_TRY_ASSIGN(auto dir, model_dir(options.locations, id));

  // Registered before the base URL is determined, which may take network time, so a cancel during
  // that time is noticed at `acquire`.
  const DownloadCancels::Flag flag = cancels.add(id);
  ScopeExit unregister{[&] { cancels.remove(id, flag); }};

  const std::string base = options.base_url ? options.base_url() : source::base_url();
  const ModelSpec* spec = find_model(options.table, id);
  // Leaves before any folder is created under an unknown id.
  if (!spec) return fail("未知模型: " + id);

  // Two downloads of one model never write the same ".part" file: the second waits.
  if (!cancels.acquire(id, flag)) return fail(kCancelled);
  // Declared after `unregister` and so destroyed before it: on an early return the turn is given
  // back first, then the flag goes.
  ScopeExit release{[&] { cancels.release(id); }};

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());

  Download download{options, *spec, dir, base, flag};
  // Includes files already on disk, which add their size as they are skipped. For
  // faces-yunet-sface it is 232589 + 38696353 = 38928942.
  for (const ModelFileSpec& f : spec->files) download.total += f.size;
  Status result;
  for (const ModelFileSpec& f : spec->files) {
    result = download.file(f);
    // Files finished before the failure stay installed, and the next call skips them by size.
    if (!result) break;
  }
  if (result) download.emit("", download.total, "done");

  // Given back before the callback, so a pass that starts at once does not find this model still
  // registered as downloading. The guards then do nothing at scope end.
  release.run();
  unregister.run();
  // Also reached when every file was already there, so a repeated download starts the pass again.
  if (result && options.start_pass) {
    if (auto pass = pass_enabled_by(id)) options.start_pass(*pass);
  }
  return result;
}

Status download_model(DownloadCancels& cancels, const std::string& id, EventSink emit,
                      std::function<void(BackgroundPass)> start_pass) {
  return download_model(cancels, id, ModelLocations::system(), std::move(emit), std::move(start_pass));
}

// `where` supplies both the folders and the catalogue table; the options not set here keep their
// defaults.
Status download_model(DownloadCancels& cancels, const std::string& id, const ModelLocations& where,
                      EventSink emit, std::function<void(BackgroundPass)> start_pass) {
  DownloadOptions options;
  options.locations = where;
  options.table = where.table;
  options.emit = std::move(emit);
  options.start_pass = std::move(start_pass);
  return models_download(options, cancels, id);
}

// Ignores the answer, so cancelling a model that is not downloading does nothing.
void cancel_download(DownloadCancels& cancels, const std::string& id) { cancels.cancel(id); }

}  // namespace tolvane::inference::models
