/*
 * Calls the functions behind the shell's commands directly, without the dispatcher: item tags and
 * titles, projects, library status, the file manager, the folder picker's answer, audio length and
 * cancelling a preview. Tests that write data use folders rooted in a temporary directory, so what
 * one call stores the next reads back from disk. Desktop actions go through replaceable callbacks,
 * so no window opens.
 */
#include "app/shell.hpp"
#include "index/text.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "fixtures/media_fixtures.hpp"
#include "helpers/temp_dir.hpp"
#include "export/preview_jobs.hpp"
#include "cuts/projects.hpp"
#include "settings/item_meta.hpp"
#include "util/files.hpp"

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;
using util::json;

struct ShellCommands : ::testing::Test {
  test::TempDir tmp;
  platform::AppDirs dirs = platform::AppDirs::rooted(tmp.path());
  // A missing file reads as "", which differs from the "{}" of a file whose entries are all gone.
  std::string meta_text() {
    return util::read_file(*settings::item_meta_json_path(dirs)).value_or("");
  }
};

TEST_F(ShellCommands, ItemMetaKeepsTagsRatingAndTitleApart) {
  // A path without an entry gives the defaults, and the title key is left out rather than empty.
  EXPECT_EQ(util::dump_compact(get_item_meta(dirs, "/v/a.mp4")), R"({"tags":[],"rating":0})");
  // The rating is capped, 9 becoming 5, while tags are stored as given, with duplicates and outer
  // spaces.
  ASSERT_TRUE(set_item_meta(dirs, "/v/a.mp4", {"x", "x", " y "}, 9));
  ASSERT_TRUE(set_item_title(dirs, "/v/a.mp4", "\u3000 Beach\t\n"));
  EXPECT_EQ(util::dump_compact(get_item_meta(dirs, "/v/a.mp4")),
            R"({"tags":["x","x"," y "],"rating":5,"title":"Beach"})");
  // Clearing tags and rating keeps the entry for its title; clearing the title then drops it.
  ASSERT_TRUE(set_item_meta(dirs, "/v/a.mp4", {}, 0));
  EXPECT_EQ(util::dump_compact(list_item_titles(dirs)), R"({"/v/a.mp4":"Beach"})");
  // A no-break space counts as space, so this title trims to nothing and clears the stored one.
  ASSERT_TRUE(set_item_title(dirs, "/v/a.mp4", " \u00a0 "));
  EXPECT_EQ(util::dump_compact(get_item_meta(dirs, "/v/a.mp4")), R"({"tags":[],"rating":0})");
  EXPECT_EQ(meta_text(), "{}");
  // An entry that has tags but no title does not show up in the list of titles.
  ASSERT_TRUE(set_item_meta(dirs, "/v/b.mp4", {"t"}, 0));
  EXPECT_EQ(util::dump_compact(list_item_titles(dirs)), "{}");
}

// Both setters return the error that the data folder cannot be located.
TEST_F(ShellCommands, WritingCommandsFailWithoutDataFolder) {
  auto none = platform::AppDirs::unresolvable("no home");
  EXPECT_EQ(set_item_meta(none, "/a", {"t"}, 1).error(), "无法定位数据目录");
  EXPECT_EQ(set_item_title(none, "/a", "t").error(), "无法定位数据目录");
}

TEST(TrimUnicodeSpace, Cases) {
  // Spaces outside ASCII are trimmed as whole characters: U+2003 and U+2029 go, while the two
  // bytes of é stay together.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a b  ", "a b"}, {"\u2003x\u2029", "x"}, {"\u00e9", "\u00e9"}, {"\t\r\n", ""}, {"\u3000", ""}, {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(index::trim_unicode_space(in), out) << in;
}

TEST_F(ShellCommands, ProjectsSaveLoadListDelete) {
  EXPECT_EQ(util::dump_compact(list_projects(dirs)), "[]");
  // Without an id the project is new, and saving makes one up and returns it.
  auto first = save_project(dirs, json{{"name", "One"}});
  ASSERT_TRUE(first) << first.error();
  const std::string id = (*first)["id"].get<std::string>();
  EXPECT_FALSE(id.empty());
  // "p" and the clock's nanoseconds in lower-case hexadecimal.
  EXPECT_EQ(id[0], 'p');
  EXPECT_TRUE(std::all_of(id.begin() + 1, id.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ((*first)["created_at"], (*first)["updated_at"]);
  // A project saved without data loads with a "data" key that holds null.
  EXPECT_TRUE((*load_project(dirs, id).find("data")).is_null());

  // Saving under an existing id replaces name and data but keeps created_at. The new updated_at
  // may equal the old one if the clock has not moved on, hence the comparison with GE.
  auto again = save_project(dirs, json{{"id", id}, {"name", "One b"}, {"data", {{"clips", {1, 2}}}}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["created_at"], (*first)["created_at"]);
  EXPECT_GE((*again)["updated_at"].get<double>(), (*first)["updated_at"].get<double>());
  auto loaded = load_project(dirs, id);
  EXPECT_EQ(loaded["name"], "One b");
  EXPECT_EQ(util::dump_compact(loaded["data"]), R"({"clips":[1,2]})");

  ASSERT_TRUE(save_project(dirs, json{{"id", "z"}, {"name", "Two"}}));
  auto list = list_projects(dirs);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "z");  // newest first

  // A file that is not a project, or not ".json", is skipped.
  ASSERT_TRUE(util::write_file(*dirs.app_data() / "projects" / "junk.json", "{"));
  // The content is a valid project, so the upper-case extension alone keeps it out of the list.
  ASSERT_TRUE(util::write_file(*dirs.app_data() / "projects" / "x.JSON", R"({"id":"x","name":"X"})"));
  EXPECT_EQ(list_projects(dirs).size(), 2u);

  // Deleting a project that is already gone succeeds as well.
  EXPECT_TRUE(delete_project(dirs, id));
  EXPECT_TRUE(delete_project(dirs, id));
  EXPECT_TRUE(load_project(dirs, id).is_null());
  // An unusable id is an error ("invalid project id") when deleting or saving, but loading answers
  // null, as for a project that does not exist.
  EXPECT_EQ(delete_project(dirs, "é é").error(), "无效项目 id");
  EXPECT_TRUE(load_project(dirs, "***").is_null());
  EXPECT_EQ(save_project(dirs, json{{"id", "!!"}, {"name", "n"}}).error(), "无效项目 id");
  // The name is required; its absence is reported as a bad argument of the command.
  EXPECT_NE(save_project(dirs, json{{"data", 1}}).error().find("invalid args `input` for command `save_project`"),
            std::string::npos);
}

// If characters unfit for a file name were simply dropped, all three ids would become "ab" and the
// last save would overwrite the others.
TEST_F(ShellCommands, DistinctIdsNeverShareAFile) {
  ASSERT_TRUE(save_project(dirs, json{{"id", "a b"}, {"name", "spaced"}}));
  ASSERT_TRUE(save_project(dirs, json{{"id", "ab"}, {"name", "plain"}}));
  ASSERT_TRUE(save_project(dirs, json{{"id", "a/b"}, {"name", "slashed"}}));
  EXPECT_EQ(load_project(dirs, "a b")["name"], "spaced");
  EXPECT_EQ(load_project(dirs, "ab")["name"], "plain");
  EXPECT_EQ(load_project(dirs, "a/b")["name"], "slashed");
  EXPECT_EQ(list_projects(dirs).size(), 3u);
  // A path-like id stays inside the projects folder.
  EXPECT_EQ(cuts::project_file_path(dirs, "../../x")->parent_path(), *dirs.app_data() / "projects");
}

TEST(LibraryStatus, OfflineSourcesAndMissingPaths) {
  test::TempDir tmp;
  const std::string src = tmp.path().string();
  fs::create_directories(tmp.path() / "sub");
  // A source listed twice is reported twice. Of the paths, gone.mp4 alone is missing: "sub"
  // exists, y.mp4 lies under an offline source, and the other two belong to no listed source, one
  // of them merely sharing the first letters of src.
  auto st = library_status({src, "/nonexistent-src", "/nonexistent-src"},
                           {src + "/gone.mp4", src + "/sub", src + "2/x.mp4", "/nonexistent-src/y.mp4", "/else/z"});
  EXPECT_EQ(util::dump_compact(to_json(st)),
            util::dump_compact(util::ordered_json{{"offline_sources", {"/nonexistent-src", "/nonexistent-src"}},
                                                  {"missing_paths", {src + "/gone.mp4"}}}));
  EXPECT_EQ(util::dump_compact(to_json(library_status({}, {"/x"}))), R"({"offline_sources":[],"missing_paths":[]})");
}

TEST(LibraryStatus, SourcePrefixes) {
  struct Case {
    const char* path;
    const char* source;
    // A path belongs when it equals the source or goes on after it with a separator of either
    // kind, so "Clips2" is not inside "Clips". A separator at the end of the source changes
    // nothing, and an empty source holds "/a".
    bool belongs;
  } cases[] = {{"D:\\Clips\\a.mp4", "D:\\Clips", true},   {"D:\\Clips2\\a.mp4", "D:\\Clips", false},
               {"D:\\Clips\\a.mp4", "D:\\Clips\\", true}, {"/media/clips/a", "/media/clips", true},
               {"/media/clips", "/media/clips", true},    {"/media/clipsx", "/media/clips", false},
               {"/a", "", true},                          {"/media/clips/a", "/media/clips/", true}};
  for (const auto& c : cases) EXPECT_EQ(belongs_to_source(c.path, c.source), c.belongs) << c.path << " " << c.source;
}

TEST(ShellDesktop, RevealAndLogFolder) {
  test::TempDir tmp;
  std::vector<fs::path> shown;
  FileManager fm;
  fm.show_folder = [&](const fs::path& p) -> Status {
    shown.push_back(p);
    return {};
  };
  // The copy still refers to the same vector, so both callbacks record into shown.
  fm.show_item = fm.show_folder;
  // The path is checked before the file manager is asked, so nothing is recorded.
  EXPECT_EQ(reveal_item(fm, (tmp.path() / "missing.mp4").string()).error(), "The file is no longer on disk.");
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(reveal_item(fm, tmp.path().string()));
  const fs::path logs = tmp.path() / "state" / "logs";
  // Neither "state" nor "logs" exists yet; the call creates both before showing the folder.
  EXPECT_TRUE(open_log_dir(fm, logs));
  EXPECT_TRUE(fs::is_directory(logs));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1], logs);
  fm.show_folder = [](const fs::path&) -> Status { return fail("no file manager"); };
  EXPECT_EQ(open_log_dir(fm, logs).error(), "Could not open the log folder (" + logs.string() + "): no file manager");
}

// The desktop's opener is waited for a limited time: one that does not answer (a folder on a
// stalled share) fails naming what was opened, and is left to end by itself; one that answers
// gives its own outcome.
TEST(ShellDesktop, AnOpenerThatDoesNotAnswerIsGivenUp) {
  auto release = std::make_shared<std::promise<void>>();
  // The opener blocks until the promise is kept, so the 50 ms run out first and the call returns
  // while the opener is still waiting.
  auto hung = call_opener("/mnt/share/films", std::chrono::milliseconds(50), [gate = release->get_future().share()] {
    gate.wait();
    return Status{};
  });
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "the desktop's opener did not answer within 50 ms (opening /mnt/share/films)");
  // Lets the abandoned opener finish. The limit of 30 seconds below is far more than an immediate
  // answer needs, so the outcome is the opener's own.
  release->set_value();
  auto answered = call_opener("/x", std::chrono::seconds(30), [] { return Status(fail("no application opens folders")); });
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), "no application opens folders");
  EXPECT_TRUE(call_opener("/x", std::chrono::seconds(30), [] { return Status{}; }));
}

TEST(FolderPicker, WriteOptionalPath) {
  EXPECT_EQ(write_optional_path(std::nullopt), "null");
  EXPECT_EQ(write_optional_path(std::string("C:\\Clips\\\"x\"")), R"("C:\\Clips\\\"x\"")");
  EXPECT_EQ(write_optional_path(std::string("/m/Ämter\x01\n")), "\"/m/Ämter\\u0001\\n\"");
}

TEST(AudioDuration, ParsesFfprobeOutput) {
  // Space around the number is allowed, but the rest has to be a number as a whole: "1.5x" gives
  // 0, not 1.5. Negative values and nan give 0 too, so callers get a usable length.
  const std::vector<std::pair<std::string, double>> cases = {
      {"83.500000\n", 83.5}, {"  2 ", 2}, {"N/A\n", 0}, {"", 0}, {"-3", 0}, {"nan", 0}, {"1.5x", 0}};
  for (const auto& [out, want] : cases) EXPECT_DOUBLE_EQ(parse_duration_output(out), want) << out;
}

TEST(AudioDuration, ProbesRegularFilesOnly) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  test::TempDir tmp;
  const fs::path wav = tmp.path() / "-tone:1.wav";
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "sine=d=1.5", "file:" + wav.string()}));
  const auto tools = media::MediaTools::from_path();
  EXPECT_NEAR(audio_duration(tools, wav.string()), 1.5, 0.05);
  // A folder, a missing file and a web address give 0 rather than an error.
  EXPECT_EQ(audio_duration(tools, tmp.path().string()), 0);
  EXPECT_EQ(audio_duration(tools, (tmp.path() / "missing.wav").string()), 0);
  EXPECT_EQ(audio_duration(tools, "http://127.0.0.1:9/a.wav"), 0);
}

TEST(CancelPreview, KillsAndReapsTheTranscode) {
  exporter::PreviewJobs jobs;
  platform::Child::Spec spec;
  // The child sleeps far longer than the test runs, so an early end can come from the kill alone.
  spec.options.argv = {"sleep", "600"};
  auto child = platform::Child::spawn(spec);
  ASSERT_TRUE(child);
  // The test shares ownership with the job table, so the child can still be asked for its state
  // after its entry is removed.
  std::shared_ptr<platform::Child> c(std::move(*child));
  jobs.jobs["/v/a.mp4"] = c;
  // Cancelling a path without a job leaves the other jobs running.
  exporter::cancel_preview(jobs, "/v/other.mp4");
  EXPECT_EQ(jobs.jobs.size(), 1u);
  exporter::cancel_preview(jobs, "/v/a.mp4");
  EXPECT_TRUE(jobs.jobs.empty());
  EXPECT_EQ(c->wait(), -1);  // ended by the kill, already reaped
}

}  // namespace
}  // namespace tolvane::app
