/*
 * Turns a folder into a sorted list of media items for the library, probing only files whose
 * cached result no longer matches their size and modification time. scan_folder walks the tree,
 * copies the relevant cache entries into a snapshot, then runs scan_one for the files on a TBB
 * pool. Workers share a ScanState: the snapshot is read without a lock, while new results collect
 * behind mutexes and are merged into the process-wide cache at intervals. Once the pool has
 * finished, the cache is reconciled with what the scan found and written as JSON. The cache must
 * be locked and loaded before it is used.
 */
#include "media/scan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "settings/db.hpp"
#include "settings/sources.hpp"
#include "util/files.hpp"

namespace tolvane::media::scan {
namespace {

constexpr const char* kLogTarget = util::log_target::kScan;
constexpr uint32_t kThumbHeight = 320;

// Path components: "/" and "\" separate, empty ones (doubled or trailing separators) are
// dropped, and a leading separator is a root component of its own.
std::vector<std::string_view> components(std::string_view p) {
  // For example "/a//b/" gives "/", "a", "b", and "a/b" gives "a", "b", so absolute and relative
  // paths never compare equal. The views point into `p`, which must outlive the result.
  std::vector<std::string_view> out;
  if (!p.empty() && (p.front() == '/' || p.front() == '\\')) out.push_back(p.substr(0, 1) == "/" ? "/" : "\\");
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    if (end > start) out.push_back(p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// JSON text of a 64-bit float: shortest round trip, ".0" kept on whole values, null when not
// finite.
void append_f64(std::string& out, double v) { out += util::dump_compact(util::json(v)); }

// Depth-first walk: a folder's entries in the order the file system lists them, each
// subfolder's contents right after it.
void walk(const fs::path& dir, const std::unordered_set<std::string>& excluded, std::vector<MediaFile>& out) {
  // A folder that cannot be opened adds nothing and does not stop the walk. Each level keeps its
  // handle open while its subfolders are walked, so nesting depth costs file descriptors.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    fs::path child = dir / e->d_name;
    unsigned char type = e->d_type;
    // Some file systems do not report a type in the directory entry. lstat is used so that a
    // symbolic link stays a link; anything but a folder or regular file becomes DT_LNK, which
    // neither branch below takes. Links are therefore not followed, and a link cycle cannot trap
    // the recursion.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      walk(child, excluded, out);
    } else if (type == DT_REG) {
      auto kind = media::media_kind(child);
      if (!kind) continue;
      // The exclusion test uses the UTF-8 text of the path, the same text that keys the probe
      // cache, while `child` keeps the native bytes needed to open the file.
      std::string text = media::lossy_utf8(child.native());
      if (excluded.contains(text)) continue;
      out.push_back(MediaFile{std::move(child), std::move(text), std::move(*kind)});
    }
  }
  ::closedir(d);
}

// The file name without its last extension: "trip.day1.mp4" gives "trip.day1". A name without a
// dot, one with only a leading dot, or a stem that is not valid UTF-8 gets the placeholder.
std::string display_name(const fs::path& path) {
  const std::string file = path.filename().string();
  const auto dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0) return "未命名";
  std::string stem = file.substr(0, dot);
  if (!media::is_valid_utf8(stem)) return "未命名";
  return stem;
}

// The extension without its dot, in capitals: ".mp4" gives "MP4". Only ASCII letters are changed,
// so multi-byte characters stay intact.
std::string format_text(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (auto& c : ext)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return media::lossy_utf8(ext);
}

// Shared by the pool threads of one scan.
struct ScanState {
  const ScanEnv* env = nullptr;
  const ProbeCache* snapshot = nullptr;
  fs::path thumbs;
  uint64_t total = 0;
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> probed{0};
  // Guards `fresh`, the entry of each file that got a verdict in this scan, whether probed or
  // taken from the cache.
  std::mutex fresh_mu;
  ProbeCache fresh;
  // Guards both `pending`, the probed entries not yet merged, and `last_merge`.
  std::mutex pending_mu;
  std::vector<std::pair<std::string, Entry>> pending;
  std::chrono::steady_clock::time_point last_merge;
};

// fetch_add gives each caller its own number, so of 20 finished files only numbers 8, 16 and 20
// report. Reports come from pool threads and may overlap or arrive out of order. Files without an
// item raise `done` elsewhere without reporting, so the closing report is left to scan_folder.
void finish_one(ScanState& st) {
  const uint64_t n = st.done.fetch_add(1) + 1;
  if (n % 8 == 0 || n == st.total) emit_scan_progress(*st.env, n, st.total);
}

std::optional<ScanItem> scan_one(ScanState& st, const MediaFile& file) {
  const ScanEnv& env = *st.env;
  const std::string& p = file.text;
  std::string id = settings::path_id(p);
  struct stat sb {};
  // A file that cannot be read by stat counts as size 0, so a cached entry with a real size does
  // not match it.
  const uint64_t size = ::stat(file.path.c_str(), &sb) == 0 ? static_cast<uint64_t>(sb.st_size) : 0;
  const double mtime = settings::file_mtime_secs(file.path);

  auto hit = st.snapshot->find(p);
  const MediaCheck check =
      check_media_file(env.tools, file, size, mtime, hit != st.snapshot->end() ? &hit->second : nullptr);
  if (check.probed) st.probed.fetch_add(1);
  // With no verdict, the file goes into neither `pending` nor `fresh`. The final cache update then
  // drops any stale entry for it, and the next scan tries again.
  if (check.state == media::MediaProbe::State::Unknown) {
    st.done.fetch_add(1);
    return std::nullopt;
  }

  const Entry& entry = check.entry;
  // Checkpoints keep finished probes if the scan is cut short. The batch is swapped out and the
  // clock reset under the lock, so one thread takes each batch; the merge with its file write runs
  // outside the lock, leaving the others free to queue. What remains in `pending` at the end needs
  // no merge, as `fresh` holds it too.
  if (check.probed) {
    std::vector<std::pair<std::string, Entry>> to_merge;
    {
      std::lock_guard lock(st.pending_mu);
      st.pending.emplace_back(p, entry);
      const auto now = std::chrono::steady_clock::now();
      if (now - st.last_merge >= env.checkpoint_interval) {
        to_merge.swap(st.pending);
        st.last_merge = now;
      }
    }
    if (!to_merge.empty()) merge_probe_entries(env.dirs, to_merge, *env.probe_cache);
  }
  {
    // Unreadable files keep their entry too: it is what spares them the next probe.
    std::lock_guard lock(st.fresh_mu);
    st.fresh.insert_or_assign(p, entry);
  }
  if (check.state == media::MediaProbe::State::Unreadable) {
    st.done.fetch_add(1);
    return std::nullopt;
  }
  const uint32_t w = entry.w, h = entry.h;
  const std::optional<double> dur = entry.dur;

  const fs::path thumb = st.thumbs / (id + ".jpg");
  // A duration read back from the cache file can be anything; only a positive one seeks.
  std::optional<double> seek;
  // The thumbnail is taken from the middle: a 120-second clip seeks to 60. Stills have no duration
  // here and so no seek.
  if (dur && std::isfinite(*dur) && *dur > 0) seek = std::clamp(*dur / 2.0, 0.0, *dur);
  media::make_thumbnail(env.tools, file.path, file.kind, thumb, seek, kThumbHeight);
  finish_one(st);

  ScanItem item;
  item.id = std::move(id);
  item.path = p;
  item.name = display_name(file.path);
  item.kind = file.kind;
  item.dur = dur;
  item.w = w;
  item.h = h;
  item.size = size_text(size);
  item.format = format_text(file.path);
  // `h` cannot be zero: check_media_file reports an entry with a zero side as Unreadable, and
  // those returned above.
  item.ratio = static_cast<double>(w) / static_cast<double>(h);
  item.thumb = media::lossy_utf8(thumb.native());
  return item;
}

}  // namespace

// ---- probe cache ------------------------------------------------------------------------

MediaCheck check_media_file(const media::MediaTools& tools, const MediaFile& file, uint64_t size, double mtime,
                            const Entry* cached) {
  using State = media::MediaProbe::State;
  MediaCheck out;
  // A zero width or height in a stored entry is the record of an unreadable file, so the state can
  // be rebuilt without a probe.
  if (cached && entry_matches(*cached, size, mtime)) {
    out.entry = *cached;
    out.state = cached->w == 0 || cached->h == 0 ? State::Unreadable : State::Readable;
  } else {
    out.probed = true;
    const media::MediaProbe probe = media::probe_media(tools, file.path, file.kind);
    out.state = probe.state;
    out.entry = Entry{mtime, size, 0, 0, std::nullopt};
    if (probe.state == State::Readable) {
      out.entry.w = probe.info.width;
      out.entry.h = probe.info.height;
      out.entry.dur = probe.info.duration;
    }
    // Unknown (ffprobe missing, the file gone meanwhile) is no verdict on the file: not logged
    // per file, not remembered.
    const bool no_picture = probe.state == State::Readable && (out.entry.w == 0 || out.entry.h == 0);
    // A readable file with a zero side is turned into Unreadable now, so that this scan and a
    // later one reading the entry from the cache agree.
    if (probe.state == State::Unreadable || no_picture) {
      out.state = State::Unreadable;
      out.entry.w = out.entry.h = 0;
      util::applog::logger(kLogTarget)->warn("skipping {}: {}", file.text, probe.reason.empty() ? "no picture" : probe.reason);
    }
  }
  // A still picture has no length, whatever a probe or an older cache file says.
  if (file.kind == "image") out.entry.dur.reset();
  return out;
}

// The size must be equal, but times may differ by half a second: 1000.0 matches 1000.4 and not
// 1000.6. A NaN time matches nothing and leads to a new probe.
bool entry_matches(const Entry& e, uint64_t size, double mtime) {
  return e.size == size && std::fabs(e.mtime - mtime) <= 0.5;
}

// Comparing whole components keeps "/media/trip2" out of "/media/trip", which a plain text prefix
// would let in. A folder is under itself, and an empty folder text matches every path.
bool path_under(std::string_view path, std::string_view folder) {
  const auto f = components(folder);
  const auto p = components(path);
  if (f.size() > p.size()) return false;
  return std::equal(f.begin(), f.end(), p.begin());
}

ProbeCacheSlot& process_probe_cache() {
  static ProbeCacheSlot slot;
  return slot;
}

ProbeCacheSlot::Locked lock_probe_cache(ProbeCacheSlot& slot) { return ProbeCacheSlot::Locked(slot); }

std::optional<fs::path> probe_cache_path(const platform::AppDirs& dirs) {
  auto dir = dirs.app_data();
  if (!dir) return std::nullopt;
  return *dir / "probe_cache.json";
}

// Writes one object keyed by path, such as
// {"/a.mp4":{"mtime":1.5,"size":10,"w":4,"h":3,"dur":2.0}}. Paths go through the JSON library for
// quoting and escaping; a missing or non-finite duration becomes null.
std::string write_probe_cache(const ProbeCache& cache) {
  std::string out = "{";
  bool first = true;
  for (const auto& [path, e] : cache) {
    if (!first) out += ',';
    first = false;
    out += util::dump_compact(util::json(path));
    out += ":{\"mtime\":";
    append_f64(out, e.mtime);
    out += ",\"size\":" + std::to_string(e.size) + ",\"w\":" + std::to_string(e.w) + ",\"h\":" + std::to_string(e.h) +
           ",\"dur\":";
    if (e.dur) append_f64(out, *e.dur);
    else out += "null";
    out += '}';
  }
  out += '}';
  return out;
}

// The file is read at most once per slot. A missing or unparsable file leaves an empty cache,
// which also counts as loaded.
void ensure_probe_cache_loaded(const platform::AppDirs& dirs, ProbeCacheSlot::Locked& locked) {
  if (locked.slot()) return;
  std::optional<ProbeCache> loaded;
  if (auto path = probe_cache_path(dirs)) {
    if (auto bytes = util::read_file(*path)) loaded = load_probe_cache(*bytes);
  }
  locked.slot() = loaded ? std::move(*loaded) : ProbeCache{};
}

void save_probe_cache(const platform::AppDirs& dirs, const ProbeCache& cache) {
  const std::string bytes = write_probe_cache(cache);
  auto path = probe_cache_path(dirs);
  if (!path) return;
  // A cache: what is not saved is probed again.
  (void)util::write_file_atomic(*path, bytes, path->parent_path() / "probe_cache.json.tmp");
}

// Makes the cache agree with a finished scan of `folder`. `fresh` must be complete, because
// entries under the folder that it lacks are erased, such as those of deleted or excluded files.
// Entries of other folders stay.
void update_probe_cache_under(const platform::AppDirs& dirs, const std::string& folder, const ProbeCache& fresh,
                              ProbeCacheSlot& slot) {
  auto locked = lock_probe_cache(slot);
  ensure_probe_cache_loaded(dirs, locked);
  ProbeCache& cache = locked.cache();
  const std::size_t before = cache.size();
  std::erase_if(cache, [&](const auto& kv) { return !fresh.contains(kv.first) && path_under(kv.first, folder); });
  bool changed = cache.size() != before;
  for (const auto& [path, e] : fresh) {
    auto it = cache.find(path);
    if (it != cache.end() && entry_matches(it->second, e.size, e.mtime) && it->second.w == e.w && it->second.h == e.h)
      continue;
    cache.insert_or_assign(path, e);
    changed = true;
  }
  // A repeated scan that found nothing new leaves the file on disk alone.
  if (changed) save_probe_cache(dirs, cache);
}

// Only adds or replaces: a checkpoint batch covers part of a folder, so absence from it says
// nothing about a file.
void merge_probe_entries(const platform::AppDirs& dirs, const std::vector<std::pair<std::string, Entry>>& entries,
                         ProbeCacheSlot& slot) {
  auto locked = lock_probe_cache(slot);
  ensure_probe_cache_loaded(dirs, locked);
  for (const auto& [path, e] : entries) locked.cache().insert_or_assign(path, e);
  save_probe_cache(dirs, locked.cache());
}

// ---- folder scan ------------------------------------------------------------------------

util::ordered_json to_json(const ScanItem& item) {
  util::ordered_json j;
  j["id"] = item.id;
  j["path"] = item.path;
  j["name"] = item.name;
  j["kind"] = item.kind;
  // The key is present even without a length, as null.
  j["dur"] = item.dur ? util::ordered_json(*item.dur) : util::ordered_json(nullptr);
  j["w"] = item.w;
  j["h"] = item.h;
  j["size"] = item.size;
  j["format"] = item.format;
  j["ratio"] = item.ratio;
  j["thumb"] = item.thumb;
  return j;
}

util::ordered_json to_json(const std::vector<ScanItem>& items) {
  util::ordered_json arr = util::ordered_json::array();
  for (const auto& item : items) arr.push_back(to_json(item));
  return arr;
}

// Units step by 1024: 5242880 bytes give "5.0 MB", 1610612736 give "1.5 GB", and 500 bytes round
// to "0 KB".
std::string size_text(uint64_t bytes) {
  const double s = static_cast<double>(bytes);
  const double m = s / 1048576.0;
  // to_chars: a decimal point whatever the process locale says.
  auto fixed = [](double v, int decimals, const char* unit) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return (ec == std::errc() ? std::string(buf, end) : std::string("0")) + unit;
  };
  if (m >= 1024) return fixed(m / 1024, 1, " GB");
  if (m >= 1) return fixed(m, 1, " MB");
  return fixed(s / 1024, 0, " KB");
}

std::vector<MediaFile> walk_media_files(const std::string& folder, const std::unordered_set<std::string>& excluded) {
  std::vector<MediaFile> out;
  walk(fs::path(folder), excluded, out);
  return out;
}

void emit_scan_progress(const ScanEnv& env, uint64_t done, uint64_t total) {
  if (!env.emit) return;
  util::ordered_json payload;
  payload["done"] = done;
  payload["total"] = total;
  env.emit("scan-progress", util::dump_compact(payload));
}

Result<std::vector<ScanItem>> scan_folder(const ScanEnv& env, const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail("不是有效目录: " + folder);
  // The stage is recorded before the work starts and moves to Index only after the cache update,
  // so a scan that fails or stops in between leaves it at Scan.
  settings::set_pending_import(env.dirs, folder, settings::PendingStage::Scan);

  TOLVANE_TRY_ASSIGN(auto local, env.dirs.local_data());
  const fs::path thumbs = local / "thumbs";
  fs::create_directories(thumbs, ec);
  if (ec) return fail(ec.message());

  const auto excluded = settings::load_excluded(env.dirs);
  const std::vector<MediaFile> files = walk_media_files(folder, excluded);

  // A copy lets workers look up entries without locking while checkpoints change the live cache.
  // The lock must be released before the pool starts, since the merges take it too.
  ProbeCache snapshot;
  {
    auto locked = lock_probe_cache(*env.probe_cache);
    ensure_probe_cache_loaded(env.dirs, locked);
    for (const auto& [path, e] : locked.cache())
      if (path_under(path, folder)) snapshot.emplace(path, e);
  }

  const auto start = std::chrono::steady_clock::now();
  ScanState st;
  st.env = &env;
  st.snapshot = &snapshot;
  st.thumbs = thumbs;
  st.total = files.size();
  st.last_merge = start;

  // One slot per file: each task writes only its own index, so no lock is needed and the walk
  // order survives.
  std::vector<std::optional<ScanItem>> results(files.size());
  // Grain size 1 with the simple partitioner splits the work down to single files, as a cache hit
  // costs far less than a probe.
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, files.size(), 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) results[i] = scan_one(st, files[i]);
      },
      tbb::simple_partitioner());

  // All workers have finished by now, so `fresh` is read without its mutex.
  update_probe_cache_under(env.dirs, folder, st.fresh, *env.probe_cache);
  settings::set_pending_import(env.dirs, folder, settings::PendingStage::Index);

  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  util::applog::logger(kLogTarget)
      ->info("scan: {} files under {}, {} probed, {:.1f}s", files.size(), folder, st.probed.load(), secs);

  std::vector<ScanItem> items;
  items.reserve(files.size());
  for (auto& r : results)
    if (r) items.push_back(std::move(*r));
  // Names are ordered by bytes, so "10" comes before "2"; equal names keep their walk order.
  std::stable_sort(items.begin(), items.end(), [](const ScanItem& a, const ScanItem& b) { return a.name < b.name; });
  emit_scan_progress(env, files.size(), files.size());
  return items;
}

// An error from scan_folder is passed on unchanged; an empty folder gives an empty array.
Result<util::ordered_json> scan_library(const ScanEnv& env, const std::string& root) {
  TOLVANE_TRY_ASSIGN(auto items, scan_folder(env, root));
  return to_json(items);
}

}  // namespace tolvane::media::scan
