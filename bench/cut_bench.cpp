// Saved cut projects: listing a folder of 1,000 projects, each holding the editor data of a
// 40-scene draft, against reading the same files' bytes alone; the first listing of the
// process (which parses every file) is printed as well.
//   tolvane_bench --benchmark_filter=CutProjects
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "cuts/draft.hpp"
#include "build_config.hpp"
#include "cuts/projects.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void BM_CutProjects_List1000(benchmark::State& state) {
  const fs::path root = fs::path(build::kBuildDir) / "bench-data" / "projects-1000";
  const auto dirs = platform::AppDirs::rooted(root);
  // This has to be the first listing in the process: after an earlier one, cold_ms would no longer
  // show the cost of parsing every file.
  auto cold_start = Clock::now();
  const std::size_t found = cuts::list_project_files(dirs).size();
  const double cold_ms = ms_since(cold_start);  // every file read and parsed once
  // The folder is kept between runs. Any count but 1,000 means a missing or partial set, which is
  // deleted and written anew.
  if (found != 1000) {
    fs::remove_all(root);
    cuts::Draft d;
    for (int i = 0; i < 40; ++i) {
      cuts::DraftScene s;
      s.line = "scene line number " + std::to_string(i);
      for (int k = 0; k < 3; ++k) {
        // i * 3 + k numbers the picks 0 to 119 across the 40 scenes: scene 39 ends with clip119.
        index::Shot p;
        p.id = "clip" + std::to_string(i * 3 + k) + "_1200";
        p.path = "/media/lib/f1/clip" + std::to_string(i * 3 + k) + ".mp4";
        p.source = "clip" + std::to_string(i * 3 + k) + ".mp4";
        p.thumb = "/frames/t" + std::to_string(i) + ".jpg";
        p.start = 12;
        p.end = 18;
        p.score = 0.25f;
        p.kind = "clip";
        s.picks.push_back(p);
      }
      d.scenes.push_back(std::move(s));
    }
    // Converted once; the projects share this data and differ only in id and name.
    const util::json data = cuts::draft_to_project(d, "aria");
    for (int i = 0; i < 1000; ++i) {
      settings::SaveProjectInput in;
      in.id = "bench" + std::to_string(i);
      in.name = "Project " + std::to_string(i);
      in.data = data;
      (void)cuts::save_project_file(dirs, in);
    }
  }
  const fs::path folder = dirs.app_data().value() / "projects";
  for (auto _ : state) {
    // High start values that the first round replaces. The best of five rounds is reported, which
    // leaves out most disturbance from other processes.
    double list_ms = 1e9, read_ms = 1e9;
    std::size_t n = 0;
    for (int round = 0; round < 5; ++round) {
      auto t0 = Clock::now();
      n = cuts::list_project_files(dirs).size();
      list_ms = std::min(list_ms, ms_since(t0));
      t0 = Clock::now();
      std::size_t bytes = 0;
      // A file that cannot be read adds 0 bytes rather than stopping the run.
      for (const auto& e : fs::directory_iterator(folder)) bytes += util::read_file(e.path()).value_or("").size();
      benchmark::DoNotOptimize(bytes);
      read_ms = std::min(read_ms, ms_since(t0));
    }
    std::printf("cut projects: list %zu saved projects %8.2f ms | baseline read their bytes %8.2f ms | target <= 100 ms  %s\n",
                n, list_ms, read_ms, list_ms <= 100 ? "ok" : "MISSED");
    // When the set was just rebuilt, cold_ms timed an incomplete folder, so it is printed only if
    // all projects were already there.
    if (found == 1000) {
      std::printf("cut projects:   first listing in the process (parses every file) %8.2f ms\n", cold_ms);
    }
    std::fflush(stdout);
  }
}
// One iteration is enough, as the body does its own five rounds.
BENCHMARK(BM_CutProjects_List1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
