// The main road against bare baselines measured in the same run, each figure printed beside its
// baseline and target:
//   MainRoad_Indexing  frames/s of the indexing pass on generated 1280 x 720 videos with a
//                      ViT-B/16-sized generated model, against ONNX Runtime alone with the
//                      pass's session settings (batch 1) on ready tensors
//   MainRoad_Status    GET /v1/status at a 100k-frame library with 16 clients, against
//                      GET /v1/sources
//   MainRoad_IdleRss   resident memory of a fresh process after the page's start-up commands
//                      (library counts, classification, covers) with that library and after 100
//                      searches (semantic and text) on it, against the vectors alone plus the model
//   MainRoad_Cut       POST /v1/cut of a 40-line script at that library, against the 40
//                      semantic searches it runs
// The model, the videos and the library are generated under <build>/bench-data on first use and
// kept. Sizes: TOLVANE_INDEX_BENCH_VIDEOS (default 12 videos of 30 s), TOLVANE_MAIN_BENCH_FRAMES
// (default 100000); TOLVANE_INDEX_BENCH_SERIAL=1 also times the pass preparing one file at a time;
// TOLVANE_INDEX_BENCH_ROUNDS=N (default 1) alternates N passes with bare windows and reports the
// median ratio, the figure to use on a shared machine.
//   tolvane_bench --benchmark_filter=MainRoad
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <sys/resource.h>
#include <thread>

#include "../tests/helpers/model_catalogue.hpp"
#include "inference/accel.hpp"
#include "util/applog.hpp"
#include "api/library.hpp"
#include "api/server.hpp"
#include "cuts/routes.hpp"
#include "build_config.hpp"
#include "captions/captions.hpp"
#include "settings/db.hpp"
#include "index/indexing.hpp"
#include "index/library_table.hpp"
#include "index/model.hpp"
#include "places/places.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace ort = tolvane::inference::ort;
using namespace tolvane;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 768;
constexpr int kFramesPerFile = 16;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  const long n = v ? std::atol(v) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : fallback;
}

void report(const char* what, double value, const char* unit, const char* baseline_what, double baseline,
            const std::string& target, bool ok) {
  std::printf("main road: %-44s %10.2f %-6s | baseline %-30s %10.2f %-6s | target %s  %s\n", what, value, unit,
              baseline_what, baseline, unit, target.c_str(), ok ? "ok" : "MISSED");
  std::fflush(stdout);
}

fs::path data_dir() { return fs::path(build::kBuildDir) / "bench-data"; }

bool run_ok(std::vector<std::string> argv) {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  auto r = platform::run_process(o);
  if (!r.ok() || !r->success()) {
    std::fprintf(stderr, "%s failed: %s\n", o.argv[0].c_str(), r.ok() ? r->err.c_str() : r.error().c_str());
    return false;
  }
  return true;
}

// The ViT-B/16-sized model, generated once (about 345 MB of random weights, never committed).
const fs::path& vit_model() {
  static const fs::path dir = [] {
    const fs::path d = data_dir() / "vit-b16";
    if (!fs::exists(d / "vision.onnx")) {
      std::printf("main road: generating the ViT-B/16-sized model in %s\n", d.c_str());
      std::fflush(stdout);
      run_ok({"/usr/bin/python3", (fs::path(build::kProjectDir) / "bench" / "models" / "make_vit_model.py").string(),
              d.string()});
    }
    return d;
  }();
  return dir;
}

// An application root whose selected model ("siglip-b16") is the generated one.
void install_model(const fs::path& app_root) {
  const fs::path models = app_root / "data" / "models";
  fs::create_directories(models);
  std::error_code ec;
  if (!fs::exists(models / "siglip-b16", ec)) fs::create_directory_symlink(vit_model(), models / "siglip-b16", ec);
}

// ---- indexing ---------------------------------------------------------------------------------

// Processor seconds used so far by this process and by its finished helper programs.
struct CpuTimes {
  double self = 0, children = 0;
};

CpuTimes cpu_now() {
  auto secs = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return {secs(self), secs(children)};
}

CpuTimes cpu_since(const CpuTimes& t0) {
  const CpuTimes t = cpu_now();
  return {t.self - t0.self, t.children - t0.children};
}

// Seconds this process's live threads have waited, runnable, for a processor (the second
// field of each thread's schedstat): how much the pass's own threads were kept off the
// processor, against the same figure of the bare loop.
double run_queue_wait_now() {
  double ns = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::FILE* f = std::fopen((t.path() / "schedstat").c_str(), "r");
    if (!f) continue;
    unsigned long long on_cpu = 0, waited = 0;
    if (std::fscanf(f, "%llu %llu", &on_cpu, &waited) == 2) ns += static_cast<double>(waited);
    std::fclose(f);
  }
  return ns / 1e9;
}

// 30 s at 1280 x 720 in three scenes of 10 s.
bool make_video(const fs::path& out, int seed) {
  const std::string s = "size=1280x720:rate=30:duration=10";
  const std::vector<std::string> sources = {"testsrc2=" + s, "smptehdbars=" + s, "testsrc=" + s,
                                            "rgbtestsrc=" + s};
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  for (int k = 0; k < 3; ++k)
    argv.insert(argv.end(), {"-f", "lavfi", "-i", sources[static_cast<std::size_t>((seed + k) % 4)]});
  const fs::path tmp = out.string() + ".tmp.mp4";
  argv.insert(argv.end(), {"-filter_complex", "[0:v][1:v][2:v]concat=n=3:v=1[v]", "-map", "[v]", "-c:v", "libx264",
                           "-preset", "veryfast", "-pix_fmt", "yuv420p", "file:" + tmp.string()});
  if (!run_ok(argv)) return false;
  fs::rename(tmp, out);
  return true;
}

fs::path videos(std::size_t n) {
  const fs::path dir = data_dir() / ("videos-720p-" + std::to_string(n));
  fs::create_directories(dir);
  std::vector<std::thread> makers;
  std::atomic<std::size_t> next{0};
  for (int w = 0; w < 4; ++w)
    makers.emplace_back([&] {
      for (std::size_t i; (i = next++) < n;) {
        char name[32];
        std::snprintf(name, sizeof name, "clip%03zu.mp4", i);
        if (!fs::exists(dir / name)) make_video(dir / name, static_cast<int>(i));
      }
    });
  for (auto& t : makers) t.join();
  return dir;
}

// Frames per second of the pass over `library` in a fresh application root.
struct IndexRun {
  double rate = 0;
  std::uint64_t frames = 0;
  CpuTimes cpu;  // of the pass alone (the model is loaded before)
  double run_queue_wait = 0;
};

std::optional<IndexRun> index_rate(const fs::path& library, std::size_t files_ahead, const std::string& name) {
  const fs::path root = data_dir() / ("index-root-" + name);
  std::error_code ec;
  fs::remove_all(root, ec);
  install_model(root);
  index::IndexEnv env;
  env.model = index::model::ModelApp::rooted(root, "");
  env.model.locations.table = tolvane::test::catalogue_sized_like(root / "data" / "models");
  env.dirs = env.model.dirs;
  env.tools = media::MediaTools::from_path();
  media::scan::ProbeCacheSlot probe;
  env.probe_cache = &probe;
  env.files_ahead = files_ahead;
  settings::AppState state;
  if (auto e = index::model::load_embedder(env.model, state.embedder); !e) {
    std::fprintf(stderr, "model: %s\n", e.error().c_str());
    return std::nullopt;
  }
  const auto c0 = cpu_now();
  const double w0 = run_queue_wait_now();
  const auto t0 = Clock::now();
  auto counts = index::index_library(env, library.string(), state);
  const double secs = seconds_since(t0);
  const CpuTimes cpu = cpu_since(c0);
  const double waited = run_queue_wait_now() - w0;
  if (!counts) {
    std::fprintf(stderr, "index: %s\n", counts.error().c_str());
    return std::nullopt;
  }
  return IndexRun{static_cast<double>(counts->frames) / secs, counts->frames, cpu, waited};
}

// ONNX Runtime alone: the pass's session settings, batch 1, on ready tensors, `runs` times.
// `cpu_per_run` receives the processor seconds of one run, `wait_per_run` its run-queue wait.
double bare_rate(int runs, double* cpu_per_run = nullptr, double* wait_per_run = nullptr) {
  if (auto st = inference::accel::ensure_onnx_runtime(); !st) {
    std::fprintf(stderr, "runtime: %s\n", st.error().c_str());
    return 0;
  }
  auto session = inference::accel::make_session({inference::accel::compute_device(), vit_model()}, "vision.onnx", true);
  if (!session) {
    std::fprintf(stderr, "session: %s\n", session.error().c_str());
    return 0;
  }
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> tensor(3 * 224 * 224);
  for (auto& x : tensor) x = u(rng);
  auto one = [&] {
    auto input = ort::Value::tensor(std::vector<float>(tensor), {1, 3, 224, 224});
    auto out = session->run({{"pixel_values", &*input}}, {"image_embeds"});
    auto values = (*out)[0].floats();
    benchmark::DoNotOptimize(values->data());
  };
  for (int i = 0; i < 3; ++i) one();
  const auto c0 = cpu_now();
  const double w0 = run_queue_wait_now();
  const auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) one();
  const double secs = seconds_since(t0);
  if (cpu_per_run) *cpu_per_run = cpu_since(c0).self / runs;
  if (wait_per_run) *wait_per_run = (run_queue_wait_now() - w0) / runs;
  return runs / secs;
}

void BM_MainRoad_Indexing(benchmark::State& state) {
  const std::size_t n = env_size("TOLVANE_INDEX_BENCH_VIDEOS", 12);
  const fs::path library = videos(n);
  util::applog::init(data_dir() / "logs", false);
  std::printf("main road: the pass logs to %s\n", (data_dir() / "logs").c_str());
  if (!fs::exists(vit_model() / "vision.onnx")) {
    state.SkipWithError("no model");
    return;
  }
  // Rounds alternate bare windows and passes (bare, pass, bare, pass, …, bare); each pass is
  // set against the windows on either side of it, and the median ratio is the figure. The
  // speed of a shared machine drifts by ±10 % over minutes, more than a single pass can tell.
  const std::size_t rounds = std::max<std::size_t>(1, env_size("TOLVANE_INDEX_BENCH_ROUNDS", 1));
  for (auto _ : state) {
    // The bare windows together run as many frames as a pass (15 a video): a sustained load
    // runs slower than a burst of a few seconds on this kind of machine, so a short window
    // would overstate the baseline.
    const int window = static_cast<int>(std::max<std::size_t>(12, n * 15 / 2));
    double cpu_before = 0, wait_before = 0;
    double before = bare_rate(window, &cpu_before, &wait_before);
    std::vector<double> ratios;
    double bare = 0;
    std::optional<IndexRun> pipeline;
    for (std::size_t r = 0; r < rounds; ++r) {
      pipeline = index_rate(library, index::kFilesAhead, "pipeline");
      double cpu_after = 0, wait_after = 0;
      const double after = bare_rate(window, &cpu_after, &wait_after);
      if (!pipeline) {
        state.SkipWithError("indexing failed");
        return;
      }
      bare = 2 / (1 / before + 1 / after);  // frames over the time of both windows
      std::printf("main road: round %zu: bare inference windows of %d runs: %.2f fr/s before the pass, %.2f after\n",
                  r + 1, window, before, after);
      double load[3] = {0, 0, 0};
      (void)getloadavg(load, 3);
      std::printf("main road: %zu videos of 30 s at 1280x720, %llu frames, load average %.1f %.1f %.1f on %u cores\n", n,
                  static_cast<unsigned long long>(pipeline->frames), load[0], load[1], load[2],
                  std::thread::hardware_concurrency());
      // Where the processor time goes, per frame: the helper programs (scene scans, frame
      // images, probes), the pass's own threads (inference, decoding and scaling the frames,
      // writes), and one inference alone.
      const double frames = static_cast<double>(std::max<std::uint64_t>(pipeline->frames, 1));
      std::printf("main road: CPU-s per frame: helper programs %.2f, pass process %.2f, of which inference alone %.2f "
                  "(before %.2f, after %.2f)\n",
                  pipeline->cpu.children / frames, pipeline->cpu.self / frames, (cpu_before + cpu_after) / 2,
                  cpu_before, cpu_after);
      std::printf("main road: seconds per frame waiting for a processor (all threads of the process): pass %.3f, "
                  "bare inference %.3f\n",
                  pipeline->run_queue_wait / frames, (wait_before + wait_after) / 2);
      ratios.push_back(pipeline->rate / bare);
      std::printf("main road: round %zu: %.2f fr/s, ratio %.2f\n", r + 1, pipeline->rate, ratios.back());
      before = after;
      cpu_before = cpu_after;
      wait_before = wait_after;
    }
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    const double ratio = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                           : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
    char target[96];
    std::snprintf(target, sizeof target, ">= 0.9 x baseline (ratio %.2f%s)", ratio,
                  rounds > 1 ? ", median of the rounds" : "");
    report("indexing, frames/s", pipeline->rate, "fr/s", "ORT alone, 4 threads, batch 1", bare, target, ratio >= 0.9);
    if (std::getenv("TOLVANE_INDEX_BENCH_SERIAL")) {
      auto serial = index_rate(library, 0, "serial");
      if (serial) {
        std::snprintf(target, sizeof target, "(ratio %.2f)", serial->rate / bare);
        report("indexing one file at a time, frames/s", serial->rate, "fr/s", "ORT alone, 4 threads, batch 1", bare,
               target, true);
      }
    }
  }
}
BENCHMARK(BM_MainRoad_Indexing)->Iterations(1)->Unit(benchmark::kSecond);

// ---- a library of N frames -------------------------------------------------------------------

struct Library {
  fs::path root;
  std::size_t frames = 0;
};

// What the passes add to an enriched library, for the text search's sources: a caption of every
// frame, on-screen text of every fourth and a location of every file in places.json. Made once,
// beside the frames, when the library has no captions table yet.
void add_text_sources(const platform::AppDirs& dirs, platform::vecdb::Connection& conn, std::size_t frames) {
  if (auto t = captions::open_captions_table(conn); !t || *t) return;
  std::printf("main road: adding captions, on-screen text and places to the library\n");
  std::fflush(stdout);
  static constexpr const char* kWords[] = {"waves", "rocky", "shore", "dusk", "harbour", "boat", "street", "market",
                                           "children", "playing", "mountain", "snow", "dog", "running", "beach"};
  auto captions = captions::open_or_create_text_table(conn, captions::kCaptionsTable);
  auto ocr = captions::open_or_create_text_table(conn, captions::kOcrTable);
  if (!captions || !ocr) return;
  places::Store places;
  std::vector<captions::FrameText> cap_rows, ocr_rows;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t file = i / kFramesPerFile;
    captions::FrameText r;
    r.path = "/media/lib/f" + std::to_string(file % 50) + "/clip" + std::to_string(file) + ".mp4";
    r.name = "clip" + std::to_string(file) + ".mp4";
    r.source_root = "/media/lib";
    r.thumb = "/frames/" + settings::path_id(r.path) + "_" + std::to_string(i % kFramesPerFile) + ".jpg";
    r.mtime = 1.7e9;
    r.t = static_cast<double>(i % kFramesPerFile) * 2 + 1;
    r.text = std::string("a ") + kWords[i % 15] + " " + kWords[(i / 15) % 15] + " near the " + kWords[(i / 7) % 15] +
             " in frame " + std::to_string(i);
    if (i % 4 == 0) {
      captions::FrameText o = r;
      o.text = std::string(kWords[(i / 3) % 15]) + " " + std::to_string(file);
      ocr_rows.push_back(std::move(o));
    }
    if (i % kFramesPerFile == 0)
      places.autos[r.path] = places::location::AutoEntry{
          1.7e9, places::Location{-60.0 + static_cast<double>(file % 120), -170.0 + static_cast<double>(file % 340)}};
    cap_rows.push_back(std::move(r));
    if (cap_rows.size() == 4096 || i + 1 == frames) {
      (void)captions::write_text_rows(*captions, cap_rows);
      (void)captions::write_text_rows(*ocr, ocr_rows);
      cap_rows.clear();
      ocr_rows.clear();
    }
  }
  (void)places::write_places(dirs, places);
}

const Library& library() {
  static const Library lib = [] {
    Library l;
    l.frames = env_size("TOLVANE_MAIN_BENCH_FRAMES", 100000);
    l.root = data_dir() / ("library-" + std::to_string(l.frames));
    install_model(l.root);
    const auto dirs = platform::AppDirs::rooted(l.root);
    settings::AppState state;
    auto conn = settings::connect_db(dirs, state);
    if (!conn) return l;
    auto table = index::prepare_library_table(**conn, kWidth, dirs);
    if (!table) return l;
    if (table->count_rows().value_or(0) == static_cast<std::int64_t>(l.frames)) {
      add_text_sources(dirs, **conn, l.frames);
      return l;
    }
    (void)(*conn)->drop_table("library");
    table = index::prepare_library_table(**conn, kWidth, dirs);
    std::printf("main road: building a library of %zu frames in %s\n", l.frames, l.root.c_str());
    std::fflush(stdout);
    std::mt19937 rng(3);
    std::normal_distribution<float> g;
    std::vector<index::LibraryRow> pending;
    for (std::size_t i = 0; i < l.frames; ++i) {
      const std::size_t file = i / kFramesPerFile;
      index::LibraryRow row;
      row.path = "/media/lib/f" + std::to_string(file % 50) + "/clip" + std::to_string(file) + ".mp4";
      row.video_id = settings::path_id(row.path);
      row.name = "clip" + std::to_string(file) + ".mp4";
      row.kind = "clip";
      row.t = static_cast<double>(i % kFramesPerFile) * 2 + 1;
      row.dur = 32.0;
      row.thumb = "/frames/" + row.video_id + "_" + std::to_string(i % kFramesPerFile) + ".jpg";
      row.source_root = "/media/lib";
      row.mtime = 1.7e9;
      row.vector.resize(kWidth);
      double s = 0;
      for (auto& x : row.vector) {
        x = g(rng);
        s += double(x) * x;
      }
      for (auto& x : row.vector) x = static_cast<float>(x / std::sqrt(s));
      pending.push_back(std::move(row));
      if (pending.size() == 64 || i + 1 == l.frames) (void)index::flush_library_rows(*table, pending, kWidth);
    }
    (void)table->create_index("vector");
    add_text_sources(dirs, **conn, l.frames);
    return l;  // the connection closes here, which settles the vector cache file
  }();
  return lib;
}

size_t collect_text(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

long post_json(int port, const std::string& token, const std::string& path, const std::string& body, std::string& reply) {
  CURL* h = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_text);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  long code = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return code;
}

// ---- status ------------------------------------------------------------------------------------

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Rate {
  double per_second = 0;
  double p50_ms = 0;
  long failures = 0;
};

Rate hammer(int port, const std::string& token, const std::string& path, int clients, double seconds) {
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
  std::atomic<long> failures{0};
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      CURL* h = curl_easy_init();
      const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
      curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
      while (Clock::now() < until) {
        const auto s = Clock::now();
        long code = 0;
        if (curl_easy_perform(h) != CURLE_OK || (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code), code != 200))
          ++failures;
        lat[static_cast<std::size_t>(c)].push_back(seconds_since(s) * 1000);
      }
      curl_slist_free_all(headers);
      curl_easy_cleanup(h);
    });
  for (auto& t : threads) t.join();
  const double elapsed = seconds_since(t0);
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  Rate r;
  r.failures = failures;
  r.per_second = static_cast<double>(all.size()) / elapsed;
  if (!all.empty()) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end());
    r.p50_ms = all[all.size() / 2];
  }
  return r;
}

void BM_MainRoad_Status(benchmark::State& state) {
  const Library& lib = library();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  api::ApiApp app;
  app.state = std::make_shared<settings::AppState>();
  app.dirs = platform::AppDirs::rooted(lib.root);
  app.models = inference::models::ModelLocations{lib.root / "data", "", tolvane::test::catalogue_sized_like(lib.root / "data" / "models")};
  app.version = "0.0.0";
  app.backend = std::make_shared<const api::ApiBackend>(api::default_backend(
      app.dirs, app.state,
      api::model_embed_dim_from_config(index::model::ModelApp{app.dirs, app.models}, app.state)));
  // The search service loads the selected model through the state's slot; load it here from
  // this library's model folder (the service alone would look in the user's own folders).
  if (auto e = index::model::load_embedder(index::model::ModelApp{app.dirs, app.models}, app.state->embedder); !e) {
    state.SkipWithError(("model: " + e.error()).c_str());
    return;
  }
  auto server = api::ApiServer::bind(app, cuts::routes_cut());
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  auto s = *server;
  platform::runtime::spawn_task([s] { return s->serve(); });
  // One search through the server before the status figures: the status answers while the
  // library is searchable, as in the program.
  {
    std::string reply;
    const long code = post_json(s->port(), s->token(), "/v1/search", R"({"query":"waves on a rocky shore","limit":10})", reply);
    auto answer = util::json::parse(reply, nullptr, false);
    const bool found = code == 200 && answer.is_object() && answer.contains("results") && answer["results"].is_array() &&
                       !answer["results"].empty();
    if (!found) std::printf("main road: the search through the server failed: HTTP %ld: %s\n", code, reply.substr(0, 200).c_str());
  }
  for (auto _ : state) {
    const Rate warm = hammer(s->port(), s->token(), "/v1/status", 1, 0.2);
    const Rate status = hammer(s->port(), s->token(), "/v1/status", 16, 3.0);
    const Rate sources = hammer(s->port(), s->token(), "/v1/sources", 16, 3.0);
    if (warm.failures || status.failures || sources.failures) std::printf("main road: failed requests!\n");
    char what[80], target[64];
    std::snprintf(what, sizeof what, "GET /v1/status, %zu frames, 16 clients", lib.frames);
    std::snprintf(target, sizeof target, ">= 2000 req/s (ratio %.2f)", status.per_second / sources.per_second);
    report(what, status.per_second, "req/s", "GET /v1/sources", sources.per_second, target,
           status.per_second >= 2000);
    report("  p50 latency", status.p50_ms, "ms", "GET /v1/sources", sources.p50_ms, "-", true);
    std::printf("main road:   status loaded the model: %s\n", app.state->embedder.get() ? "yes" : "no");
  }
  s->close();
}
BENCHMARK(BM_MainRoad_Status)->Iterations(1)->Unit(benchmark::kSecond);

// ---- idle memory -------------------------------------------------------------------------------

void BM_MainRoad_IdleRss(benchmark::State& state) {
  const Library& lib = library();
  const fs::path probe = fs::path(build::kBuildDir) / "bench" / "tolvane_bench_rss";
  for (auto _ : state) {
    platform::ProcessOptions o;
    o.argv = {probe.string(), lib.root.string()};
    auto r = platform::run_process(o);
    if (!r.ok() || !r->success()) {
      state.SkipWithError(r.ok() ? r->err.c_str() : r.error().c_str());
      return;
    }
    double start = 0, model = 0, idle = 0, searched = 0, anon = 0, file = 0, shmem = 0;
    std::sscanf(r->out.c_str(), "%lf %lf %lf %lf %lf %lf %lf", &start, &model, &idle, &searched, &anon, &file, &shmem);
    const double vectors = static_cast<double>(lib.frames) * kWidth * 4 / 1e6;
    const double model_mb = model - start;
    const double limit = vectors + model_mb + 250;
    char target[96];
    std::snprintf(target, sizeof target, "<= vectors + model + 250 MB = %.0f MB", limit);
    report("RSS after start-up commands", idle, "MB", "vectors alone", vectors, target, idle <= limit);
    report("RSS after 100 searches", searched, "MB", "vectors alone", vectors, target, searched <= limit);
    std::printf("main road:   process before the model %.0f MB, the model adds %.0f MB; after the searches "
                "%.0f MB anonymous, %.0f MB file-backed, %.0f MB shared\n%s",
                start, model_mb, anon, file, shmem, r->err.c_str());
  }
}
BENCHMARK(BM_MainRoad_IdleRss)->Iterations(1)->Unit(benchmark::kSecond);

// ---- rough cut ---------------------------------------------------------------------------------

// POST /v1/cut of a 40-line script (the phrase service's answer is the 40 lines) against the 40
// semantic searches it runs, called one after another in the same run.
void BM_MainRoad_Cut(benchmark::State& state) {
  const Library& lib = library();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  api::ApiApp app;
  app.state = std::make_shared<settings::AppState>();
  app.dirs = platform::AppDirs::rooted(lib.root);
  app.models = inference::models::ModelLocations{lib.root / "data", "", tolvane::test::catalogue_sized_like(lib.root / "data" / "models")};
  app.version = "0.0.0";
  auto backend = std::make_shared<api::ApiBackend>(api::default_backend(
      app.dirs, app.state,
      api::model_embed_dim_from_config(index::model::ModelApp{app.dirs, app.models}, app.state)));
  std::vector<std::string> lines;
  std::string script;
  for (int i = 0; i < 40; ++i) {
    lines.push_back("shot " + std::to_string(i) + " of waves breaking on a rocky shore at dusk");
    script += lines.back() + ".\n";
  }
  backend->search.shot_phrases = [lines](std::string) -> platform::runtime::Task<std::vector<std::string>> {
    co_return lines;
  };
  app.backend = backend;
  // The search service loads the selected model through the state's slot; load it here from
  // this library's model folder (the service alone would look in the user's own folders).
  if (auto e = index::model::load_embedder(index::model::ModelApp{app.dirs, app.models}, app.state->embedder); !e) {
    state.SkipWithError(("model: " + e.error()).c_str());
    return;
  }
  auto server = api::ApiServer::bind(app);
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  auto s = *server;
  platform::runtime::spawn_task([s] { return s->serve(); });
  std::string search_error;
  auto searches = [&] {
    std::promise<std::size_t> done;
    auto hits = done.get_future();
    platform::runtime::spawn_task([&]() -> platform::runtime::Task<void> {
      std::size_t n = 0;
      for (const auto& l : lines) {
        auto r = co_await backend->search.semantic_search(l, 6, std::nullopt);
        if (r) n += r->size();
        else search_error = r.error();
      }
      done.set_value(n);
    });
    return hits.get();
  };
  const std::string body = "{\"script\":" + util::json(script).dump() + "}";
  for (auto _ : state) {
    (void)searches();  // loads the model and the vectors
    double search_ms = 1e9, cut_ms = 1e9;
    long empty_searches = 0, failed_cuts = 0;
    std::string failure;
    for (int round = 0; round < 3; ++round) {
      auto t0 = Clock::now();
      if (searches() == 0) ++empty_searches;
      search_ms = std::min(search_ms, seconds_since(t0) * 1000);
      std::string reply;
      t0 = Clock::now();
      const long code = post_json(s->port(), s->token(), "/v1/cut", body, reply);
      cut_ms = std::min(cut_ms, seconds_since(t0) * 1000);
      if (code != 200) {
        ++failed_cuts;
        failure = "HTTP " + std::to_string(code) + ": " + reply.substr(0, 200);
      }
    }
    if (empty_searches)
      std::printf("main road: %ld of 3 rounds of searches found nothing%s%s\n", empty_searches,
                  search_error.empty() ? "" : ", last error: ", search_error.c_str());
    if (failed_cuts) std::printf("main road: %ld of 3 cut requests failed, last %s\n", failed_cuts, failure.c_str());
    char what[80];
    std::snprintf(what, sizeof what, "POST /v1/cut, 40 lines, %zu frames", lib.frames);
    char target[64];
    std::snprintf(target, sizeof target, "<= 2x baseline (ratio %.2f)", cut_ms / search_ms);
    report(what, cut_ms, "ms", "40 semantic searches", search_ms, target, cut_ms <= 2 * search_ms);
  }
  s->close();
}
BENCHMARK(BM_MainRoad_Cut)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
