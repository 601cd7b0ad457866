// The faces pass and person assignment.
//
//   FacesPass/2000     one run of the pass over 2,000 library frames (40 photos of 1280 × 720
//                      with one or two faces, each listed as 50 frames) with the bench face
//                      models (build/fixtures/bench/faces: the fixture models' outputs at about
//                      0.4 GFLOP per detection and 0.7 GFLOP per face). Counters: model_s, the
//                      seconds inside model runs, and outside_pct, the rest of the run's time as
//                      a share of it (target: at most 10 %).
//   Assign/100000x2000 100,000 faces against 2,000 persons through assign_people (one matrix
//                      product, target: at most 1 s), and AssignLinear/10000x2000 the face-by-face
//                      scan on a tenth of the faces for comparison.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>

#include "../tests/helpers/model_catalogue.hpp"
#include "../tests/fixtures/media_fixtures.hpp"
#include "build_config.hpp"
#include "settings/app_state.hpp"
#include "settings/db.hpp"
#include "faces/assign.hpp"
#include "faces/pass.hpp"
#include "faces/table.hpp"
#include "index/library_table.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::faces;

// The two counts multiply to the 2,000 frames written out in the name FacesPass/2000, which does
// not follow a change made here.
constexpr int kPhotos = 40;
constexpr int kFramesPerPhoto = 50;

// mkdtemp replaces the trailing XXXXXX in place, so the template needs a writable buffer of its
// own.
fs::path make_root(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

// When `error` is set, `rows` stops at the photo that failed, so callers check `error` before
// using them.
struct PassFixture {
  fs::path root;
  std::vector<index::LibraryRow> rows;
  std::string error;
};

// Built on the first call and kept for the life of the process, so the ffmpeg runs happen once and
// before the timed loop.
PassFixture& pass_fixture() {
  static PassFixture f = [] {
    PassFixture f;
    f.root = make_root("tolvane-faces-bench");
    const fs::path media = f.root / "media";
    fs::create_directories(media);
    for (int p = 0; p < kPhotos; ++p) {
      // Faces on the detector's anchors of a 1280 × 720 frame (every 64 pixels), one or two,
      // green or yellow, so that the run makes and joins persons.
      const int cx = 128 + 64 * (p % 12), cy = 128 + 64 * (p % 6);
      // The filter wants the top left corner, hence the 40 taken off the centre of an 80-pixel
      // square. Photo 13 has cx = 128 + 64 · 1 = 192 and cy = 192, so its square spans 152 to 232
      // both ways and, 13 being odd, is yellow.
      std::string filter = "color=c=black:s=1280x720,drawbox=x=" + std::to_string(cx - 40) + ":y=" +
                           std::to_string(cy - 40) + ":w=80:h=80:t=fill:color=" + (p % 2 ? "0xFFFF00" : "0x00FF00");
      // Every third photo, 14 of the 40, gets a second square. The first one's right edge reaches
      // at most 832 + 40 = 872, so the two never overlap.
      if (p % 3 == 0) filter += ",drawbox=x=1000:y=500:w=80:h=80:t=fill:color=0x00FF00";
      const fs::path photo = media / ("p" + std::to_string(p) + ".jpg");
      if (!test::run_ffmpeg({"-f", "lavfi", "-i", filter, "-frames:v", "1", "-update", "1", "-q:v", "3",
                             media::ffmpeg_input(photo)})) {
        f.error = "ffmpeg could not make the photos";
        return f;
      }
      // The rows of one photo share path and video_id; only `t` and the `#k` ending of `thumb`
      // tell them apart.
      for (int k = 0; k < kFramesPerPhoto; ++k) {
        index::LibraryRow r;
        r.path = photo.string();
        r.video_id = settings::path_id(r.path);
        r.name = photo.stem().string();
        r.kind = "image";
        r.t = k;
        r.thumb = r.path + "#" + std::to_string(k);
        r.source_root = media.string();
        r.mtime = settings::file_mtime_secs(photo);
        // Four values, to match the width 4 given to prepare_library_table and flush_library_rows
        // below.
        r.vector = {1, 0, 0, 0};
        f.rows.push_back(std::move(r));
      }
    }
    return f;
  }();
  return f;
}

void BM_FacesPass(benchmark::State& state) {
  PassFixture& f = pass_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  double model_total = 0, wall_total = 0;
  for (auto _ : state) {
    // Laying out the folder, models and table is kept off the benchmark's clock, as is removing
    // them at the end.
    state.PauseTiming();
    const fs::path run = f.root / ("run" + std::to_string(state.iterations()));
    const auto dirs = platform::AppDirs::rooted(run);
    const fs::path models = run / "data" / "models" / kFaceModelId;
    fs::create_directories(models);
    fs::copy(fs::path(build::kBuildDir) / "fixtures" / "bench" / "faces", models, fs::copy_options::recursive);
    settings::AppState app;
    {
      // The connection and the table handle end with this block, before faces_run starts on the
      // same folders.
      auto conn = settings::connect_db(dirs, app);
      auto table = index::prepare_library_table(**conn, 4, dirs);
      // A copy, so that the shared fixture keeps its rows whatever the flush does with its
      // argument.
      auto rows = f.rows;
      (void)index::flush_library_rows(*table, rows, 4);
    }
    FacesPassEnv env;
    env.dirs = dirs;
    env.locations = inference::models::ModelLocations{run / "data", {}, tolvane::test::catalogue_sized_like(run / "data" / "models")};
    env.state = &app;
    double model_seconds = 0;
    env.model_seconds = &model_seconds;
    state.ResumeTiming();
    // Timed by hand because outside_pct needs the wall time of exactly the span in which
    // `model_seconds` is gathered.
    const auto t0 = std::chrono::steady_clock::now();
    auto st = faces_run(env);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!st) {
      state.SkipWithError(st.error().c_str());
      return;
    }
    model_total += model_seconds;
    wall_total += wall;
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(run, ec);
    state.ResumeTiming();
  }
  state.counters["model_s"] = model_total / static_cast<double>(state.iterations());
  // With 10 s of wall time and 9.2 s in the models this gives 100 · 0.8 / 10 = 8 %.
  state.counters["outside_pct"] = wall_total > 0 ? 100.0 * (wall_total - model_total) / wall_total : 0;
  state.SetItemsProcessed(state.iterations() * kPhotos * kFramesPerPhoto);
}
BENCHMARK(BM_FacesPass)->Name("FacesPass/2000")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

struct AssignData {
  Registry registry;
  std::vector<PendingFace> faces;
};

// `persons` random unit centroids; every face a noisy copy of one of them (similarity about 0.9).
AssignData assign_data(std::size_t persons, std::size_t faces) {
  // The fixed seed gives each call the same sequence. Persons are drawn before faces, so a call
  // for fewer faces yields the same persons and the first faces of the larger set.
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  // Without a base this is a random direction; with one, the base plus noise on each component.
  // Both are scaled to length 1, so a dot product of two results is their cosine similarity.
  auto unit = [&](const std::vector<float>* base, float noise) {
    std::vector<float> v(kFaceDim);
    float s = 0;
    for (std::size_t i = 0; i < kFaceDim; ++i) {
      v[i] = (base ? (*base)[i] : 0.0f) + noise * g(rng);
      s += v[i] * v[i];
    }
    for (float& x : v) x /= std::sqrt(s);
    return v;
  };
  AssignData d;
  for (std::size_t p = 0; p < persons; ++p)
    d.registry.people.push_back(Person{"p" + std::to_string(p + 1), "", unit(nullptr, 1.0f), 5, "", 0.3f});
  // The names run from p1 to p2000 for 2,000 persons, so `next` equals the last number given out.
  d.registry.next = persons;
  for (std::size_t i = 0; i < faces; ++i) {
    // The reference stays valid because `people` no longer grows at this point.
    const auto& c = d.registry.people[rng() % persons].centroid;
    // For a unit centroid the similarity comes to about 1 / √(1 + 0.04² · kFaceDim), so a larger
    // noise or dimension lowers it.
    d.faces.push_back(PendingFace{unit(&c, 0.04f), "/c/" + std::to_string(i) + ".jpg", 0.5f, 0.9});
  }
  return d;
}

void BM_Assign(benchmark::State& state) {
  static const AssignData data = assign_data(2000, 100000);
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration starts from the same persons, and the copy is made while the clock is
    // stopped.
    Registry reg = data.registry;
    state.ResumeTiming();
    benchmark::DoNotOptimize(assign_people(reg, data.faces));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.faces.size()));
}
BENCHMARK(BM_Assign)->Name("Assign/100000x2000")->Unit(benchmark::kMillisecond)->UseRealTime();

// The matrix product alone.
void BM_SimilarityMatrix(benchmark::State& state) {
  static const AssignData data = assign_data(2000, 100000);
  std::vector<float> faces, persons;
  // Laid end to end, so face i starts at i · kFaceDim; the persons follow the same layout.
  for (const auto& f : data.faces) faces.insert(faces.end(), f.vector.begin(), f.vector.end());
  for (const auto& p : data.registry.people) persons.insert(persons.end(), p.centroid.begin(), p.centroid.end());
  // One float per face and person: 100,000 × 2,000 × 4 bytes is 800 MB, allocated once outside the
  // timed loop.
  std::vector<float> out(data.faces.size() * data.registry.people.size());
  for (auto _ : state) {
    similarity_matrix(faces.data(), data.faces.size(), persons.data(), data.registry.people.size(), kFaceDim, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SimilarityMatrix)->Name("SimilarityMatrix/100000x2000")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AssignLinear(benchmark::State& state) {
  static const AssignData data = assign_data(2000, 10000);
  for (auto _ : state) {
    state.PauseTiming();
    Registry reg = data.registry;
    state.ResumeTiming();
    // All faces of an iteration go through one registry, so a change made for one face is seen by
    // those after it.
    for (const auto& f : data.faces) benchmark::DoNotOptimize(assign_person(reg, f));
  }
  // Items per second can be set directly against Assign's; the plain times cannot, as this run has
  // a tenth of the faces.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.faces.size()));
}
BENCHMARK(BM_AssignLinear)->Name("AssignLinear/10000x2000")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
