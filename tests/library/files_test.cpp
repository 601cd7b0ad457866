/*
 * Checks how library files are trashed, removed from the index, measured and cleared from the
 * cache. The fixture fills a real index table in a temporary folder, and its tests compare the
 * returned counts with the rows and files that remain. The trash itself is tested in a separate
 * process with its own data folder, and folder sizes are tested on trees with links and very deep
 * paths. The clearing test also covers the shared AppState, whose lock, connection and row caches
 * must follow what happens on disk.
 */
#include "library/files.hpp"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "helpers/run_task.hpp"
#include "helpers/temp_dir.hpp"
#include "settings/db.hpp"
#include "speech/speech.hpp"
#include "platform/process.hpp"
#include "settings/sources.hpp"
#include "util/files.hpp"

namespace tolvane::library {
namespace {

namespace fs = std::filesystem;

// The id is derived from the path, so two rows with the same path belong to the same item. The
// vector length of 4 must match the width given when the table is prepared in SetUp.
index::LibraryRow row(const std::string& path) {
  index::LibraryRow r;
  r.video_id = settings::path_id(path);
  r.path = path;
  r.name = "n";
  r.kind = "clip";
  r.thumb = "t";
  r.source_root = "/m";
  r.vector.assign(4, 0.5f);
  return r;
}

// Members are initialised in order, so tmp has to stand before dirs, which is rooted in it. The
// state is held by a shared pointer because clear_cache takes it that way for work that runs as a
// task.
struct FilesFixture : ::testing::Test {
  test::TempDir tmp;
  platform::AppDirs dirs = platform::AppDirs::rooted(tmp.path());
  std::shared_ptr<settings::AppState> state = std::make_shared<settings::AppState>();

  void SetUp() override {
    auto conn = settings::connect_db(dirs, *state).value();
    auto t = index::prepare_library_table(*conn, 4, dirs).value();
    // One path has two rows, so the tests can tell whether removing an item takes all of its rows
    // or only one.
    std::vector<index::LibraryRow> rows{row("/m/a.mp4"), row("/m/a.mp4"), row("/m/b.mp4"), row("/m/c.jpg")};
    ASSERT_TRUE(index::flush_library_rows(t, rows, 4).ok());
  }
  std::int64_t rows_of(const std::string& path) {
    auto conn = settings::connect_db(dirs, *state).value();
    // The table is opened anew for each count, and the path is quoted because it becomes part of a
    // filter expression.
    return settings::open_library_table(*conn).value()->count_rows("path = " + settings::quote_sql_literal(path)).value();
  }
};

TEST_F(FilesFixture, TrashingReportsWhatCouldNotMoveAndKeepsItsRows) {
  std::vector<std::string> asked;
  // This replacement moves nothing and only records what it was asked, so the paths need not
  // exist. It refuses one of them to show that the items after a failure are still tried.
  TrashFn trash = [&](const fs::path& p) -> Status {
    asked.push_back(p.string());
    if (p == "/m/b.mp4") return fail("in use");
    return {};
  };
  auto out = trash_items(dirs, *state, {"/m/a.mp4", "/m/b.mp4", "/m/c.jpg"}, trash);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(asked, (std::vector<std::string>{"/m/a.mp4", "/m/b.mp4", "/m/c.jpg"}));
  // The summary describes what is left, not what was removed: of four rows, two for a.mp4 and one
  // for c.jpg are gone, and the refused b.mp4 keeps its single row.
  EXPECT_EQ(trash_outcome_json(*out), R"({"summary":{"videos":1,"frames":1},"failed":["/m/b.mp4"]})");
  EXPECT_EQ(rows_of("/m/a.mp4"), 0);
  EXPECT_EQ(rows_of("/m/b.mp4"), 1);

  auto none = trash_items(dirs, *state, {}, trash);
  ASSERT_TRUE(none.ok());
  // An empty request still reports the current counts, and the earlier failure is not carried
  // over.
  EXPECT_EQ(trash_outcome_json(*none), R"({"summary":{"videos":1,"frames":1},"failed":[]})");
}

TEST_F(FilesFixture, RemovingExcludesOnlyWhenAskedAndAddsPathsAsGiven) {
  const fs::path excluded = *settings::excluded_json_path(dirs);
  auto counts = remove_items(dirs, *state, {"/m/a.mp4"}, false);
  ASSERT_TRUE(counts.ok()) << counts.error();
  // Both rows of a.mp4 are gone, so b.mp4 and c.jpg remain with one row each.
  EXPECT_EQ(library_counts_json(*counts), R"({"videos":2,"frames":2})");
  EXPECT_FALSE(fs::exists(excluded));

  // A path the index does not know is no error: it changes no counts but is still written to the
  // exclusion list.
  counts = remove_items(dirs, *state, {"/m/b.mp4", "/elsewhere/not indexed.mp4"}, true);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(library_counts_json(*counts), R"({"videos":1,"frames":1})");
  EXPECT_EQ(settings::load_excluded(dirs), (settings::ExcludedPaths{"/m/b.mp4", "/elsewhere/not indexed.mp4"}));
}

// The real trash: a private XDG data folder on the same file system as the file, so GIO uses
// its Trash folder; a missing path fails and nothing else happens.
TEST(Trash, MovesIntoTheFreedesktopTrashAndFailsForMissingPaths) {
  test::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data);
  ASSERT_TRUE(util::write_file(data / "clip.mp4", "x").ok());
  // The helper runs as its own process so that the changed data and home folders apply to it alone
  // and the test's environment stays as it was.
  auto out = platform::run_process({{std::string(TOLVANE_TEST_HELPERS) + "/tolvane_test_trash",
                                     (data / "clip.mp4").string(), (data / "gone.mp4").string()},
                                    std::nullopt,
                                    {{"XDG_DATA_HOME", data.string()}, {"HOME", tmp.path().string()}},
                                    std::nullopt});
  ASSERT_TRUE(out.ok()) << out.error();
  // The helper reports on the paths in the order given, one line for each: the existing clip
  // first, then the missing file.
  const auto nl = out->out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out->out << out->err;
  EXPECT_EQ(out->out.substr(0, nl), "ok");
  EXPECT_TRUE(out->out.substr(nl + 1).starts_with("error: ")) << out->out;
  EXPECT_FALSE(fs::exists(data / "clip.mp4"));
  // A freedesktop trash keeps the file under files and a matching record under info, so both must
  // be there.
  EXPECT_TRUE(fs::exists(data / "Trash" / "files" / "clip.mp4"));
  EXPECT_TRUE(fs::exists(data / "Trash" / "info" / "clip.mp4.trashinfo"));
}

TEST(CacheSizes, MegabytesRoundOnceAndLinksCountNothing) {
  struct Case {
    std::uint64_t bytes;
    double mb;
  };
  // A megabyte is 1048576 bytes here, rounded to one decimal. 1100000 bytes are 1.049 and give
  // 1.0, while 1101005 bytes are just above 1.05 and give 1.1. Rounding to two decimals first
  // would lift 1.049 to 1.05 and then wrongly to 1.1.
  for (const Case& c : {Case{0, 0.0}, Case{1050000, 1.0}, Case{1100000, 1.0}, Case{1101005, 1.1}, Case{150000, 0.1}})
    EXPECT_DOUBLE_EQ(megabytes(c.bytes), c.mb) << c.bytes;

  test::TempDir tmp;
  auto dirs = platform::AppDirs::rooted(tmp.path());
  // None of the folders exist yet, and they count as zero instead of failing.
  EXPECT_EQ(cache_sizes_json(cache_sizes(dirs)), R"({"thumbs_mb":0.0,"frames_mb":0.0,"index_mb":0.0,"total_mb":0.0})");
  const fs::path local = *dirs.local_data(), app = *dirs.app_data();
  fs::create_directories(local / "thumbs" / "sub");
  fs::create_directories(local / "frames");
  fs::create_directories(app / "indexes");
  // Each of the three files is 50000 bytes, about 0.048 MB, and shows as 0.0. The total is rounded
  // from the summed bytes instead: 150000 bytes are 0.143 MB and show as 0.1.
  ASSERT_TRUE(util::write_file(local / "thumbs" / "sub" / "a.jpg", std::string(50000, 'a')).ok());
  ASSERT_TRUE(util::write_file(local / "frames" / "b.jpg", std::string(50000, 'b')).ok());
  ASSERT_TRUE(util::write_file(app / "indexes" / "c", std::string(50000, 'c')).ok());
  ASSERT_TRUE(util::write_file(tmp.path() / "big", std::string(3000000, 'x')).ok());
  // The link's target lies outside the measured folders. Following it would add 3000000 bytes to
  // the frames folder.
  fs::create_symlink(tmp.path() / "big", local / "frames" / "link.jpg");
  EXPECT_EQ(folder_size(local / "frames"), 50000u);
  EXPECT_EQ(cache_sizes_json(cache_sizes(dirs)), R"({"thumbs_mb":0.0,"frames_mb":0.0,"index_mb":0.0,"total_mb":0.1})");
}

// Removes everything inside the open folder `dir` by names relative to it (closes `dir`).
void remove_tree_at(int dir) {
  DIR* d = ::fdopendir(dir);
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Opening as a folder without following links sorts the entries: a real subfolder opens and is
    // emptied first, while a file or link fails to open and is unlinked by name. The recursive
    // call closes the descriptor it is given.
    const int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (sub >= 0) {
      remove_tree_at(sub);
      ::unlinkat(::dirfd(d), name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(::dirfd(d), name.c_str(), 0);
    }
  }
  ::closedir(d);
}

// Entries whose full path is longer than the system allows cannot be opened by path: the
// walk skips nothing it can reach by folder and still counts every file around them.
TEST(CacheSizes, FolderSizeWalksPastEntriesItCannotOpenByPath) {
  test::TempDir tmp;
  const fs::path top = tmp.path() / "frames";
  fs::create_directories(top);
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  constexpr int kLevels = 24;  // 24 × 251 characters: well past PATH_MAX
  const std::string name(250, 'd');
  std::uint64_t expected = 0;
  for (int level = 0; level < kLevels; ++level) {
    const int f = ::openat(dir, "f.jpg", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(f, 0);
    // Each level's file is one byte longer than the one above, so a skipped or doubly counted
    // level changes the sum. The 24 files come to 24 * 1000 + 276 = 24276 bytes.
    const std::string bytes(1000 + level, 'x');
    ASSERT_EQ(::write(f, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(f);
    expected += bytes.size();
    ASSERT_EQ(::mkdirat(dir, name.c_str(), 0755), 0);
    // The next folder is opened relative to the current one, so the current descriptor may only be
    // closed afterwards. No call here needs the full path, which soon becomes too long to use.
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(dir);
    ASSERT_GE(next, 0);
    dir = next;
  }
  ::close(dir);
  EXPECT_EQ(folder_size(top), expected);
  // A path to a single file gives that file's own size, here the 1000 bytes of the top level, and
  // a missing path gives zero.
  EXPECT_EQ(folder_size(top / "f.jpg"), 1000u);
  EXPECT_EQ(folder_size(top / "missing"), 0u);
  remove_tree_at(::open(top.c_str(), O_RDONLY | O_DIRECTORY));
}

TEST_F(FilesFixture, ClearingWaitsForTheIndexLockAndDropsTheConnectionAndRowCaches) {
  const fs::path local = *dirs.local_data(), app = *dirs.app_data();
  fs::create_directories(local / "thumbs");
  ASSERT_TRUE(util::write_file(local / "thumbs" / "a.jpg", std::string(1101005, 'a')).ok());
  ASSERT_TRUE(settings::write_sources(dirs, {"/m"}).ok());
  ASSERT_TRUE(util::write_file(app / "session.json", "{}").ok());
  // One row in each cache makes its pointer non-null, so the check after clearing can tell that
  // the cache was dropped.
  state->speech_rows.set(std::make_shared<const std::vector<settings::SpeechRow>>(1));
  state->caption_rows.set(std::make_shared<const std::vector<settings::TextRow>>(1));
  state->ocr_rows.set(std::make_shared<const std::vector<settings::TextRow>>(1));
  const double before_index = cache_sizes(dirs).index_mb;

  // The test takes the lock itself and so plays the part of a running indexing pass.
  auto held = state->index_lock.try_lock();
  ASSERT_TRUE(held);
  std::promise<double> done;
  platform::runtime::spawn_task([&]() -> platform::runtime::Task<void> {
    done.set_value(co_await clear_cache(dirs, state));
  });
  auto result = done.get_future();
  // Nothing is deleted while an indexing pass holds the lock.
  EXPECT_TRUE(fs::exists(app / "sources.json"));
  EXPECT_TRUE(state->db.get());
  // The lock has to be released before the result is awaited, because clear_cache waits for it and
  // get() would otherwise never return.
  held->release();
  const double total = result.get();

  // The 1.1 is the rounded size of the thumbnail, and before_index was rounded separately. Their
  // sum may therefore differ by one step of 0.1 from a total rounded once.
  EXPECT_NEAR(total, 1.1 + before_index, 0.11);
  EXPECT_TRUE(fs::is_directory(local / "thumbs") && fs::is_empty(local / "thumbs"));
  // The frames folder was not created by this test, so clearing leaves both cache folders in place
  // and empty whether or not they existed before.
  EXPECT_TRUE(fs::is_directory(local / "frames") && fs::is_empty(local / "frames"));
  EXPECT_FALSE(fs::exists(app / settings::kIndexDbFolder));
  EXPECT_FALSE(fs::exists(app / "sources.json") || fs::exists(app / "session.json"));
  EXPECT_FALSE(state->db.get() || state->speech_rows.get() || state->caption_rows.get() || state->ocr_rows.get());
  EXPECT_TRUE(settings::read_sources(dirs).empty());
  // Connecting again after the clearing must work with the same state, and the new database has no
  // library table, which shows as an empty optional and not as an error.
  auto conn = settings::connect_db(dirs, *state).value();
  EXPECT_FALSE(settings::open_library_table(*conn).value().has_value());
}

}  // namespace
}  // namespace tolvane::library
