// Folder scans over a persistent probe cache.
//
// The probe cache remembers, per media file, its size and modification time when it was
// probed together with its picture size and duration, so unchanged files are not probed
// again. It lives in one process-wide slot and in probe_cache.json in the app data folder.
//
// A scan walks a library folder, measures every media file (from the cache when unchanged,
// else with ffprobe), makes its thumbnail, reports "scan-progress" and records the folder's
// import stage.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "media/media.hpp"
#include "platform/dirs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::media::scan {

namespace fs = std::filesystem;

// ---- probe cache ------------------------------------------------------------------------

struct Entry {
  double mtime = 0;  // seconds since 1970, as file_mtime_secs gives it
  uint64_t size = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  std::optional<double> dur;
  bool operator==(const Entry&) const = default;
};

// Path text → entry.
using ProbeCache = std::unordered_map<std::string, Entry>;

// A cached entry still describes a file of this size and modification time.
bool entry_matches(const Entry& e, uint64_t size, double mtime);

// A path lies under a folder when the folder's components lead the path's ("/" and "\" both
// separate; the folder itself counts; /media2 is not under /media).
bool path_under(std::string_view path, std::string_view folder);

// The slot: not loaded, or loaded and the authority for the rest of the process.
class ProbeCacheSlot {
 public:
  class Locked {
   public:
    explicit Locked(ProbeCacheSlot& s) : lock_(s.mu_), slot_(s.cache_) {}
    std::optional<ProbeCache>& slot() { return slot_; }
    // The loaded cache (call ensure_probe_cache_loaded first).
    ProbeCache& cache() { return *slot_; }

   private:
    std::unique_lock<std::mutex> lock_;
    std::optional<ProbeCache>& slot_;
  };

 private:
  std::mutex mu_;
  std::optional<ProbeCache> cache_;
};

// The process-wide slot.
ProbeCacheSlot& process_probe_cache();

ProbeCacheSlot::Locked lock_probe_cache(ProbeCacheSlot& slot = process_probe_cache());
std::optional<fs::path> probe_cache_path(const platform::AppDirs& dirs);
// The strict reader of probe_cache.json; nothing for unreadable content.
std::optional<ProbeCache> load_probe_cache(std::string_view bytes);
// Compact JSON, {"<path>":{"mtime":…,"size":…,"w":…,"h":…,"dur":…|null},…}.
std::string write_probe_cache(const ProbeCache& cache);
void ensure_probe_cache_loaded(const platform::AppDirs& dirs, ProbeCacheSlot::Locked& locked);
// Writes through probe_cache.json.tmp and a rename; failures are ignored.
void save_probe_cache(const platform::AppDirs& dirs, const ProbeCache& cache);
// Makes the cache's entries under `folder` equal to `fresh` (unchanged entries kept as they
// are) and saves when anything changed.
void update_probe_cache_under(const platform::AppDirs& dirs, const std::string& folder, const ProbeCache& fresh,
                              ProbeCacheSlot& slot = process_probe_cache());
// The scan's checkpoint: inserts the entries and saves.
void merge_probe_entries(const platform::AppDirs& dirs, const std::vector<std::pair<std::string, Entry>>& entries,
                         ProbeCacheSlot& slot = process_probe_cache());

// ---- folder scan ------------------------------------------------------------------------

struct ScanItem {
  std::string id;
  std::string path;
  std::string name;
  std::string kind;
  std::optional<double> dur;
  uint32_t w = 0;
  uint32_t h = 0;
  std::string size;
  std::string format;
  double ratio = 0;
  std::string thumb;
};

util::ordered_json to_json(const ScanItem& item);
util::ordered_json to_json(const std::vector<ScanItem>& items);

// Named events to the interface: the event name and its payload as JSON text.
using EventSink = std::function<void(std::string_view event, std::string_view json_payload)>;

// What a scan works with. `emit` receives "scan-progress" (meant for every window) from the
// pool's threads, so it must be thread-safe; it may be empty.
struct ScanEnv {
  platform::AppDirs dirs;
  media::MediaTools tools = media::default_media_tools();
  EventSink emit;
  ProbeCacheSlot* probe_cache = &process_probe_cache();
  // How often a long scan saves its new probe results.
  std::chrono::steady_clock::duration checkpoint_interval = std::chrono::seconds(60);
};

// "5.2 GB", "734.0 MB", "512 KB".
std::string size_text(uint64_t bytes);

// One media file of the walk.
struct MediaFile {
  fs::path path;      // as the walk built it: the folder text, "/", the relative path
  std::string text;   // the path as UTF-8 (invalid sequences replaced)
  std::string kind;   // "image" or "clip"
};

// Every plain media file below `folder`, depth first in the order the file system lists
// entries, links not followed, unreadable entries skipped, excluded paths left out.
std::vector<MediaFile> walk_media_files(const std::string& folder, const std::unordered_set<std::string>& excluded);

// What is known of one media file of `size` bytes modified at `mtime`: the cached entry while it
// matches, else a fresh probe. A file that cannot be read (empty, truncated, not media) gets an
// entry with no picture size (w = h = 0), logged once when it is first found, so it is neither
// probed nor reported again until it changes. Photos have no duration.
struct MediaCheck {
  media::MediaProbe::State state = media::MediaProbe::State::Unknown;
  Entry entry;          // current size and mtime with what is known; meaningful unless Unknown
  bool probed = false;  // a probe was run: `entry` is new to the cache (unless Unknown)
};
MediaCheck check_media_file(const media::MediaTools& tools, const MediaFile& file, uint64_t size, double mtime,
                            const Entry* cached);

// Scans `folder`; the items sorted by name. Blocks until the whole scan is over.
Result<std::vector<ScanItem>> scan_folder(const ScanEnv& env, const std::string& folder);

// Sends {"done": n, "total": m} as "scan-progress".
void emit_scan_progress(const ScanEnv& env, uint64_t done, uint64_t total);

// The command body of `scan_library`: the items as JSON, or the failure text.
Result<util::ordered_json> scan_library(const ScanEnv& env, const std::string& root);

}  // namespace tolvane::media::scan
