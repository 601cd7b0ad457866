/*
 * Keeps the positions in places.json in step with the library and answers the places list from
 * them. The pass lists the library, drops automatic entries of files that have left it, probes new
 * or changed files in chunks and saves after each chunk. Commands write manual pins, which win
 * over automatic positions in the list. Both change one in-memory store under places_lock(),
 * reread when the file's stamp differs. The finished list is cached under a second mutex, keyed by
 * that stamp and the library table's version.
 */
#include "places/places.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <optional>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "settings/db.hpp"
#include "places/binary_telemetry.hpp"
#include "settings/store.hpp"
#include "util/files.hpp"
#include "platform/sysinfo.hpp"

namespace tolvane::places {
namespace fs = std::filesystem;
namespace vecdb = platform::vecdb;
using util::json;
using util::ordered_json;

namespace {

constexpr const char* kLogTarget = util::log_target::kIndexPlaces;
std::shared_ptr<spdlog::logger> log() { return util::applog::logger(kLogTarget); }

std::optional<Location> read_pair(const json& v) {
  // Exactly two numbers, latitude first; their range is not checked here.
  if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) return std::nullopt;
  return Location{v[0].get<double>(), v[1].get<double>()};
}

Result<std::uint32_t> read_reader(const json& v) {
  // A value such as 2.0 is a float to the json library and is refused, and 4294967296 is refused
  // instead of wrapping to 0.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
      v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  return fail("`reader` is not a whole number from 0 to 4294967295");
}

Result<AutoEntry> read_auto_entry(const json& v) {
  if (!v.is_object()) return fail("an automatic entry is not an object");
  AutoEntry e;
  // An entry without `reader` counts as version 0, not as the struct's default, the current
  // version. Otherwise an old entry without a position would not be probed again.
  e.reader = 0;
  auto mtime = v.find("mtime");
  if (mtime == v.end() || !mtime->is_number()) return fail("an automatic entry has no numeric `mtime`");
  e.mtime = mtime->get<double>();
  // A null or absent `gps` is a valid entry: the file was probed and has no position. Anything
  // else must be a pair.
  if (auto gps = v.find("gps"); gps != v.end() && !gps->is_null()) {
    e.gps = read_pair(*gps);
    if (!e.gps) return fail("`gps` is not a pair of numbers");
  }
  if (auto r = v.find("reader"); r != v.end()) {
    TOLVANE_TRY_ASSIGN(auto reader, read_reader(*r));
    e.reader = reader;
  }
  return e;
}

Status read_autos(const json& v, Store& out) {
  if (!v.is_object()) return fail("`auto` is not an object");
  // Filled aside and moved in at the end, so one bad entry leaves the section empty in `out`, not
  // half read. read_manual works the same way.
  std::unordered_map<std::string, AutoEntry> autos;
  for (const auto& [path, entry] : v.items()) {
    TOLVANE_TRY_ASSIGN(auto e, read_auto_entry(entry));
    autos[path] = e;
  }
  out.autos = std::move(autos);
  return {};
}

Status read_manual(const json& v, Store& out) {
  if (!v.is_object()) return fail("`manual` is not an object");
  std::unordered_map<std::string, Location> manual;
  for (const auto& [path, entry] : v.items()) {
    auto pair = read_pair(entry);
    if (!pair) return fail("a manual entry is not a pair of numbers");
    manual[path] = *pair;
  }
  out.manual = std::move(manual);
  return {};
}

ordered_json pair_json(const Location& l) { return ordered_json::array({l.first, l.second}); }

}  // namespace

std::mutex& places_lock() {
  // Allocated and not freed, so it stays valid for a thread still running while static objects are
  // destroyed.
  static std::mutex* m = new std::mutex;
  return *m;
}

std::optional<fs::path> places_file_path(const platform::AppDirs& dirs) {
  auto dir = dirs.app_data();
  if (!dir) return std::nullopt;
  return *dir / "places.json";
}

ParsedStore parse_places(std::string_view text) {
  ParsedStore out;
  Result<json> doc = fail("unreadable");
  try {
    // Malformed text comes back as an error and out-of-range numbers as an exception; both end up
    // in `doc` as a failure.
    doc = util::parse_json_strict(text);
  } catch (const std::exception& e) {  // numbers out of range
    doc = fail(e.what());
  }
  if (!doc) {
    out.defect = doc.error();
    return out;
  }
  if (!doc->is_object()) {
    out.defect = "not an object";
    return out;
  }
  // The sections are read independently: a broken `auto` still lets the pins of `manual` through.
  // When both are broken, the defect of `auto` is the one reported.
  if (auto it = doc->find("auto"); it != doc->end())
    if (auto st = read_autos(*it, out.store); !st) out.defect = st.error();
  if (auto it = doc->find("manual"); it != doc->end())
    if (auto st = read_manual(*it, out.store); !st && !out.defect) out.defect = st.error();
  return out;
}

std::string places_json(const Store& store) {
  ordered_json autos = ordered_json::object();
  for (const auto& [path, e] : store.autos) {
    ordered_json o;
    o["mtime"] = e.mtime;
    // Written as null, not left out, so the file shows that it was probed without a result.
    o["gps"] = e.gps ? pair_json(*e.gps) : ordered_json(nullptr);
    o["reader"] = e.reader;
    util::append_new_key(autos, path, std::move(o));  // map keys are unique
  }
  ordered_json manual = ordered_json::object();
  for (const auto& [path, l] : store.manual) util::append_new_key(manual, path, pair_json(l));
  ordered_json doc;
  doc["auto"] = std::move(autos);
  doc["manual"] = std::move(manual);
  return util::dump_compact(doc);
}

Store read_places_file(const platform::AppDirs& dirs) {
  auto path = places_file_path(dirs);
  // Without a data folder or readable text the store starts empty; neither is reported.
  if (!path) return {};
  auto text = settings::read_bookkeeping(*path);
  if (!text) return {};
  auto parsed = parse_places(*text);
  // The defect is passed on with its reason, yet the sections that did parse are still returned.
  if (parsed.defect) settings::set_aside_damaged(*path, *parsed.defect);
  return std::move(parsed.store);
}

Status write_places(const platform::AppDirs& dirs, const Store& store) {
  TOLVANE_TRY_ASSIGN(auto dir, dirs.app_data());
  return settings::write_bookkeeping(dir / "places.json", places_json(store));
}

void save_places(const platform::AppDirs& dirs, const Store& store) {
  if (auto st = write_places(dirs, store); !st) log()->warn("places: could not save places.json: {}", st.error());
}

namespace {

// The store as this process last read or wrote it, held under places_lock(): the pass, the
// commands and the places list change or read it in memory, and the file is read again only
// when something else replaced it (another stamp).
struct HeldStore {
  // Part of the match: another data folder means another store.
  std::string file;
  std::optional<util::FileStamp> stamp;
  Store store;
};
std::optional<HeldStore> g_held;

// Caller holds places_lock().
Store& held_store(const platform::AppDirs& dirs) {
  auto path = places_file_path(dirs);
  std::string file = path ? path->native() : std::string();
  // The stamp is taken before the file is read. A replacement that lands in between leaves the
  // older stamp here, so the next call reads again.
  const auto stamp = path ? util::file_stamp(*path) : std::nullopt;
  // With no stamp, as when the file does not exist yet, the store is read anew on each call. The
  // reference returned holds only under the lock and until the next held_store or write_held,
  // which may replace or drop the store.
  if (!g_held || g_held->file != file || !stamp || g_held->stamp != stamp)
    g_held = HeldStore{std::move(file), stamp, read_places_file(dirs)};
  return g_held->store;
}

// Caller holds places_lock(). Writes the held store; after a failure the next use reads the
// file again, so memory never runs ahead of what is stored.
Status write_held(const platform::AppDirs& dirs) {
  if (!g_held) return {};
  Status st = write_places(dirs, g_held->store);
  auto path = places_file_path(dirs);
  // Taking the stamp of our own write keeps the next held_store from rereading what memory already
  // has. After a failed write the changes in memory are dropped with the store.
  if (st && path) g_held->stamp = util::file_stamp(*path);
  else g_held.reset();
  return st;
}

void save_held(const platform::AppDirs& dirs) {
  if (auto st = write_held(dirs); !st) log()->warn("places: could not save places.json: {}", st.error());
}

}  // namespace

// ---- The library listing ----

Result<IndexedFiles> list_indexed_files(const platform::AppDirs& dirs, settings::AppState& state) {
  TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(dirs, state));
  TOLVANE_TRY_ASSIGN(auto table, settings::open_library_table(*conn));
  IndexedFiles out;
  // A library without a table is an empty listing, not an error.
  if (!table) return out;
  TOLVANE_TRY_ASSIGN(auto batches, settings::query_rows(*table, {"path", "kind", "mtime"}));
  for (const auto& batch : batches) {
    const auto* path = settings::string_column(batch, "path");
    const auto* kind = settings::string_column(batch, "kind");
    const auto* mtime = settings::f64_column(batch, "mtime");
    // Path and kind are required of a batch; one without mtime is still listed, with 0.0.
    if (!path || !kind) continue;
    for (std::size_t i = 0; i < batch.num_rows(); ++i) {
      // When several rows share a path, the first one's kind and mtime stand and the path enters
      // `order` once.
      auto [it, inserted] = out.files.try_emplace((*path)[i], IndexedFile{(*kind)[i], mtime ? (*mtime)[i] : 0.0});
      if (inserted) out.order.push_back(it->first);
    }
  }
  return out;
}

// ---- The pass ----

bool needs_location_read(const std::unordered_map<std::string, AutoEntry>& autos, const std::string& path,
                         double mtime) {
  auto it = autos.find(path);
  if (it == autos.end()) return true;
  // Times within half a second count as equal: a stored 100.0 matches 100.4, while 100.6 causes a
  // new read.
  if (std::fabs(it->second.mtime - mtime) > 0.5) return true;
  // A file without a position is retried once the reader version rises; a position already found
  // is kept whatever version found it.
  return !it->second.gps && it->second.reader < location::kProbeReader;
}

location::BinaryTelemetryReaders binary_telemetry_readers() {
  location::BinaryTelemetryReaders r;
  r.djmd = [](std::string_view bytes) { return parse_binary_telemetry_gps(bytes, 0); };
  r.gpmf = [](std::string_view bytes) { return parse_gpmf_gps(bytes); };
  return r;
}

Status places_run(const PlacesPassEnv& env) {
  if (!env.state) return fail("no application state");
  // Listed before the store is touched: a failed listing ends the pass here, before it could make
  // entries look orphaned.
  TOLVANE_TRY_ASSIGN(auto indexed, list_indexed_files(env.dirs, *env.state));

  std::vector<location::ProbeItem> to_read;
  {
    // Held just to compare and prune. It is released before the slow probing, so commands can pin
    // places meanwhile.
    std::lock_guard lock(places_lock());
    Store& store = held_store(env.dirs);
    const std::size_t before = store.autos.size();
    // Only automatic entries are pruned; a manual pin stays when its file leaves the library.
    std::erase_if(store.autos, [&](const auto& kv) { return !indexed.files.contains(kv.first); });
    // Saved only after a real removal: each write gives the file a new stamp, which also discards
    // the cached list.
    if (store.autos.size() != before) save_held(env.dirs);
    for (const auto& path : indexed.order) {
      const auto& f = indexed.files.at(path);
      if (needs_location_read(store.autos, path, f.mtime)) to_read.push_back({path, f.kind, f.mtime});
    }
  }
  log()->info("places: {} library files, {} to read", indexed.order.size(), to_read.size());
  if (to_read.empty()) return {};

  const auto started = std::chrono::steady_clock::now();
  const std::size_t total = to_read.size();
  std::size_t done = 0, with_gps = 0, left = 0;
  std::string first_unread;
  location::ProbeEnv probe_env;
  probe_env.binary = binary_telemetry_readers();
  for (std::size_t i = 0; i < total; i += kPlacesChunk) {
    // The last chunk takes what is left: with a chunk size of 4, ten files would go as 4, 4 and 2.
    std::vector<location::ProbeItem> chunk(to_read.begin() + static_cast<std::ptrdiff_t>(i),
                                           to_read.begin() + static_cast<std::ptrdiff_t>(std::min(total, i + kPlacesChunk)));
    std::vector<location::ProbedItem> results;
    try {
      // `env.probe`, when set, replaces the real probing.
      results = env.probe ? env.probe(chunk) : location::probe_locations(chunk, probe_env);
    } catch (const std::exception& e) {
      // An exception ends the pass, but chunks saved earlier stay, so the next run has only the
      // remaining files to read.
      return fail(e.what());
    } catch (...) {
      return fail("reading locations failed");
    }
    for (const auto& r : results)
      if (r.entry.gps) ++with_gps;
    {
      std::lock_guard lock(places_lock());
      // Fetched again for each chunk: while the lock was free a command may have pinned places or
      // the store may have been reloaded. An older reference could dangle, and an older copy would
      // overwrite those pins.
      Store& store = held_store(env.dirs);
      for (auto& r : results) {
        // No entry for a file that could not be read now: the next run reads it again.
        if (!r.unread.empty()) {
          // The reason is kept for the first such file alone; the rest are just counted for the
          // closing warning.
          if (left++ == 0) first_unread = r.path + ": " + r.unread;
          continue;
        }
        store.autos[r.path] = r.entry;
      }
      // A failed save is logged and the pass goes on. The held store is dropped then, so this
      // chunk's files are read again in a later run.
      save_held(env.dirs);
    }
    // Counts files left unread too, so the progress reaches `total`.
    done += chunk.size();
    if (env.emit) {
      ordered_json evt;
      evt["done"] = done;
      evt["total"] = total;
      env.emit("places-progress", util::dump_compact(evt));
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log()->info("places: {} of {} files have GPS ({:.1f}s)", with_gps, done, secs);
  if (left > 0) log()->warn("places: {} files left for a later run, the first {}", left, first_unread);
  return {};
}

index::PassFlags& places_pass_flags() {
  static index::PassFlags flags;
  return flags;
}

bool start_places_pass(std::shared_ptr<const PlacesPassEnv> env, index::PassFlags& flags) {
  if (!env) return false;
  // The default spawn calls its function directly, so the pass then runs on the thread that
  // invokes it.
  index::Spawn spawn = env->spawn ? env->spawn : index::Spawn([](std::function<void()> f) { f(); });
  // The lambda holds its own shared pointer, which keeps the environment alive for as long as the
  // pass may run.
  return index::start_pass(flags, spawn, [env] {
    Status st = [&]() -> Status {
      // places_run handles what the probing throws; this catches standard exceptions from the
      // rest, such as the listing, and turns them into a logged failure.
      try {
        return places_run(*env);
      } catch (const std::exception& e) {
        return fail(e.what());
      }
    }();
    if (!st) log()->warn("places pass failed: {}", st.error());
  });
}

namespace {
index::RegisteredEnv<PlacesPassEnv> g_registered;
}  // namespace

void register_places_pass(std::shared_ptr<const PlacesPassEnv> env) {
  // Set before the pass is added, so a start through the registry finds the environment in place.
  g_registered.set(std::move(env));
  index::analysis_passes().add("places", [] { return start_places_pass(); });
}

bool start_places_pass() {
  return start_places_pass(g_registered.get());
}

// ---- The places list and commands ----

namespace {

// The last list, kept while both places.json and the library table are unchanged: the text
// search asks on every query, and building the list walks every row of the library.
struct KeptPlaces {
  std::string file;
  // places.json is replaced by a rename on every save, so a changed file has another stamp.
  std::optional<util::FileStamp> stamp;
  // Compared with the table's current version: a changed library makes the kept list stale even
  // when places.json is the same.
  platform::vecdb::TableVersion version;
  std::shared_ptr<const std::vector<PlaceRecord>> list;
};
// Held only to compare or replace the kept list, not while one is built. Two callers that miss at
// once therefore both build, and the later one's list is kept.
std::mutex g_kept_mu;
std::optional<KeptPlaces> g_kept;

Result<std::vector<PlaceRecord>> build_places_list(const platform::AppDirs& dirs, settings::AppState& state) {
  // The library's files are listed while the store is read: on a large library each takes most
  // of a second.
  auto listing = std::async(std::launch::async, [&] { return list_indexed_files(dirs, state); });
  Store store;
  {
    // A copy: the held store is changed by the pass and the commands under the lock.
    std::lock_guard lock(places_lock());
    // Copied under the lock, which is free again before the slow wait for the listing.
    store = held_store(dirs);
  }
  auto indexed = listing.get();
  // Without a single stored location the list is empty whatever the library holds.
  const bool any = !store.manual.empty() ||
                   std::any_of(store.autos.begin(), store.autos.end(), [](const auto& a) { return a.second.gps.has_value(); });
  // Comes before the listing's error is looked at: with no stored location a failed listing still
  // gives an empty list.
  if (!any) return std::vector<PlaceRecord>{};
  TOLVANE_TRY(indexed);
  std::vector<PlaceRecord> out;
  // The library drives the loop, so stored positions of files outside it are left out and the list
  // follows library order.
  for (const auto& path : indexed->order) {
    PlaceRecord r;
    r.path = path;
    // A pin wins over the automatic position, which stays in the store and shows again once the
    // pin is cleared.
    if (auto m = store.manual.find(path); m != store.manual.end()) {
      std::tie(r.lat, r.lon) = m->second;
      r.manual = true;
    } else if (auto a = store.autos.find(path); a != store.autos.end() && a->second.gps) {
      std::tie(r.lat, r.lon) = *a->second.gps;
    } else {
      continue;
    }
    // Stays empty when no city is near enough; the record is listed all the same.
    r.place = nearest_city(r.lat, r.lon);
    out.push_back(std::move(r));
  }
  *indexed = IndexedFiles{};
  platform::sysinfo::release_free_heap();  // every path of the library
  return out;
}

}  // namespace

Result<std::shared_ptr<const std::vector<PlaceRecord>>> places_list_shared(const platform::AppDirs& dirs,
                                                                            settings::AppState& state) {
  auto path = places_file_path(dirs);
  std::optional<platform::vecdb::TableVersion> version;
  if (path) {
    // Errors are passed over here: without a version the cache is bypassed, and build_places_list
    // opens the library itself and reports what fails.
    if (auto conn = settings::connect_db(dirs, state))
      if (auto table = settings::open_library_table(**conn); table && *table)
        if (auto v = (*table)->version()) version = *v;
  }
  // Taken before either is read: a change that lands meanwhile leaves a stamp that no later
  // call matches.
  const auto stamp = path ? util::file_stamp(*path) : std::nullopt;
  if (version) {
    std::lock_guard l(g_kept_mu);
    // Two absent stamps match as well, so a list built without a places.json can be reused until
    // the file appears.
    if (g_kept && g_kept->file == path->native() && g_kept->stamp == stamp && g_kept->version == *version)
      return g_kept->list;
  }
  TOLVANE_TRY_ASSIGN(auto list, build_places_list(dirs, state));
  auto shared = std::make_shared<const std::vector<PlaceRecord>>(std::move(list));
  if (version) {
    std::lock_guard l(g_kept_mu);
    // Replacing the kept list doesn't disturb earlier callers, whose shared pointers keep the old
    // one alive.
    g_kept = KeptPlaces{path->native(), stamp, *version, shared};
  }
  return shared;
}

Result<std::vector<PlaceRecord>> places_list(const platform::AppDirs& dirs, settings::AppState& state) {
  TOLVANE_TRY_ASSIGN(auto shared, places_list_shared(dirs, state));
  // Copies the vector, so the caller can change its records without touching the cached list.
  return *shared;
}

ordered_json places_list_json(const std::vector<PlaceRecord>& list) {
  ordered_json arr = ordered_json::array();
  for (const auto& r : list) {
    ordered_json o;
    o["path"] = r.path;
    o["lat"] = r.lat;
    o["lon"] = r.lon;
    o["manual"] = r.manual;
    if (r.place) {
      ordered_json p;
      p["city"] = r.place->city;
      p["region"] = r.place->region;
      p["country"] = r.place->country;
      o["place"] = std::move(p);
    } else {
      o["place"] = nullptr;
    }
    arr.push_back(std::move(o));
  }
  return arr;
}

Result<std::vector<PlaceRecord>> set_place(const platform::AppDirs& dirs, settings::AppState& state,
                                           const std::vector<std::string>& paths, double lat, double lon) {
  // Written as a negation so that a not-a-number latitude is refused too. The longitude need only
  // be finite, since it is wrapped next.
  if (!(std::fabs(lat) <= 90.0) || !std::isfinite(lon)) return fail("Invalid location.");
  // Wraps into -180 up to but not including 180: 190 gives fmod(370, 360) = 10 and then -170,
  // while -190 gives -10, then 350, then 170. Exactly 180 becomes -180.
  double wrapped = std::fmod(lon + 180.0, 360.0);
  if (wrapped < 0) wrapped += 360.0;
  wrapped -= 180.0;
  if (wrapped >= 180.0) wrapped -= 360.0;  // rounding of values just below -180
  {
    std::lock_guard lock(places_lock());
    Store& store = held_store(dirs);
    // The whole batch goes into memory first and is stored by a single write.
    for (const auto& p : paths) store.manual[p] = Location{lat, wrapped};
    // A pin that was not stored is reported, not answered as if it had been.
    TOLVANE_TRY(write_held(dirs));
  }
  // Must stay outside the block above: building the list takes places_lock() again, and a
  // std::mutex locked twice by one thread can deadlock.
  return places_list(dirs, state);
}

Result<std::vector<PlaceRecord>> clear_place(const platform::AppDirs& dirs, settings::AppState& state,
                                             const std::vector<std::string>& paths) {
  {
    std::lock_guard lock(places_lock());
    Store& store = held_store(dirs);
    // A path without a pin is passed over silently, and the store is written even when nothing was
    // erased.
    for (const auto& p : paths) store.manual.erase(p);
    TOLVANE_TRY(write_held(dirs));
  }
  // Called after the lock is released, as in set_place; the cleared files appear with their
  // automatic position or drop out of the list.
  return places_list(dirs, state);
}

}  // namespace tolvane::places
