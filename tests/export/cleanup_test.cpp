// What exports of killed processes leave behind is cleared at the next start: their work
// folders and the temporary films their journals name; a running process's exports stay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "export/compose.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/process.hpp"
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
  file(exports / (mine + "-7.journal"), live.string() + "\n");

  clean_up_ended_exports(dirs);
  EXPECT_EQ(names_in(exports), (std::vector<std::string>{"1-3", mine + "-7", mine + "-7.journal", "notes"}));
  EXPECT_EQ(names_in(films), (std::vector<std::string>{"film.mp4." + mine + "-7.part.mp4", "trip.mp4",
                                                      "trip.mp4.1-3.part.mp4"}));
  EXPECT_EQ(util::read_file(films / "trip.mp4").value_or(""), "the user's film");

  clean_up_ended_exports(platform::AppDirs::rooted(tmp.path() / "empty"));  // no export folder: nothing to do
}

}  // namespace
}  // namespace tolvane::exporter
