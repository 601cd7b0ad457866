// The benchmarks' generated library and models, made under <build>/bench-data on first use and
// kept. The library holds what a user's holds once the passes have run: TOLVANE_MAIN_BENCH_FRAMES
// frames (default 100000, 16 a file) with 768-float vectors of the ViT-B/16-sized model; a caption
// of every frame with its text vector; on-screen text of every fourth frame; a place of every
// file; and people (a face in every eighth frame, the other frames analysed without one).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "inference/models.hpp"

namespace tolvane::bench {

namespace fs = std::filesystem;

inline constexpr int kImageWidth = 768;
inline constexpr int kFramesPerFile = 16;
// The words of the library's captions and on-screen text, and of the benchmarks' queries.
inline constexpr const char* kWords[] = {"waves", "rocky", "shore", "dusk", "harbour", "boat", "street", "market",
                                         "children", "playing", "mountain", "snow", "dog", "running", "beach"};

fs::path data_dir();

// Runs a program to its end; false (and its error on standard error) when it failed.
bool run_ok(std::vector<std::string> argv);

// The ViT-B/16-sized image–text model (about 345 MB of random weights, never committed).
const fs::path& vit_model();
// The text encoder of the size of "text-e5-small" (about 117 MB of random weights).
const fs::path& e5_model();

// An application root whose selected model ("siglip-b16") is the generated one, with the
// generated text encoder installed ("text-e5-small").
void install_models(const fs::path& app_root);
// Where that root's models are found, with the catalogue sized like its files.
inference::models::ModelLocations model_locations(const fs::path& app_root);

struct Library {
  fs::path root;
  std::size_t frames = 0;
  std::size_t text_vectors = 0;  // rows of the `textvec` table
};

// The library of TOLVANE_MAIN_BENCH_FRAMES frames, made or completed on first use.
const Library& library();

}  // namespace tolvane::bench
