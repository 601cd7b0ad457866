// Resident memory of a fresh process that opens the library under the application root given as
// its argument and runs the page's start-up commands on it. Prints three numbers in MB: before
// the model, after loading the model, after the start-up commands (library counts,
// classification, covers); the commands' outcomes go to standard error.
#include <cstdio>
#include <fstream>
#include <string>

#include "../../tests/helpers/model_catalogue.hpp"
#include "search/classify.hpp"
#include "media/covers.hpp"
#include "index/library_table.hpp"
#include "index/model.hpp"
#include "library/purge.hpp"

namespace {

double rss_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvane;
  if (argc != 2) return 2;
  auto app = index::model::ModelApp::rooted(argv[1], "");
  app.locations.table = tolvane::test::catalogue_sized_like(std::filesystem::path(argv[1]) / "data" / "models");
  settings::AppState state;
  const double start = rss_mb();
  if (auto e = index::model::load_embedder(app, state.embedder); !e) {
    std::fprintf(stderr, "model: %s\n", e.error().c_str());
    return 1;
  }
  const double model = rss_mb();
  auto counts = library::library_counts(app.dirs, state, app);
  auto classes = search::classify::classify(app, state);
  auto covers = media::covers::best_covers(app.dirs, state);
  const double idle = rss_mb();
  std::fprintf(stderr, "main road:   counts %s, classification %s (%zu scene folders), covers %s (%zu)\n",
               counts && *counts ? index::library_counts_json(**counts).c_str() : "none", classes ? "ok" : "failed",
               classes ? classes->folders.size() : 0, covers ? "ok" : "failed", covers ? covers->size() : 0);
  std::printf("%.1f %.1f %.1f\n", start, model, idle);
  std::fflush(stdout);
  std::fflush(stderr);
  return 0;
}
