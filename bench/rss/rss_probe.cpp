// Resident memory of a fresh process that opens the library under the application root given as
// its argument, runs the page's start-up commands on it and then the searches of the page
// (semantic and text search of each query; 100 queries unless a second argument gives another
// count). Prints four numbers in MB on the first line: before the models, after loading the
// models (the image–text model and, when it is installed, the text model), after the start-up
// commands (library counts, classification, covers), after the searches; the second line splits
// the last figure into anonymous, file-backed and shared memory and adds the peak (VmHWM). The
// commands' outcomes, how long loading the models took, and how long the first and the later
// searches took go to standard error.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/helpers/model_catalogue.hpp"
#include "captions/textvec.hpp"
#include "search/classify.hpp"
#include "media/covers.hpp"
#include "index/library_table.hpp"
#include "index/model.hpp"
#include "library/purge.hpp"
#include "search/search.hpp"
#include "search/text_search.hpp"
#include "platform/runtime.hpp"
#include "platform/sysinfo.hpp"

namespace {

// A field of /proc/self/status in MB.
double status_mb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  return 0;
}

double rss_mb() { return status_mb("VmRSS"); }

// The median of the values after the first (0 when there are none).
double median_after_first(std::vector<double> v) {
  if (v.size() < 2) return 0;
  v.erase(v.begin());
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Where the anonymous memory is: the allocator's bytes in use and free in its arenas, in MB.
// (SQLite's own share is not counted: the program turns its memory statistics off.)
void print_heap(const char* when) {
  const struct mallinfo2 m = ::mallinfo2();
  std::fprintf(stderr, "main road:   heap %s: %.0f MB in use, %.0f MB free in the arenas, %.0f MB mapped blocks\n",
               when, static_cast<double>(m.uordblks) / 1048576.0, static_cast<double>(m.fordblks) / 1048576.0,
               static_cast<double>(m.hblkhd) / 1048576.0);
}

// Runs `fn` on the application's blocking pool, where the window's commands run.
template <class F>
auto on_pool(F fn) {
  auto done = std::make_shared<std::promise<decltype(fn())>>();
  auto result = done->get_future();
  tolvane::platform::runtime::spawn_blocking([done, fn = std::move(fn)]() mutable { done->set_value(fn()); });
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvane;
  if (argc < 2 || argc > 4) return 2;
  const int searches = argc >= 3 ? std::atoi(argv[2]) : 100;
  // "without-text-vectors": the text searches score by words alone, as without the text model.
  const bool text_vectors = argc < 4 || std::string(argv[3]) != "without-text-vectors";
  platform::sysinfo::map_large_blocks_apart();  // as the program does at its start
  auto app = index::model::ModelApp::rooted(argv[1], "");
  app.locations.table = tolvane::test::catalogue_sized_like(std::filesystem::path(argv[1]) / "data" / "models");
  settings::AppState state;
  const double start = rss_mb();
  const auto load_start = std::chrono::steady_clock::now();
  if (auto e = index::model::load_embedder(app, index::model::embedder_slot(state)); !e) {
    std::fprintf(stderr, "model: %s\n", e.error().c_str());
    return 1;
  }
  const auto image_loaded = std::chrono::steady_clock::now();
  const bool text_model = text_vectors && captions::textvec::text_encoder(app.locations) != nullptr;
  std::fprintf(stderr, "main road:   loading the image-text model took %.0f ms, the text model %.0f ms (%s)\n",
               std::chrono::duration<double, std::milli>(image_loaded - load_start).count(),
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - image_loaded).count(),
               text_model ? "loaded" : text_vectors ? "not installed" : "not used");
  // The model's share is what stays once the loading's freed memory is handed back.
  {
    const auto releases = platform::sysinfo::heap_releases();
    platform::sysinfo::release_free_heap();
    for (int w = 0; w < 40 && platform::sysinfo::heap_releases() <= releases; ++w)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double model = rss_mb();
  // The page sends its start-up commands together; they run side by side on the pool.
  auto counts_f = on_pool([&] { return library::library_counts(app.dirs, state, app); });
  auto classes_f = on_pool([&] { return search::classify::classify(app, state); });
  auto covers_f = on_pool([&] { return media::covers::best_covers(app.dirs, state); });
  auto counts = counts_f.get();
  auto classes = classes_f.get();
  auto covers = covers_f.get();
  {
    const auto releases = platform::sysinfo::heap_releases();
    for (int w = 0; w < 40 && platform::sysinfo::heap_releases() <= releases; ++w)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double idle = rss_mb();
  print_heap("after the start-up commands");
  std::fprintf(stderr, "main road:   counts %s, classification %s (%zu scene folders), covers %s (%zu)\n",
               counts && *counts ? index::library_counts_json(**counts).c_str() : "none", classes ? "ok" : "failed",
               classes ? classes->folders.size() : 0, covers ? "ok" : "failed", covers ? covers->size() : 0);
  // The page asks both searches of every query at once; each query is new, as typed.
  static constexpr const char* kWords[] = {"waves", "rocky", "shore", "dusk", "harbour", "boat", "street", "market",
                                           "children", "playing", "mountain", "snow", "dog", "running", "beach"};
  std::size_t semantic_hits = 0, text_hits = 0, failures = 0;
  std::vector<double> semantic_ms, text_ms;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < searches; ++i) {
    const std::string q = std::string(kWords[i % 15]) + " " + kWords[(i / 15 + i) % 15] + " at clip" + std::to_string(i);
    const auto asked = std::chrono::steady_clock::now();
    auto ms_since_asked = [asked] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    };
    double s_ms = 0, t_ms = 0;
    auto s_f = on_pool([&] {
      auto r = search::semantic_search(app.dirs, state, q, 60, std::nullopt, app);
      s_ms = ms_since_asked();
      return r;
    });
    auto t_f = on_pool([&] {
      auto sources = search::library_text_sources(app.dirs, state, app.locations);
      if (!text_vectors) sources.query_vector = nullptr;
      auto r = search::text_search(q, 60, std::nullopt, sources);
      t_ms = ms_since_asked();
      return r;
    });
    auto s = s_f.get();
    auto t = t_f.get();
    semantic_ms.push_back(s_ms);
    text_ms.push_back(t_ms);
    if (s) semantic_hits += s->size();
    if (t) text_hits += t->size();
    failures += !s + !t;
  }
  const double search_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The window is idle after the last search: the hand-back of freed memory it asked for lands.
  const auto releases = platform::sysinfo::heap_releases();
  for (int w = 0; w < 40 && platform::sysinfo::heap_releases() <= releases; ++w)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double searched = rss_mb();
  print_heap("after the searches");
  std::fprintf(stderr, "main road:   %d searches in %.2f s: %zu semantic hits, %zu text hits, %zu failed\n", searches,
               search_s, semantic_hits, text_hits, failures);
  if (!semantic_ms.empty())
    std::fprintf(stderr, "main road:   first search after start: semantic %.0f ms, text %.0f ms; later ones (median): "
                 "semantic %.0f ms, text %.0f ms\n",
                 semantic_ms[0], text_ms[0], median_after_first(semantic_ms), median_after_first(text_ms));
  std::printf("%.1f %.1f %.1f %.1f\n", start, model, idle, searched);
  std::printf("%.1f %.1f %.1f %.1f\n", status_mb("RssAnon"), status_mb("RssFile"), status_mb("RssShmem"), status_mb("VmHWM"));
  std::fflush(stdout);
  std::fflush(stderr);
  return failures ? 1 : 0;
}
