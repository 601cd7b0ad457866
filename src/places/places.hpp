// Places: `places.json` (automatic locations found in the files and manual pins, kept apart),
// the places pass that keeps the automatic entries in step with the `library` table, and the
// places list that names every located library file after its nearest city.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "places/location.hpp"
#include "index/passes.hpp"
#include "places/geocode.hpp"
#include "platform/dirs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::settings {
struct AppState;
}

namespace tolvane::places {

using location::AutoEntry;

// The content of places.json; both maps keyed by the path exactly as the library stores it.
struct Store {
  std::unordered_map<std::string, AutoEntry> autos;
  std::unordered_map<std::string, Location> manual;
};

// Held around every read-change-save of places.json.
std::mutex& places_lock();

// "<app data>/places.json"; none when the folder cannot be determined or created.
std::optional<std::filesystem::path> places_file_path(const platform::AppDirs& dirs);

// Parses the file's text. The two sections are read apart: a defect inside one leaves the other
// (so damaged automatic entries never cost the manual pins); `defect` names the first one.
struct ParsedStore {
  Store store;
  std::optional<std::string> defect;
};
ParsedStore parse_places(std::string_view text);
// Compact text: {"auto":{path:{"mtime":…,"gps":[lat,lon]|null,"reader":…}},"manual":{path:[lat,lon]}}.
std::string places_json(const Store& store);

// The file's content; empty when missing. A damaged file is set aside (and what of it still
// reads is kept).
Store read_places_file(const platform::AppDirs& dirs);
// Writes the whole store atomically; the failure is the write's error text.
Status write_places(const platform::AppDirs& dirs, const Store& store);
// write_places for the pass: a failure is logged, not reported.
void save_places(const platform::AppDirs& dirs, const Store& store);

// ---- The library listing ----

struct IndexedFile {
  std::string kind;
  double mtime = 0;
};
struct IndexedFiles {
  std::vector<std::string> order;  // first appearance
  std::unordered_map<std::string, IndexedFile> files;
};
// Every path of the `library` table once, with the kind and mtime of its first row; empty
// without the table; a failure is the database's text.
Result<IndexedFiles> list_indexed_files(const platform::AppDirs& dirs, settings::AppState& state);

// ---- The pass ----

// A file needs reading without an entry, when its mtime moved by more than half a second, or
// when it was read without a position by an older reader.
bool needs_location_read(const std::unordered_map<std::string, AutoEntry>& autos, const std::string& path,
                         double mtime);

inline constexpr std::size_t kPlacesChunk = 256;

using EmitEvent = std::function<void(std::string_view name, std::string_view json)>;
using ProbeBatch = std::function<std::vector<location::ProbedItem>(const std::vector<location::ProbeItem>&)>;

struct PlacesPassEnv {
  platform::AppDirs dirs = platform::AppDirs::system();
  settings::AppState* state = nullptr;
  ProbeBatch probe;  // null: location::probe_locations with the binary telemetry readers
  EmitEvent emit;    // may be null
  index::Spawn spawn;       // runs the pass's task (it waits on helper programs: the blocking pool)
};

// The probe's readers of binary telemetry streams (GPMF and protocol buffers).
location::BinaryTelemetryReaders binary_telemetry_readers();

// One run: prunes entries of files gone from the library, reads the files that need it in
// chunks of 256, saving places.json and sending "places-progress" after each chunk.
Status places_run(const PlacesPassEnv& env);

index::PassFlags& places_pass_flags();
bool start_places_pass(std::shared_ptr<const PlacesPassEnv> env, index::PassFlags& flags = places::places_pass_flags());
// Keeps `env` and registers the pass as "places" with analysis_passes().
void register_places_pass(std::shared_ptr<const PlacesPassEnv> env);
bool start_places_pass();

// ---- The places list and commands ----

struct PlaceRecord {
  std::string path;
  double lat = 0, lon = 0;
  bool manual = false;
  std::optional<PlaceName> place;
};

// One record per located library file (a manual pin wins over the automatic fix); unordered.
Result<std::vector<PlaceRecord>> places_list(const platform::AppDirs& dirs, settings::AppState& state);
// The same list shared with the kept one, without a copy (the text search reads it every query).
Result<std::shared_ptr<const std::vector<PlaceRecord>>> places_list_shared(const platform::AppDirs& dirs,
                                                                            settings::AppState& state);
util::ordered_json places_list_json(const std::vector<PlaceRecord>& list);

// Pins `paths` at (lat, lon), the longitude brought into [-180, 180); "Invalid location." for
// |lat| > 90, a latitude that is not a number or a longitude that is not finite. Both commands
// fail with the write's error text when places.json cannot be written.
Result<std::vector<PlaceRecord>> set_place(const platform::AppDirs& dirs, settings::AppState& state,
                                           const std::vector<std::string>& paths, double lat, double lon);
// Removes the manual pins of `paths`; automatic entries stay.
Result<std::vector<PlaceRecord>> clear_place(const platform::AppDirs& dirs, settings::AppState& state,
                                             const std::vector<std::string>& paths);

}  // namespace tolvane::places
