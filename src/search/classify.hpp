// Smart folders of the whole library (scenes, tags, colours) and the description of one item,
// both computed on demand from stored frame vectors, thumbnails and text rows.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/embedder.hpp"
#include "settings/app_state.hpp"
#include "index/model.hpp"
#include "vecdb/vecdb.hpp"
#include "util/result.hpp"

namespace tolvane::search::classify {

struct Scene {
  const char* name;
  const char* prompt;
};
inline constexpr std::array<Scene, 12> kScenes{{
    {"Ocean & Beach", "a photo of the ocean, sea, waves or a beach"},
    {"Mountains", "a photo of mountains"},
    {"Forest & Nature", "a photo of a forest, trees or green nature"},
    {"Desert", "a photo of a desert with sand dunes"},
    {"City & Street", "a photo of a city or a street"},
    {"Night & Neon", "a photo of a night scene with city lights or neon"},
    {"People", "a photo of a person or people"},
    {"Food & Kitchen", "a photo of food or cooking in a kitchen"},
    {"Aerial & Drone", "an aerial drone view looking down from above"},
    {"Sky & Clouds", "a photo of the open sky with clouds"},
    {"Animals", "a photo of an animal"},
    {"Indoor", "a photo of an indoor room"},
}};

// Embedded as "a photo of " + tag; the tag is the key and the display text.
inline constexpr std::array<const char*, 32> kTags{
    "ocean",       "beach",       "coastline", "mountain",    "forest",       "desert",
    "river",       "waterfall",   "city",      "street",      "night scene",  "neon lights",
    "market",      "indoor",      "kitchen",   "food",        "aerial view",  "drone shot",
    "close up",    "wide shot",   "portrait",  "a person",    "a crowd of people", "a car",
    "an animal",   "snow",        "rain",      "sunset",      "clouds",       "timelapse",
    "daytime",     "golden hour"};

struct PaletteEntry {
  const char* name;
  const char* hex;
};
inline constexpr std::array<PaletteEntry, 11> kPalette{{
    {"Pink", "#e93d82"},
    {"Purple", "#8b5cf6"},
    {"Blue", "#3b82f6"},
    {"Teal", "#12a594"},
    {"Green", "#46a758"},
    {"Yellow", "#ffc53d"},
    {"Orange", "#f76b15"},
    {"Red", "#e5484d"},
    {"Gray", "#9aa0a6"},
    {"White", "#f2f2f5"},
    {"Black", "#26262b"},
}};

// The order of the colour folders in a result.
inline constexpr std::array<const char*, 11> kColorOrder{"Red",  "Orange", "Yellow", "Green", "Teal", "Blue",
                                                         "Purple", "Pink", "Black", "Gray", "White"};

struct SceneFolder {
  std::string key;
  std::vector<std::string> paths;  // count = paths.size()
};
struct ColorFolder {
  std::string key, hex;
  std::vector<std::string> paths;
};
struct ClassifyResult {
  std::vector<SceneFolder> folders;  // scenes
  std::vector<SceneFolder> tags;
  std::vector<ColorFolder> colors;
};
// {"folders":[{"key","count","paths"}…],"tags":[…],"colors":[{"key","hex","count","paths"}…]}; without
// `with_paths` the same entries without their "paths" (what the sidebar shows).
std::string classify_json(const ClassifyResult& result, bool with_paths = true);

// Which list of a result `classify_paths` reads: "folders", "tags" or "colors".
enum class Dimension { Folders, Tags, Colors };
std::optional<Dimension> parse_dimension(std::string_view name);

// The paths of the entries named by `keys` in one list: each path once, in the order of `keys`
// and then of the entry, `total` the number of distinct paths; the page starts at `offset` and
// holds at most `limit` paths. Unknown keys add nothing.
struct PathPage {
  std::size_t total = 0;
  std::vector<std::string> paths;
};
PathPage paths_of(const ClassifyResult& result, Dimension dim, const std::vector<std::string>& keys,
                  std::size_t offset, std::size_t limit);
// {"total":n,"paths":[…]}
std::string path_page_json(const PathPage& page);

using LabelVectorSlot = settings::CacheSlot<const std::vector<index::embedder::KeyedVector>>;

// The tag label list slot of `state`, emptied when the selected model changes.
LabelVectorSlot& label_vector_slot(settings::AppState& state);

// The tag label list of the state, computed once per model under the slot's lock (concurrent
// first users wait and share it). A tag that cannot be embedded is left out; the list may be
// empty and is cached all the same.
std::shared_ptr<const std::vector<index::embedder::KeyedVector>> tag_label_vectors(settings::AppState& state,
                                                                            const index::model::Embedder& embedder);

// The dominant colours of an image ("#rrggbb"), largest cluster first: k-means with k centres
// over its pixels reduced to 48 × 48; empty when the image cannot be read.
std::vector<std::string> dominant_colors(const std::filesystem::path& image, std::size_t k);
// Same, over pixels already decoded and resized.
std::vector<std::string> dominant_colors_of(const index::embedder::RgbImage& image, std::size_t k);

// "#rrggbb" after any number of leading '#', hex digits of either case; otherwise none.
std::optional<std::array<std::uint8_t, 3>> parse_hex_color(std::string_view text);
// The palette colour a colour falls into: black, white and gray by brightness and saturation,
// the others by hue.
PaletteEntry palette_color(std::uint8_t r, std::uint8_t g, std::uint8_t b);
// The hue bands (whole degrees) of the chromatic palette colours.
PaletteEntry palette_for_hue(std::uint32_t hue);

// The folders of the library's frames: batches of `video_id`, `path`, `thumb`, `vector`;
// `scene_vectors` in scene table order. A batch without those columns is skipped.
ClassifyResult group_frames(const std::vector<platform::vecdb::RecordBatch>& batches,
                            const std::vector<std::vector<float>>& scene_vectors,
                            const std::vector<index::embedder::KeyedVector>& tag_labels);
// The same over rows whose vectors are read in place (batches of `video_id`, `path`, `thumb`).
ClassifyResult group_frames(const platform::vecdb::VectorRows& rows,
                            const std::vector<std::vector<float>>& scene_vectors,
                            const std::vector<index::embedder::KeyedVector>& tag_labels);

// The `classify` command: empty folders without a `library` table or when the stored vectors
// were made by another model than the selected one.
Result<ClassifyResult> classify(const index::model::ModelApp& app, settings::AppState& state);
// The same answer shared with the kept one, without copying its path lists.
Result<std::shared_ptr<const ClassifyResult>> classify_shared(const index::model::ModelApp& app, settings::AppState& state);

// --- Single-item analysis -----------------------------------------------------------------------

struct TimedText {
  double t = 0;
  std::string text;
};
struct ItemAnalysis {
  std::vector<std::string> tags;    // at most 6, best first
  std::vector<std::string> colors;  // at most 5, most frequent first
  std::string description;
  std::vector<TimedText> scenes;    // caption lines of the file, in time order
  std::vector<TimedText> onscreen;  // on-screen text lines of the file, in time order
};
std::string item_analysis_json(const ItemAnalysis& analysis);

// The rows of `file` (byte-equal path) in time order, each run of equal neighbouring texts kept
// once.
std::vector<TimedText> lines_of(const std::vector<settings::TextRow>& rows, const std::string& file);
// The middle caption line, else up to three tags as a sentence with the tone of the first
// colour, else "".
std::string describe(const std::vector<TimedText>& scenes, const std::vector<std::string>& tags,
                     const std::vector<std::string>& colors);
// The first `n` label keys by descending dot product with `vector`, ties in label order.
std::vector<std::string> best_tags(std::span<const float> vector, const std::vector<index::embedder::KeyedVector>& labels,
                                   std::size_t n);

// The `analyze_item` command. Fails with "缩略图不存在" when `thumb` does not exist; caption and
// on-screen lines are read only with `file`, and a failing reader leaves its list empty.
Result<ItemAnalysis> analyze_item(const index::model::ModelApp& app, settings::AppState& state, const std::string& thumb,
                                  const std::optional<std::string>& file);

}  // namespace tolvane::search::classify
