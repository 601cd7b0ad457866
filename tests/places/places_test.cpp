/*
 * Follows stored positions from the library to places.json and on to the commands and the search.
 * Tests seed a library table and a places.json in a temporary home, run the places pass or a
 * command, and then read the file or the answer back. The file has two sections, automatic entries
 * written by the pass and manual pins set through commands, and much of the checking is that a
 * change or defect in one leaves the other alone. The last test uses real media and the real
 * probe.
 */
#include "places/places.hpp"

#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>

#include <future>
#include <map>
#include <set>
#include <stdexcept>

#include "fixtures/media_fixtures.hpp"
#include "helpers/temp_dir.hpp"
#include "settings/app_state.hpp"
#include "settings/db.hpp"
#include "index/library_table.hpp"
#include "helpers/log_capture.hpp"
#include "places/stream_builders.hpp"
#include "search/search.hpp"
#include "search/text_search.hpp"
#include "app/commands.hpp"
#include "util/files.hpp"
#include "helpers/dispatch.hpp"

namespace tolvane::places {
namespace {

namespace fs = std::filesystem;
using util::json;

// GoogleTest builds a new fixture for each test, so folder, directories and state are not carried
// over. tmp is declared first and therefore destroyed last, after state has given up its share.
class PlacesTest : public ::testing::Test {
 protected:
  void SetUp() override { dirs = platform::AppDirs::rooted(tmp.path() / "home"); }

  // Creates the table on the first call and appends on later ones, without looking for rows of the
  // same path, which lets a test add duplicates or grow its library. A failed assertion leaves
  // only this helper, not the test.
  void add_library(const std::vector<std::tuple<std::string, std::string, double>>& rows) {
    auto conn = settings::connect_db(dirs, *state);
    ASSERT_TRUE(conn) << conn.error();
    auto t = settings::open_library_table(**conn);
    ASSERT_TRUE(t);
    if (!*t) *t = *(*conn)->create_table("library", index::library_schema(2));
    std::vector<index::LibraryRow> lib;
    for (const auto& [path, kind, mtime] : rows) {
      index::LibraryRow r;
      r.video_id = settings::path_id(path);
      r.path = path;
      r.name = fs::path(path).filename().string();
      r.kind = kind;
      r.source_root = tmp.path().string();
      r.mtime = mtime;
      r.thumb = "t.jpg";
      r.vector = {0.5f, 0.5f};
      lib.push_back(r);
    }
    ASSERT_TRUE((*t)->add(*index::build_library_batch(lib, 2)).ok());
  }

  // Has to name the same file that AppDirs::rooted leads to; otherwise the tests would seed a file
  // the code does not open.
  fs::path file() const { return tmp.path() / "home" / "data" / "places.json"; }
  void write_file(const std::string& text) { ASSERT_TRUE(util::write_file_atomic(file(), text)); }

  // One command through the dispatcher, answered as text.
  Result<std::string> call(const std::string& name, json payload) {
    auto answer = test::dispatch(name, std::move(payload), app::CommandContext{state, dirs});
    EXPECT_TRUE(answer) << name << " not handled";
    // An unhandled name is turned into an error result, so callers can test the result without
    // dereferencing an empty answer.
    return answer ? std::move(*answer) : Result<std::string>(fail("not handled: " + name));
  }
  // The answered list keyed by path.
  std::map<std::string, json> listed(const Result<std::string>& answer) {
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    // A failed answer yields an empty map, and of two rows with one path the later wins, so the
    // map size counts paths rather than rows.
    std::map<std::string, json> out;
    if (answer)
      for (const auto& r : json::parse(*answer)) out[r["path"].get<std::string>()] = r;
    return out;
  }

  test::TempDir tmp;
  platform::AppDirs dirs = platform::AppDirs::rooted("/nonexistent");
  std::shared_ptr<settings::AppState> state = std::make_shared<settings::AppState>();
};

TEST(PlacesFile, ReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t autos, manual;
    bool defect;
  };
  // A repeated key, trailing text and a number beyond the range of double are defects, while
  // unknown keys are not. Counts are compared even when a defect is reported, because the parse
  // returns what it could keep together with the defect.
  const std::vector<Case> cases = {
      {"empty object", "{}", 0, 0, false},
      {"entry without reader or gps", R"({"auto":{"/a":{"mtime":5}}})", 1, 0, false},
      {"unknown keys are skipped", R"({"x":1,"auto":{"/a":{"mtime":5,"y":[]}},"manual":{"/b":[1,2]}})", 1, 1, false},
      {"letter case makes two paths", R"({"manual":{"/a":[1,2],"/A":[3,4]}})", 0, 2, false},
      {"auto twice", R"({"auto":{},"auto":{}})", 0, 0, true},
      {"trailing text", R"({"auto":{}} x)", 0, 0, true},
      {"huge number", R"({"manual":{"/b":[1e400,2]}})", 0, 0, true},
      // A defect of the automatic section never costs the manual pins, nor the other way round.
      {"mtime missing", R"({"auto":{"/a":{"gps":null}},"manual":{"/b":[1,2]}})", 0, 1, true},
      {"gps of three", R"({"auto":{"/a":{"mtime":1,"gps":[1,2,3]}},"manual":{"/b":[1,2]}})", 0, 1, true},
      {"reader -1", R"({"auto":{"/a":{"mtime":1,"reader":-1}},"manual":{"/b":[1,2]}})", 0, 1, true},
      {"reader 2.5", R"({"auto":{"/a":{"mtime":1,"reader":2.5}},"manual":{"/b":[1,2]}})", 0, 1, true},
      {"manual of one", R"({"auto":{"/a":{"mtime":1}},"manual":{"/b":[1]}})", 1, 0, true},
  };
  for (const auto& c : cases) {
    auto p = parse_places(c.text);
    EXPECT_EQ(p.store.autos.size(), c.autos) << c.what;
    EXPECT_EQ(p.store.manual.size(), c.manual) << c.what;
    EXPECT_EQ(p.defect.has_value(), c.defect) << c.what;
  }
  auto p = parse_places(R"({"auto":{"/a":{"mtime":5}}})");
  EXPECT_EQ(p.store.autos.at("/a").reader, 0u);
  EXPECT_FALSE(p.store.autos.at("/a").gps);
}

TEST(PlacesFile, RoundTripsExactly) {
  Store s;
  // 0.1 + 0.2 is 0.30000000000000004 as a double, so it survives only if the writer keeps all its
  // digits. The quotes in the path test escaping.
  s.autos["/v/a \"q\".mp4"] = AutoEntry{1700000000.123456789, Location{0.1 + 0.2, -122.4194}, 2};
  s.autos["/v/b.mp4"] = AutoEntry{10.0, std::nullopt, 2};
  s.manual["/v/c.jpg"] = Location{90.0, -180.0};
  const std::string text = places_json(s);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Pins the stored form: no spaces, keys in the order mtime, gps, reader, and whole numbers
  // written with .0.
  EXPECT_NE(text.find(R"("/v/b.mp4":{"mtime":10.0,"gps":null,"reader":2})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("/v/c.jpg":[90.0,-180.0])"), std::string::npos) << text;
  auto back = parse_places(text);
  ASSERT_FALSE(back.defect);
  EXPECT_EQ(back.store.autos.at("/v/a \"q\".mp4").mtime, 1700000000.123456789);
  EXPECT_EQ(back.store.autos.at("/v/a \"q\".mp4").gps, (Location{0.1 + 0.2, -122.4194}));
  EXPECT_EQ(back.store.manual, s.manual);
}

TEST_F(PlacesTest, DamagedFileIsSetAsideAndManualPinsSurvive) {
  write_file(R"({"auto":{"/a":{"mtime":"soon"}},"manual":{"/pin.jpg":[46.5,6.6]}})");
  Store s = read_places_file(dirs);
  EXPECT_TRUE(s.autos.empty());
  EXPECT_EQ(s.manual.at("/pin.jpg"), (Location{46.5, 6.6}));
  // The new name ends in a part the test does not know, so the folder is searched by prefix.
  bool aside = false;
  for (const auto& e : fs::directory_iterator(file().parent_path()))
    aside |= e.path().filename().string().rfind("places.json.damaged-", 0) == 0;
  EXPECT_TRUE(aside);
  // The next save keeps the pin.
  save_places(dirs, s);
  EXPECT_EQ(read_places_file(dirs).manual.size(), 1u);
  // A torn file (cut mid-way) is set aside too, and reads as empty.
  write_file(R"({"auto":{},"manual":{"/pin.jpg":[46.5,)");
  EXPECT_TRUE(read_places_file(dirs).manual.empty());
  // The read just above moved the file away, so this check depends on their order.
  EXPECT_FALSE(fs::exists(file()));
}

TEST(PlacesPass, WhichFilesAreRead) {
  const std::unordered_map<std::string, AutoEntry> autos = {
      {"/fix", {100.0, Location{1, 1}, 0}},
      {"/none-old", {100.0, std::nullopt, 1}},
      {"/none-new", {100.0, std::nullopt, 2}},
  };
  struct Case {
    const char* path;
    double mtime;
    bool want;
  };
  // A stored mtime may differ by up to 0.5: 100.5 against 100.0 is kept and 100.51 is read again.
  // An entry without a position is read again when an older reader wrote it, 1 against 2 here,
  // while a found position is kept even from reader 0. A NaN mtime does not trigger a read.
  for (const Case& c : {Case{"/new", 100.0, true}, Case{"/fix", 100.5, false}, Case{"/fix", 100.51, true},
                        Case{"/fix", 99.5, false}, Case{"/none-old", 100.0, true}, Case{"/none-new", 100.0, false},
                        Case{"/none-new", 101.0, true}, Case{"/fix", std::nan(""), false}})
    EXPECT_EQ(needs_location_read(autos, c.path, c.mtime), c.want) << c.path << " " << c.mtime;
  EXPECT_TRUE(needs_location_read({}, "/fix", 100.0));
}

TEST_F(PlacesTest, PassReadsInChunksPrunesAndKeepsManualPins) {
  std::vector<std::tuple<std::string, std::string, double>> rows;
  for (int i = 0; i < 600; ++i) rows.emplace_back("/lib/f" + std::to_string(i) + ".mp4", "clip", 50.0);
  rows.emplace_back("/lib/f0.mp4", "image", 99.0);  // a second row of one path: the first decides
  add_library(rows);
  // One path that is not in the library holds both an automatic entry and a pin, to show that the
  // pass prunes the first and keeps the second.
  write_file(R"({"auto":{"/gone.mp4":{"mtime":1,"gps":[1,1],"reader":2}},"manual":{"/gone.mp4":[2,2]}})");

  std::vector<std::string> events;
  std::size_t chunks = 0;
  PlacesPassEnv env;
  env.dirs = dirs;
  env.state = state.get();
  env.emit = [&](std::string_view name, std::string_view payload) {
    events.push_back(std::string(name) + " " + std::string(payload));
  };
  env.probe = [&](const std::vector<location::ProbeItem>& items) {
    ++chunks;
    std::vector<location::ProbedItem> out;
    for (const auto& it : items) {
      // This check and the next would fail for the second row of f0, which has mtime 99 and kind
      // image.
      EXPECT_EQ(it.mtime, 50.0);
      EXPECT_EQ(it.kind, "clip");
      out.push_back({it.path, AutoEntry{it.mtime, it.path == "/lib/f7.mp4" ? std::optional(Location{47.0, 8.0}) : std::nullopt, 2}});
    }
    return out;
  };
  test::LogCapture log("tolvane_lib::index::places");
  ASSERT_TRUE(places_run(env));
  // Files go to the probe 256 at a time, so 600 make chunks of 256, 256 and 88, with one event
  // after each.
  EXPECT_EQ(events, (std::vector<std::string>{R"(places-progress {"done":256,"total":600})",
                                              R"(places-progress {"done":512,"total":600})",
                                              R"(places-progress {"done":600,"total":600})"}));
  Store s = read_places_file(dirs);
  EXPECT_EQ(s.autos.size(), 600u);
  EXPECT_FALSE(s.autos.contains("/gone.mp4"));
  EXPECT_EQ(s.manual.at("/gone.mp4"), (Location{2, 2}));
  EXPECT_EQ(log.count_containing("info places: 600 library files, 600 to read"), 1);
  EXPECT_EQ(log.count_containing("info places: 1 of 600 files have GPS ("), 1);

  // Unchanged library: nothing read, nothing sent.
  events.clear();
  chunks = 0;
  // Each path now has an entry with the same mtime and reader 2, so nothing is due and the probe
  // is not called.
  ASSERT_TRUE(places_run(env));
  EXPECT_EQ(chunks, 0u);
  EXPECT_TRUE(events.empty());
}

TEST_F(PlacesTest, PassKeepsChangesMadeWhileItRuns) {
  std::vector<std::tuple<std::string, std::string, double>> rows;
  for (int i = 0; i < 600; ++i) rows.emplace_back("/lib/f" + std::to_string(i) + ".mp4", "clip", 5.0);
  add_library(rows);
  int chunk = 0;
  PlacesPassEnv env;
  env.dirs = dirs;
  env.state = state.get();
  env.probe = [&](const std::vector<location::ProbeItem>& items) {
    ++chunk;
    // A pin through the command while the pass holds its store in memory.
    if (chunk == 2) {
      // This runs inside the probe. If the pass held a lock that set_place needs while probing,
      // the call would never return.
      EXPECT_TRUE(set_place(dirs, *state, {"/lib/f1.mp4"}, 10, 20));
    }
    // Another writer replaces the file: the pass reads it again instead of saving over it.
    if (chunk == 3) {
      auto doc = json::parse(util::read_file(file()).value());
      doc["manual"]["/ext.jpg"] = {1.0, 2.0};
      // write_file goes around the application state. With 600 files this is the last chunk, so
      // the final save has to notice the change.
      write_file(doc.dump());
    }
    std::vector<location::ProbedItem> out;
    for (const auto& it : items) out.push_back({it.path, AutoEntry{it.mtime, std::nullopt, 2}});
    return out;
  };
  ASSERT_TRUE(places_run(env));
  Store s = read_places_file(dirs);
  EXPECT_EQ(s.autos.size(), 600u);
  EXPECT_EQ(s.manual, (std::unordered_map<std::string, Location>{{"/lib/f1.mp4", {10, 20}}, {"/ext.jpg", {1, 2}}}));
}

TEST_F(PlacesTest, AFailedChunkKeepsEarlierChunksAndFailsTheRun) {
  std::vector<std::tuple<std::string, std::string, double>> rows;
  for (int i = 0; i < 1100; ++i) rows.emplace_back("/lib/f" + std::to_string(i) + ".mp4", "clip", 1.0);
  add_library(rows);
  int chunk = 0;
  auto env = std::make_shared<PlacesPassEnv>();
  env->dirs = dirs;
  env->state = state.get();
  env->probe = [&](const std::vector<location::ProbeItem>& items) {
    // The first two chunks of 256 are stored by now, which gives the 512 entries expected below.
    if (++chunk == 3) throw std::runtime_error("worker lost");
    std::vector<location::ProbedItem> out;
    for (const auto& it : items) out.push_back({it.path, AutoEntry{it.mtime, std::nullopt, 2}});
    return out;
  };
  test::LogCapture log("tolvane_lib::index::places");
  index::PassFlags flags;
  // True means that the pass was started, not that it succeeded; the failure shows in the log line
  // checked next.
  EXPECT_TRUE(start_places_pass(env, flags));  // runs inline without a spawner
  EXPECT_EQ(log.count_containing("warning places pass failed: worker lost"), 1);
  EXPECT_EQ(read_places_file(dirs).autos.size(), 512u);
  std::size_t asked = 0;
  env->probe = [&](const std::vector<location::ProbeItem>& items) {
    // Only the 588 files without an entry are asked for again: 1100 - 512.
    asked += items.size();
    return std::vector<location::ProbedItem>{};
  };
  EXPECT_TRUE(places_run(*env));
  EXPECT_EQ(asked, 1100u - 512u);
}

TEST_F(PlacesTest, CommandsListPinAndClear) {
  add_library({{"/lib/andorra.jpg", "image", 1}, {"/lib/sea.mp4", "clip", 1}, {"/lib/none.mp4", "clip", 1},
               {"/lib/fiji.mp4", "clip", 1}});
  // The entries cover a named place, a position too far from a city, no position, a place with
  // region but no city, and a path outside the library. The third and the last are not listed,
  // which leaves three.
  write_file(R"({"auto":{"/lib/andorra.jpg":{"mtime":1,"gps":[42.5075,1.5286],"reader":2},)"
             R"("/lib/sea.mp4":{"mtime":1,"gps":[-40.0,-120.0],"reader":2},"/lib/none.mp4":{"mtime":1,"gps":null,"reader":2},)"
             R"("/lib/fiji.mp4":{"mtime":1,"gps":[-16.43,-179.9],"reader":2},"/elsewhere.mp4":{"mtime":1,"gps":[1,1]}}})");
  auto list = listed(call("list_places", json::object()));
  ASSERT_EQ(list.size(), 3u);
  // Keys appear sorted because listed parsed the answer into json objects; the order actually sent
  // is checked on the raw text below.
  EXPECT_EQ(list["/lib/andorra.jpg"].dump(),
            R"({"lat":42.5075,"lon":1.5286,"manual":false,"path":"/lib/andorra.jpg","place":{"city":"Andorra la Vella","country":"Andorra","region":"Andorra la Vella"}})");
  EXPECT_TRUE(list["/lib/sea.mp4"]["place"].is_null());
  EXPECT_EQ(list["/lib/fiji.mp4"]["place"]["city"], "");
  EXPECT_EQ(list["/lib/fiji.mp4"]["place"]["country"], "Fiji");
  // Key order of the answer.
  auto raw = call("list_places", json::object());
  EXPECT_NE(raw->find(R"({"path":"/lib/andorra.jpg","lat":42.5075,"lon":1.5286,"manual":false,"place":{"city":)"),
            std::string::npos);

  // Latitude 90 is still valid, and longitude 180 is stored as -180, because longitudes are kept
  // in the range from -180 up to but not including 180.
  list = listed(call("set_place", {{"paths", {"/lib/none.mp4", "/lib/andorra.jpg", "/not-indexed.mp4"}}, {"lat", 90.0}, {"lon", 180.0}}));
  // The pin on /lib/none.mp4 adds a fourth row. The pin on /not-indexed.mp4 is stored, as the
  // count of three pins shows, but not listed.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list["/lib/none.mp4"]["lon"], -180.0);
  EXPECT_EQ(list["/lib/andorra.jpg"]["manual"], true);
  EXPECT_EQ(read_places_file(dirs).manual.size(), 3u);

  struct Bad {
    json lat, lon;
  };
  for (const Bad& b : {Bad{90.5, 0.0}, Bad{-91.0, 0.0}}) {
    auto r = call("set_place", {{"paths", {"/lib/sea.mp4"}}, {"lat", b.lat}, {"lon", b.lon}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid location.");
  }
  // JSON has no NaN or infinity, so these values go straight to the function.
  EXPECT_EQ(set_place(dirs, *state, {"/x"}, 10, std::numeric_limits<double>::infinity()).error(), "Invalid location.");
  EXPECT_EQ(set_place(dirs, *state, {"/x"}, std::nan(""), 10).error(), "Invalid location.");
  EXPECT_EQ(set_place(dirs, *state, {"/x"}, 10, std::nan("")).error(), "Invalid location.");
  EXPECT_EQ(read_places_file(dirs).manual.size(), 3u);
  struct Wrap {
    double in, out;
  };
  // Whole turns of 360 are removed: 190 becomes -170, -190 becomes 170 and 540 becomes 180, which
  // is written as -180.
  for (const Wrap& w : {Wrap{190, -170}, Wrap{-190, 170}, Wrap{-180, -180}, Wrap{540, -180}, Wrap{1e300, 0}}) {
    auto r = set_place(dirs, *state, {"/lib/sea.mp4"}, 1, w.in);
    ASSERT_TRUE(r);
    EXPECT_GE(read_places_file(dirs).manual.at("/lib/sea.mp4").second, -180.0) << w.in;
    EXPECT_LT(read_places_file(dirs).manual.at("/lib/sea.mp4").second, 180.0) << w.in;
    // A double near 1e300 cannot resolve single degrees, so only the range of the result is
    // checked.
    if (w.in != 1e300) {
      EXPECT_EQ(read_places_file(dirs).manual.at("/lib/sea.mp4").second, w.out) << w.in;
    }
  }

  // Clearing uncovers the automatic position underneath: andorra.jpg returns to 42.5075, while
  // none.mp4 has no position left and drops out. A path that was never pinned is no error.
  list = listed(call("clear_place", {{"paths", {"/lib/andorra.jpg", "/lib/none.mp4", "/never-pinned"}}}));
  EXPECT_EQ(list["/lib/andorra.jpg"]["manual"], false);
  EXPECT_EQ(list["/lib/andorra.jpg"]["lat"], 42.5075);
  EXPECT_FALSE(list.contains("/lib/none.mp4"));
  EXPECT_EQ(call("clear_place", {{"paths", 5}}).error().rfind("invalid args `paths` for command `clear_place`", 0), 0u);
}

// The list is kept between calls, but never past a change of places.json or of the library.
TEST_F(PlacesTest, TheKeptListFollowsTheFileAndTheLibrary) {
  add_library({{"/lib/a.jpg", "image", 1}, {"/lib/b.jpg", "image", 1}});
  // c.jpg has a position but is not in the library yet, and b.jpg is in the library without a
  // position.
  write_file(R"({"auto":{"/lib/a.jpg":{"mtime":1,"gps":[48.8566,2.3522],"reader":2},)"
             R"("/lib/c.jpg":{"mtime":1,"gps":[35.68,139.69],"reader":2}}})");
  auto paths = [&] {
    std::vector<std::string> out;
    for (const auto& [path, r] : listed(call("list_places", json::object()))) out.push_back(path);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(paths(), V{"/lib/a.jpg"});
  EXPECT_EQ(paths(), V{"/lib/a.jpg"});
  // places.json does not change here, so the list has to follow the library on its own account.
  add_library({{"/lib/c.jpg", "image", 1}});  // rows appended
  EXPECT_EQ(paths(), (V{"/lib/a.jpg", "/lib/c.jpg"}));
  // The file rewritten with the same size: another file, another list.
  write_file(R"({"auto":{"/lib/b.jpg":{"mtime":1,"gps":[48.8566,2.3522],"reader":2},)"
             R"("/lib/c.jpg":{"mtime":1,"gps":[35.68,139.69],"reader":2}}})");
  EXPECT_EQ(paths(), (V{"/lib/b.jpg", "/lib/c.jpg"}));
  {
    auto conn = settings::connect_db(dirs, *state);
    ASSERT_TRUE(conn);
    auto t = settings::open_library_table(**conn);
    ASSERT_TRUE(t && *t);
    ASSERT_TRUE((*t)->delete_rows("path = '/lib/c.jpg'"));  // rows removed
  }
  EXPECT_EQ(paths(), V{"/lib/b.jpg"});
  // a.jpg lost its automatic entry with the rewrite, so the pin alone brings it back.
  ASSERT_TRUE(call("set_place", {{"paths", {"/lib/a.jpg"}}, {"lat", 10.0}, {"lon", 10.0}}));
  EXPECT_EQ(paths(), (V{"/lib/a.jpg", "/lib/b.jpg"}));
}

TEST_F(PlacesTest, APinThatCannotBeStoredIsReported) {
  add_library({{"/lib/a.jpg", "image", 1}});
  const fs::path tmp_name = file().string() + ".tmp";
  // The folder is not empty, so it can be neither opened as a file nor replaced by one.
  fs::create_directories(tmp_name / "blocked");  // the temporary is a folder: the write fails
  auto r = call("set_place", {{"paths", {"/lib/a.jpg"}}, {"lat", 10.0}, {"lon", 10.0}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(call("clear_place", {{"paths", {"/lib/a.jpg"}}}));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(PlacesTest, WithoutALibraryTheListIsEmpty) {
  write_file(R"({"manual":{"/a.jpg":[1,2]}})");
  // A pin exists, but no table was created; that is an empty list and not an error.
  EXPECT_EQ(*call("list_places", json::object()), "[]");
}

// ---- Media made here, read by the real probe ----

bool set_exif(const fs::path& photo, const std::map<std::string, std::string>& values) {
  try {
    auto image = Exiv2::ImageFactory::open(photo.string(), false);
    image->readMetadata();
    for (const auto& [k, v] : values) image->exifData()[k] = v;
    image->writeMetadata();
    return true;
  } catch (...) {
    return false;
  }
}

// A short video with one data track of `tag` holding `bytes`. ffmpeg's muxer only writes the
// "gpmd" sample entry, so another tag is put in its place afterwards.
bool make_telemetry_video(const fs::path& out, const std::string& tag, const std::string& bytes) {
  const fs::path data = out.string() + ".bin";
  if (!util::write_file(data, bytes)) return false;
  if (!test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x36:d=0.3", "-f", "data", "-i", data.string(), "-map",
                         "0", "-map", "1", "-c:v", "libx264", "-preset", "ultrafast", "-c:d", "copy", "-tag:d", "gpmd",
                         out.string()}))
    return false;
  if (tag == "gpmd") return true;
  auto file = util::read_file(out);
  if (!file) return false;
  // The tag has to be four bytes long, like the one it replaces, because the container stores
  // sizes and offsets in bytes. The search resumes behind each replacement, so it does not meet
  // the same spot twice.
  for (std::size_t at = file->find("gpmd"); at != std::string::npos; at = file->find("gpmd", at + 4))
    file->replace(at, 4, tag);
  return util::write_file(out, *file).ok();
}

TEST_F(PlacesTest, LibraryPlacesAreFoundNamedListedAndSearchable) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not found";
  using namespace test::streams;
  const fs::path photo = tmp.path() / "andorra.jpg", tagged = tmp.path() / "zurich.mp4",
                 sidecar = tmp.path() / "shanghai.mp4", gpmf = tmp.path() / "gopro.mov", djmd = tmp.path() / "drone.mov",
                 broken = tmp.path() / "broken.mov", plain = tmp.path() / "plain.mp4";
  ASSERT_TRUE(test::make_photo(photo));
  // 42 + 30/60 + 27/3600 = 42.5075 and 1 + 31/60 + 43/3600 = 1.5286, a point between two towns
  // where the larger one, Andorra la Vella, wins.
  ASSERT_TRUE(set_exif(photo, {{"Exif.GPSInfo.GPSLatitudeRef", "N"}, {"Exif.GPSInfo.GPSLatitude", "42/1 30/1 27/1"},
                               {"Exif.GPSInfo.GPSLongitudeRef", "E"}, {"Exif.GPSInfo.GPSLongitude", "1/1 31/1 43/1"}}));
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x36:d=0.3", "-c:v", "libx264", "-preset",
                                "ultrafast", "-metadata", "location=+47.3667+008.5500/", tagged.string()}));
  ASSERT_TRUE(test::make_video(sidecar));
  // The first cue holds 0,0, which is no position, so the second has to be used, with its spaces,
  // its odd spelling of the key and mixed line ends.
  ASSERT_TRUE(util::write_file(tmp.path() / "shanghai.SRT",
                               "1\r\n00:00:00,000 --> 00:00:01,000\n[latitude: 0.0] [longitude: 0.0]\r\n\r\n2\n"
                               "00:00:01,000 --> 00:00:02,000\r\n[latitude : 31.2222] [longtitude : 121.4581]\n"));
  // The divisor 10000000 turns -164332000 and 1793645000 into -16.4332 and 179.3645, the
  // coordinates of Labasa in Fiji.
  ASSERT_TRUE(make_telemetry_video(gpmf, "gpmd", nest("DEVC", nest("STRM", scal({10000000, 10000000}) + gpsf(3) +
                                                                                gps5(-164332000, 1793645000)))));
  ASSERT_TRUE(make_telemetry_video(djmd, "djmd", fmsg(3, fmsg(7, fvar(1, 1) + position(41.9027, 12.4541)))));
  // A track that ends inside a nested length: no position, no crash.
  ASSERT_TRUE(make_telemetry_video(broken, "djmd", fmsg(3, fmsg(7, position(41.9, 12.4))).substr(0, 12)));
  ASSERT_TRUE(test::make_video(plain));
  add_library({{photo.string(), "image", 1}, {tagged.string(), "clip", 1}, {sidecar.string(), "clip", 1},
               {gpmf.string(), "clip", 1}, {djmd.string(), "clip", 1}, {broken.string(), "clip", 1},
               {plain.string(), "clip", 1}});

  PlacesPassEnv env;
  env.dirs = dirs;
  env.state = state.get();
  test::LogCapture log("tolvane_lib::index::places");
  ASSERT_TRUE(places_run(env));
  EXPECT_EQ(log.count_containing("places: the djmd track 1 of " + broken.string() + " holds no readable position"), 1);
  Store s = read_places_file(dirs);
  // Files without a position are stored too, so that an unchanged file is not read again at the
  // next pass.
  ASSERT_EQ(s.autos.size(), 7u);
  EXPECT_FALSE(s.autos.at(broken.string()).gps);
  EXPECT_FALSE(s.autos.at(plain.string()).gps);

  const auto answer = call("list_places", json::object());
  auto list = listed(answer);
  ASSERT_EQ(list.size(), 5u) << *answer;
  auto city = [&](const fs::path& p) { return list[p.string()]["place"].value("city", std::string("?")); };
  EXPECT_EQ(city(photo), "Andorra la Vella");
  EXPECT_EQ(city(tagged), "Zürich");
  EXPECT_EQ(city(sidecar), "Shanghai");
  EXPECT_EQ(list[gpmf.string()]["place"]["country"], "Fiji");
  EXPECT_EQ(city(djmd), "Rome");  // the capital outweighs the Vatican 5 km away

  // Pinned by hand, then searchable by the pin's place name.
  ASSERT_TRUE(call("set_place", {{"paths", {plain.string()}}, {"lat", 42.5073}, {"lon", 1.5341}}));
  // The name is asked for in lower case, while the table spells it les Escaldes.
  auto hits = search::text_search("les escaldes", 10, std::nullopt, search::library_text_sources(dirs, *state));
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ(hits->front().path, plain.string());
  hits = search::text_search("clips in Andorra", 10, std::nullopt, search::library_text_sources(dirs, *state));
  ASSERT_TRUE(hits) << hits.error();
  std::set<std::string> paths;
  for (const auto& h : *hits) paths.insert(h.path);
  // The photo is a hit as well, so the word clips does not narrow the result to videos; both
  // places lie in Andorra.
  EXPECT_EQ(paths, (std::set<std::string>{photo.string(), plain.string()}));
}

}  // namespace
}  // namespace tolvane::places
