// The main road against bare baselines measured in the same run, each figure printed beside its
// baseline and target:
//   MainRoad_Indexing  frames/s of the indexing pass on generated 1280 x 720 videos with a
//                      ViT-B/16-sized generated model, against ONNX Runtime alone with the
//                      pass's session settings (batch 1) on ready tensors
//   MainRoad_Status    GET /v1/status at a 100k-frame library with 16 clients, against
//                      GET /v1/sources
//   MainRoad_Search    POST /v1/search at that library with the text vectors of its captions,
//                      one client against the image-vector search alone, 16 clients against
//                      16 clients without text vectors; and the same with queries asked again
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
#include "bench_library.hpp"
#include "inference/accel.hpp"
#include "util/applog.hpp"
#include "api/library.hpp"
#include "api/server.hpp"
#include "cuts/routes.hpp"
#include "build_config.hpp"
#include "captions/captions.hpp"
#include "captions/textvec_pass.hpp"
#include "settings/db.hpp"
#include "index/indexing.hpp"
#include "index/library_table.hpp"
#include "index/model.hpp"
#include "places/places.hpp"
#include "search/search.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace ort = tolvane::inference::ort;
using namespace tolvane;
using Clock = std::chrono::steady_clock;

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
  if (!bench::run_ok(argv)) return false;
  fs::rename(tmp, out);
  return true;
}

fs::path videos(std::size_t n) {
  const fs::path dir = bench::data_dir() / ("videos-720p-" + std::to_string(n));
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
  const fs::path root = bench::data_dir() / ("index-root-" + name);
  std::error_code ec;
  fs::remove_all(root, ec);
  bench::install_models(root);
  index::IndexEnv env;
  env.model = index::model::ModelApp::rooted(root, "");
  env.model.locations.table = tolvane::test::catalogue_sized_like(root / "data" / "models");
  env.dirs = env.model.dirs;
  env.tools = media::MediaTools::from_path();
  media::scan::ProbeCacheSlot probe;
  env.probe_cache = &probe;
  env.files_ahead = files_ahead;
  settings::AppState state;
  if (auto e = index::model::load_embedder(env.model, index::model::embedder_slot(state)); !e) {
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
  auto session = inference::accel::make_session({inference::accel::compute_device(), bench::vit_model()}, "vision.onnx", true);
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
  util::applog::init(bench::data_dir() / "logs", false);
  std::printf("main road: the pass logs to %s\n", (bench::data_dir() / "logs").c_str());
  if (!fs::exists(bench::vit_model() / "vision.onnx")) {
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

// `clients` threads for `seconds`, each with its own request from make_client(client), sent as
// often as it answers; a request answers whether it succeeded.
template <class MakeClient>
Rate run_clients(int clients, double seconds, MakeClient&& make_client) {
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
  std::atomic<long> failures{0};
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      auto request = make_client(c);
      while (Clock::now() < until) {
        const auto s = Clock::now();
        if (!request()) ++failures;
        lat[static_cast<std::size_t>(c)].push_back(seconds_since(s) * 1000);
      }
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

// GET `path` on one kept connection per client.
Rate hammer(int port, const std::string& token, const std::string& path, int clients, double seconds) {
  return run_clients(clients, seconds, [&](int) {
    auto h = std::shared_ptr<CURL>(curl_easy_init(), curl_easy_cleanup);
    auto headers = std::shared_ptr<curl_slist>(curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str()),
                                               curl_slist_free_all);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard);
    return [h, headers] {
      long code = 0;
      return curl_easy_perform(h.get()) == CURLE_OK && (curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code), code == 200);
    };
  });
}

// The local API's application on the library: a state of its own, the library's folders and
// models, and the default backend, which a benchmark may change before it serves the app.
struct LibraryApp {
  api::ApiApp app;
  std::shared_ptr<api::ApiBackend> backend;
};

LibraryApp library_app(const bench::Library& lib) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  LibraryApp l;
  l.app.state = std::make_shared<settings::AppState>();
  l.app.dirs = platform::AppDirs::rooted(lib.root);
  l.app.models = bench::model_locations(lib.root);
  l.app.version = "0.0.0";
  l.backend = std::make_shared<api::ApiBackend>(api::default_backend(
      l.app.dirs, l.app.state, api::model_embed_dim_from_config(index::model::ModelApp{l.app.dirs, l.app.models}, l.app.state)));
  l.app.backend = l.backend;
  return l;
}

// Loads the library's model into the app's state (the search service alone would look in the
// user's own folders) and serves the app with the cut routes, as the program does; null, with the
// benchmark skipped, when either fails.
std::shared_ptr<api::ApiServer> serve_library(const api::ApiApp& app, benchmark::State& state) {
  if (auto e = index::model::load_embedder(index::model::ModelApp{app.dirs, app.models},
                                           index::model::embedder_slot(*app.state));
      !e) {
    state.SkipWithError(("model: " + e.error()).c_str());
    return nullptr;
  }
  auto server = api::ApiServer::bind(app, cuts::routes_cut());
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return nullptr;
  }
  auto s = *server;
  platform::runtime::spawn_task([s] { return s->serve(); });
  return s;
}

void BM_MainRoad_Status(benchmark::State& state) {
  const bench::Library& lib = bench::library();
  auto [app, backend] = library_app(lib);
  auto s = serve_library(app, state);
  if (!s) return;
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
    std::printf("main road:   status loaded the model: %s\n", index::model::embedder_slot(*app.state).get() ? "yes" : "no");
  }
  s->close();
}
BENCHMARK(BM_MainRoad_Status)->Iterations(1)->Unit(benchmark::kSecond);

// ---- search -------------------------------------------------------------------------------------

// POST /v1/search with a new query each time, from `clients` clients for `seconds`; with
// `distinct`, the same `distinct` queries over and over (a user paging or changing a filter).
Rate hammer_search(int port, const std::string& token, int clients, double seconds, const std::string& tag,
                   long distinct = 0) {
  std::atomic<long> next{0};
  return run_clients(clients, seconds, [&](int) {
    return [&] {
      const long n = distinct > 0 ? next++ % distinct : next++;
      const std::string body = std::string(R"({"query":")") + bench::kWords[n % 15] + " " + bench::kWords[(n / 15) % 15] +
                               " at clip" + std::to_string(n) + " " + tag + R"(","limit":10})";
      std::string reply;
      return post_json(port, token, "/v1/search", body, reply) == 200;
    };
  });
}

// The text half of POST /v1/search scores transcripts and captions by their text vectors (the
// text model installed, as a user's library has it), against the same search without them:
// one client's median time of new queries against the image-vector search alone (the request
// without its text half), and 16 clients of new queries against 16 clients whose searches'
// text half has no text vectors.
void BM_MainRoad_Search(benchmark::State& state) {
  const bench::Library& lib = bench::library();
  if (lib.text_vectors == 0) {
    state.SkipWithError("the library has no text vectors");
    return;
  }
  auto [app, backend] = library_app(lib);
  // KnownVector: every query's text vector is one made before (the text model's run left out),
  // so that the scoring's share shows apart from the text model's, whose runs on its session
  // take their turns.
  enum class TextHalf { WithVectors, KnownVector, WithoutVectors, None };
  std::atomic<TextHalf> mode{TextHalf::WithVectors};
  const auto known = captions::textvec::query_text_vector("waves on a rocky shore", app.models);
  backend->search.text_search = [dirs = app.dirs, st = app.state, models = app.models, &mode, &known](
                                    std::string query, std::uint64_t top_k,
                                    std::optional<std::string> folder) -> platform::runtime::Task<Result<api::Shots>> {
    const TextHalf m = mode;
    if (m == TextHalf::None) co_return api::Shots{};
    co_return co_await platform::runtime::blocking([&]() {
      auto sources = search::library_text_sources(dirs, *st, models);
      if (m == TextHalf::WithoutVectors) sources.query_vector = nullptr;
      if (m == TextHalf::KnownVector) sources.query_vector = [&](std::string_view) { return known; };
      return search::text_search(query, top_k, folder, sources);
    });
  };
  auto s = serve_library(app, state);
  if (!s) return;
  // With `again`, one query asked 20 times (after once before).
  auto one_at_a_time = [&](TextHalf m, const std::string& tag, bool again = false) {
    mode = m;
    std::vector<double> ms;
    for (int i = again ? -1 : 0; i < 20; ++i) {
      std::string reply;
      const auto t0 = Clock::now();
      const int k = again ? 0 : i;
      const std::string body = std::string(R"({"query":")") + bench::kWords[k % 15] + " " + bench::kWords[(k * 7) % 15] +
                               " " + tag + std::to_string(k) + R"(","limit":10})";
      if (post_json(s->port(), s->token(), "/v1/search", body, reply) != 200) std::printf("main road: search failed: %s\n", reply.c_str());
      if (i >= 0) ms.push_back(seconds_since(t0) * 1000);
    }
    std::nth_element(ms.begin(), ms.begin() + 10, ms.end());
    return ms[10];
  };
  for (auto _ : state) {
    // The first request loads the vectors, the rows and the text model.
    (void)one_at_a_time(TextHalf::WithVectors, "warm");
    (void)one_at_a_time(TextHalf::None, "warm");
    const double with = one_at_a_time(TextHalf::WithVectors, "one");
    const double image_only = one_at_a_time(TextHalf::None, "one");
    const double without = one_at_a_time(TextHalf::WithoutVectors, "one");
    char what[96], target[64];
    std::snprintf(what, sizeof what, "POST /v1/search, %zu frames, one client", lib.frames);
    std::snprintf(target, sizeof target, "<= 1.3x baseline (ratio %.2f)", with / image_only);
    report(what, with, "ms", "image vectors alone", image_only, target, with <= 1.3 * image_only);
    std::snprintf(target, sizeof target, "(ratio %.2f)", with / without);
    report("  the same without text vectors", without, "ms", "image vectors alone", image_only, target, true);
    const double with_again = one_at_a_time(TextHalf::WithVectors, "again", true);
    const double image_again = one_at_a_time(TextHalf::None, "again", true);
    std::snprintf(target, sizeof target, "(ratio %.2f)", with_again / image_again);
    report("  one query asked again", with_again, "ms", "image vectors alone", image_again, target, true);
    mode = TextHalf::WithVectors;
    const Rate r_with = hammer_search(s->port(), s->token(), 16, 5.0, "with");
    mode = TextHalf::KnownVector;
    const Rate r_known = hammer_search(s->port(), s->token(), 16, 5.0, "known");
    mode = TextHalf::WithoutVectors;
    const Rate r_without = hammer_search(s->port(), s->token(), 16, 5.0, "without");
    mode = TextHalf::WithVectors;
    const Rate r_again = hammer_search(s->port(), s->token(), 16, 5.0, "again", 15);
    mode = TextHalf::WithoutVectors;
    const Rate r_again_without = hammer_search(s->port(), s->token(), 16, 5.0, "again", 15);
    if (r_with.failures || r_known.failures || r_without.failures || r_again.failures || r_again_without.failures)
      std::printf("main road: failed requests: %ld / %ld / %ld / %ld / %ld\n", r_with.failures, r_known.failures,
                  r_without.failures, r_again.failures, r_again_without.failures);
    std::snprintf(what, sizeof what, "POST /v1/search, %zu frames, 16 clients, new", lib.frames);
    std::snprintf(target, sizeof target, ">= 0.8x baseline (ratio %.2f)", r_with.per_second / r_without.per_second);
    report(what, r_with.per_second, "req/s", "without text vectors", r_without.per_second, target,
           r_with.per_second >= 0.8 * r_without.per_second);
    report("  p50 latency", r_with.p50_ms, "ms", "without text vectors", r_without.p50_ms, "-", true);
    std::snprintf(target, sizeof target, "(ratio %.2f)", r_known.per_second / r_without.per_second);
    report("  query vectors made before", r_known.per_second, "req/s", "without text vectors", r_without.per_second, target,
           true);
    std::snprintf(target, sizeof target, "(ratio %.2f)", r_again.per_second / r_again_without.per_second);
    report("  15 queries asked again and again", r_again.per_second, "req/s", "without text vectors",
           r_again_without.per_second, target, true);
  }
  s->close();
}
BENCHMARK(BM_MainRoad_Search)->Iterations(1)->Unit(benchmark::kSecond);

// ---- idle memory -------------------------------------------------------------------------------

void BM_MainRoad_IdleRss(benchmark::State& state) {
  const bench::Library& lib = bench::library();
  const fs::path probe = fs::path(build::kBuildDir) / "bench" / "tolvane_bench_rss";
  const double image_vectors = static_cast<double>(lib.frames) * bench::kImageWidth * 4 / 1e6;
  const double text_vectors = static_cast<double>(lib.text_vectors) * captions::textvec::kTextVectorDim * 4 / 1e6;
  for (auto _ : state) {
    // With the text model the text searches score the captions by their vectors too; without it
    // (the baseline) by their words alone, and the text vectors stay on disk.
    for (const bool with_text : {true, false}) {
      platform::ProcessOptions o;
      o.argv = {probe.string(), lib.root.string(), "100"};
      if (!with_text) o.argv.push_back("without-text-vectors");
      auto r = platform::run_process(o);
      if (!r.ok() || !r->success()) {
        state.SkipWithError(r.ok() ? r->err.c_str() : r.error().c_str());
        return;
      }
      double start = 0, model = 0, idle = 0, searched = 0, anon = 0, file = 0, shmem = 0, peak = 0;
      std::sscanf(r->out.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf", &start, &model, &idle, &searched, &anon, &file, &shmem,
                  &peak);
      const double vectors = image_vectors + (with_text ? text_vectors : 0);
      const double model_mb = model - start;
      const double limit = vectors + model_mb + 250;
      std::printf("main road: %s\n", with_text ? "with text vectors (the captions' scored by meaning too)"
                                                 : "without text vectors (captions scored by their words alone)");
      char target[96];
      std::snprintf(target, sizeof target, "<= vectors + models + 250 MB = %.0f MB", limit);
      report("RSS after start-up commands", idle, "MB", "vectors alone", vectors, target, idle <= limit);
      report("RSS after 100 searches", searched, "MB", "vectors alone", vectors, target, searched <= limit);
      std::snprintf(target, sizeof target, "<= 1.2 x steady = %.0f MB", 1.2 * searched);
      report("peak RSS (VmHWM)", peak, "MB", "after 100 searches", searched, target, peak <= 1.2 * searched);
      std::printf("main road:   process before the models %.0f MB, the models add %.0f MB; after the searches "
                  "%.0f MB anonymous, %.0f MB file-backed, %.0f MB shared\n%s",
                  start, model_mb, anon, file, shmem, r->err.c_str());
    }
  }
}
BENCHMARK(BM_MainRoad_IdleRss)->Iterations(1)->Unit(benchmark::kSecond);

// ---- rough cut ---------------------------------------------------------------------------------

// POST /v1/cut of a 40-line script (the phrase service's answer is the 40 lines) against the 40
// semantic searches it runs, called one after another in the same run.
void BM_MainRoad_Cut(benchmark::State& state) {
  const bench::Library& lib = bench::library();
  auto [app, backend] = library_app(lib);
  std::vector<std::string> lines;
  std::string script;
  for (int i = 0; i < 40; ++i) {
    lines.push_back("shot " + std::to_string(i) + " of waves breaking on a rocky shore at dusk");
    script += lines.back() + ".\n";
  }
  backend->search.shot_phrases = [lines](std::string) -> platform::runtime::Task<std::vector<std::string>> {
    co_return lines;
  };
  auto s = serve_library(app, state);
  if (!s) return;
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
