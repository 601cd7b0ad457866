/*
 * Checks how a media folder is scanned and how probe results are remembered between scans. The
 * first tests pin the cache's text form, its folder matching and its merge and update rules; the
 * later ones scan temporary trees, some with a fake process runner and some with real ffmpeg. The
 * same cache lives in two places, a ProbeCacheSlot in memory and a file under AppDirs, so a new
 * slot on the same directories shows what really reached the disk. The order of steps inside a
 * test matters: later scans rely on the cache and thumbnails that earlier ones left behind.
 */
#include "media/scan.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>

#include <mutex>
#include <set>

#include <tbb/global_control.h>

#include "util/applog.hpp"
#include "fixtures/media_fixtures.hpp"
#include "helpers/temp_dir.hpp"
#include "settings/db.hpp"
#include "helpers/log_capture.hpp"
#include "settings/sources.hpp"
#include "util/files.hpp"

namespace tolvane::media::scan {
namespace {

using test::TempDir;

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and let the test run on without the tools.
#define REQUIRE_FFMPEG() \
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed"

// One bad entry rejects the whole document, not just that entry. Unknown members are tolerated,
// while a required member that is absent, repeated, of the wrong type or out of range is not. The
// width 4294967296 is 2^32, one more than 32 bits can hold.
TEST(ProbeCacheFile, StrictReader) {
  struct Case {
    const char* name;
    const char* text;
    // No value means the text must be refused; 0 means it is accepted and holds no entries. The
    // two must stay distinct, since "{}" is a valid cache.
    std::optional<std::size_t> entries;
  } cases[] = {
      {"empty object", " {} \n", 0},
      {"array", "[]", std::nullopt},
      {"truncated", R"({"/a.mp4":{"mtime":1,"size":2,"w":3,)", std::nullopt},
      {"entry without w", R"({"/a.mp4":{"mtime":1,"size":2,"h":3}})", std::nullopt},
      {"extra member", R"({"/a.mp4":{"mtime":1.5,"size":2,"w":3,"h":4,"dur":null,"x":[1,{}]}})", 1},
      {"member twice in an entry", R"({"/a.mp4":{"mtime":1,"size":2,"w":3,"h":4,"w":3}})", std::nullopt},
      {"path twice at the top", R"({"/a.mp4":{"mtime":1,"size":2,"w":3,"h":4},"/a.mp4":{"mtime":1,"size":2,"w":5,"h":4}})", 1},
      {"negative size", R"({"/a.mp4":{"mtime":1,"size":-2,"w":3,"h":4}})", std::nullopt},
      {"fractional size", R"({"/a.mp4":{"mtime":1,"size":2.5,"w":3,"h":4}})", std::nullopt},
      {"width beyond 32 bits", R"({"/a.mp4":{"mtime":1,"size":2,"w":4294967296,"h":4}})", std::nullopt},
      {"mtime as text", R"({"/a.mp4":{"mtime":"1","size":2,"w":3,"h":4}})", std::nullopt},
      {"dur as text", R"({"/a.mp4":{"mtime":1,"size":2,"w":3,"h":4,"dur":"5"}})", std::nullopt},
      {"entry not an object", R"({"/a.mp4":[1]})", std::nullopt},
      {"text after the document", R"({} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto cache = load_probe_cache(c.text);
    // Stops the test on a mismatch, so the dereference of c.entries below is reached only when
    // both sides hold a value.
    ASSERT_EQ(cache.has_value(), c.entries.has_value()) << c.name;
    if (cache) {
      EXPECT_EQ(cache->size(), *c.entries) << c.name;
    }
  }
  // The entry count cannot show which duplicate survived, so this looks at the width: 3 comes
  // first, 5 second, and the later one wins. A repeated member inside one entry is an error
  // instead.
  auto later = load_probe_cache(R"({"/a.mp4":{"mtime":1,"size":2,"w":3,"h":4},"/a.mp4":{"mtime":1,"size":2,"w":5,"h":4}})");
  EXPECT_EQ(later->at("/a.mp4").w, 5u);
}

// Compares exact text, so member order, spacing and number form are all part of the contract. A
// whole mtime keeps its ".0", while size, w and h are written as integers.
TEST(ProbeCacheFile, WriterForm) {
  ProbeCache c;
  c["/m/a.mp4"] = Entry{1700000000.0, 2, 3, 4, std::nullopt};
  EXPECT_EQ(write_probe_cache(c), R"({"/m/a.mp4":{"mtime":1700000000.0,"size":2,"w":3,"h":4,"dur":null}})");
  c.clear();
  // Extreme values in one entry: the quote in the key must be escaped, the byte FF is not valid
  // UTF-8 and comes out as U+FFFD (EF BF BD), and the size is 2^64 - 1, which would lose digits if
  // it passed through a double.
  c["q\"\xFF"] = Entry{0.1, 18446744073709551615ull, 4294967295u, 1, 12.5};
  EXPECT_EQ(write_probe_cache(c),
            "{\"q\\\"\xEF\xBF\xBD\":{\"mtime\":0.1,\"size\":18446744073709551615,\"w\":4294967295,\"h\":1,\"dur\":12.5}}");
  EXPECT_EQ(write_probe_cache({}), "{}");
  // Whatever loads is written back in the canonical form: missing dur becomes null, extras go.
  auto back = load_probe_cache(R"({"/a":{"h":4,"w":3,"size":2,"mtime":1,"zzz":true}})");
  // The input lists its members in another order and gives mtime as the integer 1; the output has
  // the fixed order and 1.0.
  EXPECT_EQ(write_probe_cache(*back), R"({"/a":{"mtime":1.0,"size":2,"w":3,"h":4,"dur":null}})");
}

// Matching goes by whole path components, not by text prefix: "/media2/a.mp4" begins with "/media"
// but is not under it. A folder counts as under itself, doubled or trailing separators do not
// matter, and slash and backslash are equal. Letter case does matter, and a relative path is not
// under an absolute one.
TEST(ProbeCache, PathUnderFolder) {
  struct Case {
    const char* path;
    const char* folder;
    bool under;
  } cases[] = {
      {"/media/2021/a.mp4", "/media", true},  {"/media2/a.mp4", "/media", false},
      {"/media", "/media", true},             {"/media/a.mp4", "/media/", true},
      {"/media//x/a.mp4", "/media/x", true},  {"C:\\Media\\2021\\a.mp4", "C:\\Media", true},
      {"C:\\Media2\\a.mp4", "C:\\Media", false}, {"C:/Media\\a.mp4", "C:\\Media", true},
      {"/Media/a.mp4", "/media", false},      {"media/a.mp4", "/media", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_under(c.path, c.folder), c.under) << c.path << " in " << c.folder;
}

TEST(ProbeCache, UpdateUnderAFolder) {
  TempDir tmp;
  const auto dirs = platform::AppDirs::rooted(tmp.path());
  const fs::path file = *probe_cache_path(dirs);
  ProbeCacheSlot slot;
  // Entry values are given in the order mtime, size, w, h, dur. The three paths give one file in a
  // subfolder, one directly in /m and one in a sibling whose name starts with the same text.
  merge_probe_entries(dirs,
                      {{"/m/2021/a.mp4", {10, 1, 2, 3, 4.0}},
                       {"/m/b.mp4", {10, 1, 2, 3, std::nullopt}},
                       {"/m2/c.mp4", {10, 1, 2, 3, std::nullopt}}},
                      slot);
  ASSERT_TRUE(fs::exists(file));

  // Same size, mtime within half a second, same picture size: nothing changes or is written,
  // and the old duration stays.
  fs::remove(file);
  // The file was just removed, so its absence afterwards proves that no write took place. The
  // mtime 10.5 against the stored 10 is exactly half a second off and still counts as the same,
  // and the new duration 9.0 is dropped in favour of 4.0.
  update_probe_cache_under(dirs, "/m", {{"/m/2021/a.mp4", {10.5, 1, 2, 3, 9.0}}, {"/m/b.mp4", {10, 1, 2, 3, std::nullopt}}},
                           slot);
  EXPECT_FALSE(fs::exists(file));
  {
    // The inner block ends the lock before the next update, which works on the same slot.
    auto l = lock_probe_cache(slot);
    EXPECT_EQ(l.cache().at("/m/2021/a.mp4").dur, 4.0);
    EXPECT_EQ(l.cache().at("/m/2021/a.mp4").mtime, 10.0);
  }

  // A folder with no fresh entries loses its entries; the sibling /m2 keeps its own.
  update_probe_cache_under(dirs, "/m", {}, slot);
  // Reads the file rather than the slot, to show that the removal was saved as well as made in
  // memory.
  auto saved = load_probe_cache(*util::read_file(file));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 1u);
  EXPECT_TRUE(saved->contains("/m2/c.mp4"));

  // A fresh slot reads the file back; a damaged file counts as empty and is replaced.
  ProbeCacheSlot other;
  {
    auto l = lock_probe_cache(other);
    // Loading happens through the lock already held, so the slot is filled and read under one
    // lock.
    ensure_probe_cache_loaded(dirs, l);
    EXPECT_EQ(l.cache().size(), 1u);
  }
  ASSERT_TRUE(util::write_file(file, "[damaged"));
  ProbeCacheSlot third;
  // A third slot is needed because the earlier ones already hold entries in memory and might not
  // look at the damaged file. The result has one entry, /x.mp4; /m2/c.mp4 is gone with the old
  // content.
  merge_probe_entries(dirs, {{"/x.mp4", {1, 1, 1, 1, std::nullopt}}}, third);
  EXPECT_EQ(load_probe_cache(*util::read_file(file))->size(), 1u);
}

// The unit is chosen from the exact byte count before rounding. That is why 1048575, one byte
// short of 1 MB, reads "1024 KB" and 1073741823 reads "1024.0 MB". KB has no decimals, MB and GB
// have one: 769654784 / 1048576 = 734.0.
TEST(ScanItems, SizeText) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 KB"},          {524288, "512 KB"},        {1048575, "1024 KB"},
               {1048576, "1.0 MB"},  {769654784, "734.0 MB"},   {1073741823, "1024.0 MB"},
               {1073741824, "1.0 GB"}, {5583457484ull, "5.2 GB"}};
  for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

// Answers ffprobe with a 64 × 36 video of 3 s and ffmpeg by writing the frame; counts both.
class FakeMedia : public platform::ProcessRunner {
 public:
  // Atomic, and seeks is guarded by mu, because a scan may call run from several threads at once.
  std::atomic<int> probes{0}, frames{0};
  std::mutex mu;
  std::vector<std::string> seeks;
  Result<platform::ProcessOutput> run(const platform::ProcessOptions& o) override {
    // The program is recognised by its name alone, so a test has to name it "ffprobe" in its
    // tools; any other name is treated as ffmpeg.
    if (o.argv[0] == "ffprobe") {
      ++probes;
      return platform::ProcessOutput{
          0, 0, R"({"streams":[{"codec_type":"video","width":64,"height":36}],"format":{"duration":"3.0"}})", ""};
    }
    // The frame's path is taken from the last argument without its first five characters. The file
    // has to be written, since the scan expects a thumbnail on disk after ffmpeg succeeds.
    ++frames;
    // The seek time is the argument right after "-ss", so the flag must not be the last one.
    if (auto ss = std::find(o.argv.begin(), o.argv.end(), "-ss"); ss != o.argv.end()) {
      std::lock_guard l(mu);
      seeks.push_back(*(ss + 1));
    }
    (void)util::write_file(o.argv.back().substr(5), "jpeg");
    return platform::ProcessOutput{0, 0, "", ""};
  }
};

// Collects event names and payloads under a lock, as events may arrive from worker threads. Both
// are copied into strings because the views need not outlive the call.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  // The returned function keeps a pointer to this object, so the Events must outlive the scan that
  // uses it and must not be moved.
  EventSink sink() {
    return [this](std::string_view e, std::string_view p) {
      std::lock_guard l(mu);
      got.emplace_back(e, p);
    };
  }
};

// Twenty clips give progress at 8, 16 and 20. The text file is left out of both the total and the
// items.
TEST(ScanFolder, ProgressEveryEightFiles) {
  TempDir tmp;
  const fs::path lib = tmp.path() / "lib";
  fs::create_directories(lib);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(util::write_file(lib / ("c" + std::to_string(i) + ".mp4"), "x"));
  ASSERT_TRUE(util::write_file(lib / "notes.txt", "x"));
  FakeMedia fake;
  Events events;
  ProbeCacheSlot slot;
  ScanEnv env{platform::AppDirs::rooted(tmp.path() / "app"), {"ffprobe", "ffmpeg", &fake}, events.sink(), &slot};
  auto items = scan_folder(env, lib.string());
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(items->size(), 20u);
  EXPECT_EQ(fake.probes, 20);

  // Workers may report out of order, so the payloads are compared as a multiset, which also keeps
  // the repeated 20 of 20 that a set would merge.
  std::multiset<std::string> payloads;
  for (const auto& [e, p] : events.got) {
    EXPECT_EQ(e, "scan-progress");
    payloads.insert(p);
  }
  EXPECT_EQ(payloads, (std::multiset<std::string>{R"({"done":8,"total":20})", R"({"done":16,"total":20})",
                                                  R"({"done":20,"total":20})", R"({"done":20,"total":20})"}));
  // Order does matter for the last event: a listener must end on the complete count.
  EXPECT_EQ(events.got.back().second, R"({"done":20,"total":20})");

  // A 3-second clip is thumbnailed at its middle.
  EXPECT_EQ(fake.seeks, std::vector<std::string>(20, "1.50"));
  FakeMedia again;
  // A second runner starts its counters at zero. The slot is kept but the thumbnails are deleted,
  // which separates the two kinds of saved work: measurements come from the cache, images have to
  // be made anew.
  env.tools.runner = &again;
  for (const auto& item : *items) media::remove_image(item.thumb);
  auto second = scan_folder(env, lib.string());
  EXPECT_EQ(again.probes, 0) << "unchanged files are measured from the cache";
  EXPECT_EQ(again.frames, 20) << "missing thumbnails are made again";
}

// A long scan saves what it probed at checkpoints, so a scan cut short keeps its probes.
TEST(ScanFolder, CheckpointsSaveProbesDuringTheScan) {
  TempDir tmp;
  const fs::path lib = tmp.path() / "lib";
  fs::create_directories(lib);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(util::write_file(lib / ("c" + std::to_string(i) + ".mp4"), "x"));
  const auto dirs = platform::AppDirs::rooted(tmp.path() / "app");
  const fs::path cache_file = *probe_cache_path(dirs);
  // Looks at the cache file before handing the call on, so each number is what was on disk when
  // that probe began, without its own result. The vector has no lock and relies on the scan
  // running one task at a time.
  struct Watching : FakeMedia {
    fs::path file;
    std::vector<std::size_t> seen;  // cached entries on disk at each probe
    Result<platform::ProcessOutput> run(const platform::ProcessOptions& o) override {
      if (o.argv[0] == "ffprobe") {
        auto bytes = util::read_file(file);
        // Before the first save there is no file, and that counts as 0 entries. A file that is
        // there must parse, so a half-written checkpoint would break the test here.
        seen.push_back(bytes ? load_probe_cache(*bytes)->size() : 0);
      }
      return FakeMedia::run(o);
    }
  } fake;
  fake.file = cache_file;
  // The limit lasts as long as this object, so it covers both scans below. With more workers the
  // counts on disk would depend on timing.
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);  // probes in file order
  ProbeCacheSlot slot;
  ScanEnv env{dirs, {"ffprobe", "ffmpeg", &fake}, {}, &slot};
  // With an interval of zero a checkpoint is due after each probe, so the fifth probe finds the
  // four before it already saved.
  env.checkpoint_interval = std::chrono::seconds(0);
  ASSERT_TRUE(scan_folder(env, lib.string()));
  EXPECT_EQ(fake.seen, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  // Within the interval nothing is saved before the end.
  env.checkpoint_interval = std::chrono::hours(1);
  // Both the slot and the file must be new for the second scan; with either left over, the files
  // would be served from the cache and no probe would be seen.
  ProbeCacheSlot fresh;
  env.probe_cache = &fresh;
  fs::remove(cache_file);
  fake.seen.clear();
  ASSERT_TRUE(scan_folder(env, lib.string()));
  EXPECT_EQ(fake.seen, (std::vector<std::size_t>{0, 0, 0, 0, 0}));
}

TEST(ScanFolder, NotAFolder) {
  TempDir tmp;
  ASSERT_TRUE(util::write_file(tmp.path() / "f.mp4", "x"));
  // Only the directories are set. That is enough, as a bad folder is refused before tools, events
  // or cache are needed.
  ScanEnv env{platform::AppDirs::rooted(tmp.path() / "app")};
  for (const std::string& bad : {(tmp.path() / "f.mp4").string(), (tmp.path() / "missing").string()}) {
    auto r = scan_folder(env, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "不是有效目录: " + bad);
  }
  // Refused folders must leave no pending import behind, so the folder check has to come before
  // the folder is marked for scanning.
  EXPECT_TRUE(settings::load_pending_imports(env.dirs).empty());

  // An unresolvable local data folder fails after the folder was marked for scanning.
  ScanEnv broken{platform::AppDirs::unresolvable("no home folder")};
  // The folder itself is valid here, so the failure comes from the data directories, and their
  // error text is passed on unchanged.
  auto r = scan_folder(broken, tmp.path().string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no home folder");
}

TEST(ScanFolder, EmptyFolderDropsItsCacheEntries) {
  TempDir tmp;
  const fs::path lib = tmp.path() / "lib";
  fs::create_directories(lib / "sub");
  ProbeCacheSlot slot;
  Events events;
  ScanEnv env{platform::AppDirs::rooted(tmp.path() / "app"), {}, events.sink(), &slot};
  // Seeds an entry for a file that does not exist, so the scan has something to drop and a cache
  // file to rewrite.
  merge_probe_entries(env.dirs, {{(lib / "gone.mp4").string(), {1, 1, 1, 1, std::nullopt}}}, slot);
  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  // The extra sink is taken off again with pop_back right after the scan. That removes the right
  // one only while nobody adds another sink in between, and it must happen before an assertion can
  // leave the test.
  util::applog::logger("tolvane_lib::scan")->sinks().push_back(log);
  auto items = scan_folder(env, lib.string());
  util::applog::logger("tolvane_lib::scan")->sinks().pop_back();
  const auto logged = log->last_raw();
  ASSERT_EQ(logged.size(), 1u);
  const std::string line(logged[0].payload.begin(), logged[0].payload.end());
  // The line ends with the elapsed time, which varies, so it is cut after the last comma and
  // space; the check below wants just the closing "s".
  EXPECT_EQ(line.substr(0, line.rfind(", ") + 2), "scan: 0 files under " + lib.string() + ", 0 probed, ");
  EXPECT_EQ(line.back(), 's');
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  // An empty folder still reports once, 0 of 0, so a listener learns that the scan is over.
  ASSERT_EQ(events.got.size(), 1u);
  EXPECT_EQ(events.got[0].second, R"({"done":0,"total":0})");
  // A finished scan leaves the folder pending at the "index" stage. The text is joined by hand,
  // which works as long as the temporary path needs no JSON escaping.
  EXPECT_EQ(settings::pending_imports_command(env.dirs), R"([{"root":")" + lib.string() + R"(","stage":"index"}])");
  EXPECT_EQ(*util::read_file(*probe_cache_path(env.dirs)), "{}");
}

// Runs one tree through several scans in turn, each building on the state of the last: a first
// scan, an unchanged one, a replaced photo, another spelling of the folder and a mended file.
TEST(ScanFolder, RealMedia) {
  REQUIRE_FFMPEG();
  TempDir tmp;
  const fs::path lib = tmp.path() / "lib";
  fs::create_directories(lib / "b" / "deep");
  ASSERT_TRUE(test::make_video(lib / "-x.mp4", {.seconds = 1.0, .audio = true}));
  ASSERT_TRUE(test::make_video(lib / "b" / "deep" / "Zed.final.MOV"));
  ASSERT_TRUE(test::make_photo(lib / "b" / "IMG_0001.JPG", 64, 36));
  ASSERT_TRUE(test::make_photo(lib / "IMG_0001.JPG", 36, 64));
  ASSERT_TRUE(util::write_file(lib / "notes.txt", "text"));
  ASSERT_TRUE(util::write_file(lib / "fake.mp4", "not a video"));
  ASSERT_TRUE(util::write_file(lib / "empty.jpg", ""));
  ASSERT_TRUE(util::write_file(lib / "skip.mp4", "excluded"));
  fs::create_directory_symlink(lib / "b", lib / "link");  // not followed

  test::CountingRunner runner;
  ProbeCacheSlot slot;
  ScanEnv env{platform::AppDirs::rooted(tmp.path() / "app"), test::counting_tools(runner), {}, &slot};
  const std::string root = lib.string() + "/";  // the folder text stands as given
  test::LogCapture log("tolvane_lib::scan");
  // The excluded path is spelled with the same root text as the scan uses, and it must be stored
  // before the scan starts.
  settings::update_excluded(env.dirs, [&](settings::ExcludedPaths& ex) { ex.insert(root + "skip.mp4"); });

  auto items = scan_folder(env, root);
  ASSERT_TRUE(items) << items.error();
  std::vector<std::string> names, paths;
  for (const auto& i : *items) {
    names.push_back(i.name);
    paths.push_back(i.path);
  }
  // Items come sorted by name, the file name without its last extension, so "Zed.final.MOV" keeps
  // its inner dot. Two items share a name and their order is not fixed, hence the paths are
  // compared as a set.
  EXPECT_EQ(names, (std::vector<std::string>{"-x", "IMG_0001", "IMG_0001", "Zed.final"}));
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
            (std::set<std::string>{root + "-x.mp4", root + "IMG_0001.JPG", root + "b/IMG_0001.JPG",
                                   root + "b/deep/Zed.final.MOV"}));
  const ScanItem& clip = items->at(0);
  EXPECT_EQ(clip.id, settings::path_id(root + "-x.mp4"));
  EXPECT_EQ(clip.kind, "clip");
  EXPECT_EQ(clip.format, "MP4");
  EXPECT_EQ(clip.w, 64u);
  EXPECT_EQ(clip.h, 36u);
  ASSERT_TRUE(clip.dur);
  EXPECT_NEAR(*clip.dur, 1.0, 0.1);
  EXPECT_EQ(clip.size, size_text(fs::file_size(lib / "-x.mp4")));
  EXPECT_EQ(clip.thumb, (tmp.path() / "app/local/thumbs" / (clip.id + ".jpg")).string());
  for (const auto& i : *items) {
    EXPECT_TRUE(media::image_is_current(i.path, i.thumb)) << i.path;
    if (i.kind == "image") {
      EXPECT_FALSE(i.dur);
      EXPECT_EQ(i.format, "JPG");
    }
  }
  // Since the two photos may come in either order, their ratios are checked as a sum: 64/36 +
  // 36/64 is the same both ways.
  EXPECT_DOUBLE_EQ(items->at(1).ratio + items->at(2).ratio, 64.0 / 36 + 36.0 / 64);
  std::vector<std::string> keys;
  // Held in a variable because items() refers to the JSON object; on a temporary, the loop would
  // read an object already destroyed.
  const auto clip_json = to_json(clip);
  for (const auto& [k, v] : clip_json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "name", "kind", "dur", "w", "h", "size", "format", "ratio",
                                           "thumb"}));
  EXPECT_EQ(settings::pending_imports_command(env.dirs), R"([{"root":")" + root + R"(","stage":"index"}])");

  // The non-media file and the empty photo give no item; each is logged once with its reason
  // and remembered without a picture size.
  const fs::path cache_file = *probe_cache_path(env.dirs);
  auto cached = load_probe_cache(*util::read_file(cache_file));
  ASSERT_TRUE(cached);
  // Four items plus the two failures. The text file and the excluded clip are not remembered.
  EXPECT_EQ(cached->size(), 6u);
  EXPECT_EQ(cached->at(root + "fake.mp4").w, 0u);
  EXPECT_EQ(cached->at(root + "empty.jpg").h, 0u);
  EXPECT_EQ(log.count_containing("skipping " + root + "fake.mp4: no video stream"), 1);
  EXPECT_EQ(log.count_containing("skipping " + root + "empty.jpg: the file is empty"), 1);

  // Unchanged: no helper program, no rewrite of the cache file.
  struct stat before {};
  ::stat(cache_file.c_str(), &before);
  const int started = runner.started;
  auto again = scan_folder(env, root);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 4u);
  EXPECT_EQ(runner.started, started) << "files that give no item are not probed again while unchanged";
  EXPECT_EQ(log.count_containing("skipping"), 2);
  struct stat after {};
  ::stat(cache_file.c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // The inode shows a replacement by a new file, the time stamp a rewrite in place; together they
  // show that the file was left alone.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A file changed at the same path is probed again and gets a new thumbnail.
  ASSERT_TRUE(test::make_photo(lib / "IMG_0001.JPG", 128, 64));
  auto changed = scan_folder(env, root);
  ASSERT_TRUE(changed);
  // Searched by path, since the name IMG_0001 belongs to two items.
  const auto it = std::find_if(changed->begin(), changed->end(), [&](const ScanItem& i) { return i.path == root + "IMG_0001.JPG"; });
  ASSERT_NE(it, changed->end());
  EXPECT_EQ(it->w, 128u);
  auto thumb = media::probe_video(media::MediaTools::from_path(), it->thumb);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width, 128u);

  // Without the trailing separator the paths are spelt alike, so the cache still serves.
  const int before_plain = runner.started;
  auto plain = scan_folder(env, lib.string());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->at(0).path, lib.string() + "/-x.mp4");
  EXPECT_EQ(runner.started, before_plain);

  // A remembered failure lasts only while the file is unchanged.
  ASSERT_TRUE(test::make_video(lib / "fake.mp4"));
  auto mended = scan_folder(env, lib.string());
  ASSERT_TRUE(mended);
  // The four earlier items plus the mended clip, whose remembered failure no longer matches the
  // file.
  EXPECT_EQ(mended->size(), 5u);
}

// Photos have no duration (ffprobe's one frame of 0.04 s is not a length, even when an older
// cache file holds it), are measured upright, and HEIC and TIFF get real thumbnails.
TEST(ScanFolder, PhotosAsTheViewerSeesThem) {
  REQUIRE_FFMPEG();
  TempDir tmp;
  const fs::path lib = tmp.path() / "lib";
  fs::create_directories(lib);
  ASSERT_TRUE(test::make_photo(lib / "a.jpg", 64, 36));
  ASSERT_TRUE(test::make_photo(lib / "b.tif", 640, 480));
  ASSERT_TRUE(test::make_halves_photo(lib / "c.jpg"));
  // Orientation 6 means a quarter turn for display, so the expected width and height are swapped
  // to 36 × 64, in the item and in its thumbnail.
  ASSERT_TRUE(test::set_exif_orientation(lib / "c.jpg", 6));
  ASSERT_EQ(test::make_heic(lib / "d.heic"), "");
  ProbeCacheSlot slot;
  ScanEnv env{platform::AppDirs::rooted(tmp.path() / "app"), media::MediaTools::from_path(), {}, &slot};
  const std::string a = (lib / "a.jpg").string();
  // The seeded entry carries the photo's real mtime and size, so it has to be made after the file
  // and counts as current. The scan then takes 64 × 36 from it but must not take over the 0.04.
  merge_probe_entries(env.dirs,
                      {{a, Entry{settings::file_mtime_secs(lib / "a.jpg"), fs::file_size(lib / "a.jpg"), 64, 36, 0.04}}},
                      slot);

  auto items = scan_folder(env, lib.string());
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 4u);
  // Rows follow the items' name order, a to d. The TIFF's thumbnail is scaled to a height of 320:
  // 640 × 320 / 480 = 426.7, rounded to 427. The smaller pictures are not enlarged.
  struct Want {
    uint32_t w, h;
    std::pair<int, int> thumb;
  } want[] = {{64, 36, {64, 36}}, {640, 480, {427, 320}}, {36, 64, {36, 64}}, {64, 36, {64, 36}}};  // TIFF by ffmpeg
  for (std::size_t i = 0; i < 4; ++i) {
    const ScanItem& item = items->at(i);
    EXPECT_FALSE(item.dur) << item.path;
    EXPECT_EQ(std::make_pair(item.w, item.h), std::make_pair(want[i].w, want[i].h)) << item.path;
    // FF D8 opens a JPEG file, so TIFF and HEIC sources must have been converted rather than
    // copied.
    EXPECT_EQ(util::read_file(item.thumb)->substr(0, 2), "\xFF\xD8") << item.path;
    auto t = media::probe_video(media::MediaTools::from_path(), item.thumb);
    ASSERT_TRUE(t) << item.path;
    EXPECT_EQ(std::make_pair(static_cast<int>(t->width), static_cast<int>(t->height)), want[i].thumb) << item.path;
  }
  // The first item is the photo with the seeded 0.04, so this shows that the value does not reach
  // the JSON either.
  EXPECT_EQ(to_json(items->at(0))["dur"], nullptr);
}

}  // namespace
}  // namespace tolvane::media::scan
