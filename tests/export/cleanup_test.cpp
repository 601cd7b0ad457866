// What exports of killed processes leave behind is cleared at the next start: their work
// folders and the temporary films their journals name; a running process's exports stay, and a
// run is told apart from a later process with the same id.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "export/compose.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/process.hpp"
#include "platform/run_journal.hpp"
#include "util/files.hpp"

namespace tolvane::exporter {
namespace {

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The identifier of a process that has ended.
pid_t ended_process() {
  platform::Child::Spec spec;
  spec.options.argv = {"true"};
  auto child = platform::Child::spawn(spec);
  if (!child) return 0;
  const pid_t pid = (*child)->pid();
  (*child)->wait();
  return pid;
}

TEST(ExportCleanUp, WorkFoldersAndJournalledPartsOfEndedProcessesGo) {
  test::TempDir tmp;
  const auto dirs = platform::AppDirs::rooted(tmp.path() / "data");
  const fs::path exports = *dirs.local_data() / "export", films = tmp.path() / "films";
  fs::create_directories(exports);
  fs::create_directories(films);
  const pid_t gone = ended_process();
  ASSERT_GT(gone, 0);
  const std::string dead = std::to_string(gone), mine = std::to_string(::getpid());
  auto folder = [&](const std::string& name) {
    fs::create_directories(exports / name);
    ASSERT_TRUE(util::write_file(exports / name / "seg_000.mp4", "x"));
  };
  auto file = [](const fs::path& p, const std::string& text) { ASSERT_TRUE(util::write_file(p, text)); };

  folder(dead + "-1");
  folder(dead + "-2");
  folder(mine + "-7");  // this process's own export is running
  folder("1-3");        // the init process runs
  folder("notes");
  const fs::path part = films / ("trip.mp4." + dead + "-1.part.mp4");
  file(part, "");
  file(exports / (dead + "-1.journal"), part.string() + "\n");
  // A journal never removes a file that is not that export's temporary film.
  file(films / "trip.mp4", "the user's film");
  file(exports / (dead + "-2.journal"), (films / "trip.mp4").string() + "\n");
  const fs::path other = films / ("trip.mp4.1-3.part.mp4");
  file(other, "");
  file(exports / (dead + "-4.journal"), other.string());
  file(exports / (dead + "-5.journal"), "");  // cut short by the kill
  const fs::path live = films / ("film.mp4." + mine + "-7.part.mp4");
  file(live, "");
  file(exports / (mine + "-7.journal"), platform::run_text(platform::this_run()) + "\n" + live.string());

  clean_up_ended_exports(dirs);
  EXPECT_EQ(names_in(exports), (std::vector<std::string>{"1-3", mine + "-7", mine + "-7.journal", "notes"}));
  EXPECT_EQ(names_in(films), (std::vector<std::string>{"film.mp4." + mine + "-7.part.mp4", "trip.mp4",
                                                      "trip.mp4.1-3.part.mp4"}));
  EXPECT_EQ(util::read_file(films / "trip.mp4").value_or(""), "the user's film");

  clean_up_ended_exports(platform::AppDirs::rooted(tmp.path() / "empty"));  // no export folder: nothing to do
}

// A process that runs `sleep` under the program name `name` (a copy of the program).
Result<std::unique_ptr<platform::Child>> sleeper(const fs::path& folder, const std::string& name) {
  const auto sleep = platform::find_program("sleep", ::getenv("PATH") ? ::getenv("PATH") : "");
  if (!sleep) return fail("no sleep program");
  fs::copy_file(*sleep, folder / name, fs::copy_options::overwrite_existing);
  platform::Child::Spec spec;
  spec.options.argv = {(folder / name).string(), "30"};
  return platform::Child::spawn(spec);
}

// Whether the process has ended and waits to be reaped.
bool is_zombie(pid_t pid) {
  auto stat = util::read_file("/proc/" + std::to_string(pid) + "/stat");
  return stat && stat->find(") Z ") != std::string::npos;
}

TEST(ExportCleanUp, ARunIsItsProcessWithItsStartAndBootNotItsIdAlone) {
  test::TempDir tmp;
  const auto dirs = platform::AppDirs::rooted(tmp.path() / "data");
  const fs::path exports = *dirs.local_data() / "export", films = tmp.path() / "films";
  fs::create_directories(exports);
  fs::create_directories(films);

  // A sleeper whose program name holds ") Z (", as a state field would read when the name is
  // not skipped whole; a sleeper killed that waits to be reaped.
  auto odd = sleeper(tmp.path(), "a) Z (b");
  ASSERT_TRUE(odd) << odd.error();
  auto killed = sleeper(tmp.path(), "victim");
  ASSERT_TRUE(killed) << killed.error();
  const auto odd_run = platform::run_of((*odd)->pid());
  const auto zombie = platform::run_of((*killed)->pid());
  ASSERT_TRUE(odd_run && zombie);
  ASSERT_EQ(::kill((*killed)->pid(), SIGKILL), 0);
  for (int i = 0; i < 500 && !is_zombie((*killed)->pid()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(is_zombie((*killed)->pid()));
  ASSERT_EQ(::kill((*killed)->pid(), 0), 0) << "a zombie still answers";
  EXPECT_FALSE(platform::run_alive(*zombie));
  EXPECT_TRUE(platform::run_alive(*odd_run));
  EXPECT_TRUE(platform::run_alive(platform::this_run()));

  platform::RunId restarted = platform::this_run();  // this process's id in an earlier boot
  restarted.boot = "0f0f0f0f-0000-4000-8000-000000000000";
  platform::RunId reused = *odd_run;  // an earlier process that had the sleeper's id
  reused.started -= 1;
  struct Case {
    std::string what;
    std::int64_t pid;
    std::optional<platform::RunId> run;  // none: a journal of an older version
    bool stays;
  };
  const Case cases[] = {
      {"this run", ::getpid(), platform::this_run(), true},
      {"a run that goes on", odd_run->pid, odd_run, true},
      {"this process's id after a restart", ::getpid(), restarted, false},
      {"an id given out again", odd_run->pid, reused, false},
      {"a process killed and not yet reaped", zombie->pid, zombie, false},
      {"an older journal naming this process's id", ::getpid(), std::nullopt, false},
  };
  std::vector<std::string> want_exports, want_films;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const std::string stamp = std::to_string(c.pid) + "-" + std::to_string(100 + k);
    const fs::path part = films / ("f.mp4." + stamp + ".part.mp4");
    ASSERT_TRUE(util::write_file(part, ""));
    fs::create_directories(exports / stamp);
    ASSERT_TRUE(util::write_file(exports / stamp / "seg_000.mp4", "x"));
    ASSERT_TRUE(util::write_file(exports / (stamp + ".journal"),
                                 (c.run ? platform::run_text(*c.run) + "\n" : std::string()) + part.string() + "\n"));
    if (c.stays) {
      want_exports.insert(want_exports.end(), {stamp, stamp + ".journal"});
      want_films.push_back(part.filename().string());
    }
  }
  clean_up_ended_exports(dirs);
  std::sort(want_exports.begin(), want_exports.end());
  std::sort(want_films.begin(), want_films.end());
  EXPECT_EQ(names_in(exports), want_exports);
  EXPECT_EQ(names_in(films), want_films);
}

TEST(RunJournal, TextsAndTheJournalOfThisRun) {
  const platform::RunId run{4242, 987654, "6c2f6d1e-0d7a-4c4e-9a0e-3f1d2b8c7a55"};
  EXPECT_EQ(platform::run_text(run), "run 4242 987654 6c2f6d1e-0d7a-4c4e-9a0e-3f1d2b8c7a55");
  EXPECT_EQ(platform::parse_run_text(platform::run_text(run)), run);
  for (const char* bad : {"", "run", "run 12 x b", "run -3 5 b", "run 12 5 b c", "/films/a.mp4", "run 12 5"}) {
    EXPECT_FALSE(platform::parse_run_text(bad)) << bad;
  }
  test::TempDir tmp;
  const fs::path folder = tmp.path() / "work";
  fs::path journal;
  {
    auto j = platform::RunJournal::write(folder, "7-1", "/films/a b\nc.mp4");
    ASSERT_TRUE(j) << j.error();
    journal = j->path();
    EXPECT_EQ(util::read_file(journal).value_or(""), platform::run_text(platform::this_run()) + "\n/films/a b\nc.mp4");
    platform::sweep_ended_runs(folder, [](const fs::path& p, std::string_view) { ADD_FAILURE() << "swept " << p; });
    EXPECT_TRUE(fs::exists(journal)) << "this run's journal stays while it lives";
  }
  EXPECT_FALSE(fs::exists(journal));
}
}  // namespace
}  // namespace tolvane::exporter
