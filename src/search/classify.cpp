/*
 * Sorts a library's videos into scene folders, tags and palette colours by comparing stored frame
 * vectors with label vectors, and analyses single items. For the library, classify_shared()
 * gathers label vectors and rows, group_frames() has Votes pick a best scene and tag per frame and
 * merge them per video, and folders_of() adds thumbnail colours and builds the lists. The last
 * result is kept behind a mutex and handed out again while the table version and tag list are
 * unchanged. analyze_item() works from one thumbnail instead, adding captions and on-screen text
 * when a file is given.
 */
#include "search/classify.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "captions/captions.hpp"
#include "settings/db.hpp"
#include "index/library_table.hpp"
#include "ocr/ocr.hpp"
#include "vecdb/kernels.hpp"
#include "util/json.hpp"
#include "platform/sysinfo.hpp"

namespace tolvane::search::classify {

namespace fs = std::filesystem;
namespace vecdb = platform::vecdb;
using index::embedder::KeyedVector;
using util::ordered_json;

namespace {

ordered_json folder_json(const SceneFolder& f, bool with_paths) {
  ordered_json j;
  j["key"] = f.key;
  j["count"] = f.paths.size();
  if (with_paths) j["paths"] = f.paths;
  return j;
}

}  // namespace

// Without paths the counts still tell the size of each group, and paths_of() can supply the paths
// page by page.
std::string classify_json(const ClassifyResult& r, bool with_paths) {
  ordered_json j;
  j["folders"] = ordered_json::array();
  for (const auto& f : r.folders) j["folders"].push_back(folder_json(f, with_paths));
  j["tags"] = ordered_json::array();
  for (const auto& f : r.tags) j["tags"].push_back(folder_json(f, with_paths));
  j["colors"] = ordered_json::array();
  for (const auto& c : r.colors) {
    ordered_json e;
    e["key"] = c.key;
    e["hex"] = c.hex;
    e["count"] = c.paths.size();
    if (with_paths) e["paths"] = c.paths;
    j["colors"].push_back(std::move(e));
  }
  return util::dump_compact(j);
}

std::optional<Dimension> parse_dimension(std::string_view name) {
  if (name == "folders") return Dimension::Folders;
  if (name == "tags") return Dimension::Tags;
  if (name == "colors") return Dimension::Colors;
  return std::nullopt;
}

// Joins the paths of the asked groups in key order, counting a path once even if several groups
// hold it. With offset 2 and limit 2 over five distinct paths it returns the third and fourth and
// a total of 5, since counting goes on after the page is full.
PathPage paths_of(const ClassifyResult& r, Dimension dim, const std::vector<std::string>& keys, std::size_t offset,
                  std::size_t limit) {
  auto entry = [&](const std::string& key) -> const std::vector<std::string>* {
    auto find = [&](const auto& list) -> const std::vector<std::string>* {
      for (const auto& e : list)
        if (e.key == key) return &e.paths;
      return nullptr;
    };
    switch (dim) {
      case Dimension::Folders: return find(r.folders);
      case Dimension::Tags: return find(r.tags);
      case Dimension::Colors: return find(r.colors);
    }
    return nullptr;
  };
  PathPage page;
  std::unordered_set<std::string_view> seen;
  std::set<std::string_view> asked;
  for (const auto& key : keys) {
    // A repeated key is skipped, and an unknown one adds nothing.
    if (!asked.insert(key).second) continue;
    const auto* paths = entry(key);
    if (!paths) continue;
    for (const auto& p : *paths) {
      if (!seen.insert(p).second) continue;
      if (page.total >= offset && page.paths.size() < limit) page.paths.push_back(p);
      ++page.total;
    }
  }
  return page;
}

std::string path_page_json(const PathPage& page) {
  ordered_json j;
  j["total"] = page.total;
  j["paths"] = page.paths;
  return util::dump_compact(j);
}

namespace {

// The tag label list of an application state: label vectors of the selected model.
struct LabelState final : settings::AttachedState {
  LabelVectorSlot vectors;
  // Label vectors can be compared only with vectors of the model that made them, so a model change
  // must empty the slot.
  void model_changed() override { vectors.clear(); }
};

}  // namespace

LabelVectorSlot& label_vector_slot(settings::AppState& state) { return state.attached<LabelState>().vectors; }

std::shared_ptr<const std::vector<KeyedVector>> tag_label_vectors(settings::AppState& state,
                                                                  const index::model::Embedder& embedder) {
  LabelVectorSlot& labels = label_vector_slot(state);
  // Held while the labels are embedded, so callers arriving together wait for one list instead of
  // each making their own.
  std::lock_guard lock(labels.mutex());
  auto& slot = labels.value_locked();
  if (slot) return slot;
  auto list = std::make_shared<std::vector<KeyedVector>>();
  for (const char* tag : kTags) {
    // A label that gives no vector is left out, so positions in this list need not match kTags;
    // later code takes the names from the list's own keys.
    if (auto kv = index::embedder::label_vector(embedder, tag)) list->push_back(std::move(*kv));
  }
  slot = std::move(list);
  return slot;
}

// Runs ten rounds of k-means over the pixels and returns the centres as hex text, largest cluster
// first. No pixels or k = 0 gives an empty list, which also keeps the modulo below from dividing
// by zero.
std::vector<std::string> dominant_colors_of(const index::embedder::RgbImage& image, std::size_t k) {
  // The smaller of the buffer's whole triples and width times height, so a short buffer is not
  // read past its end.
  const std::size_t n = std::min<std::size_t>(image.pixels.size() / 3,
                                              static_cast<std::size_t>(image.width) * image.height);
  if (n == 0 || k == 0) return {};
  using Rgb = std::array<float, 3>;
  std::vector<Rgb> px(n);
  for (std::size_t i = 0; i < n; ++i)
    px[i] = {float(image.pixels[3 * i]), float(image.pixels[3 * i + 1]), float(image.pixels[3 * i + 2])};
  std::vector<Rgb> centres(k);
  // The starting centres are pixels 0, 7, 14 and so on, wrapping at n: with n = 10 and k = 3 they
  // are 0, 7 and 4. Fixed starts make the result repeatable for the same image.
  for (std::size_t i = 0; i < k; ++i) centres[i] = px[(7 * i) % n];
  std::vector<std::size_t> assign(n, 0);
  for (int iter = 0; iter < 10; ++iter) {
    std::vector<std::array<double, 3>> sums(k, {0, 0, 0});
    std::vector<std::size_t> counts(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t best = 0;
      float best_d = std::numeric_limits<float>::max();
      for (std::size_t c = 0; c < k; ++c) {
        const float dr = px[i][0] - centres[c][0], dg = px[i][1] - centres[c][1], db = px[i][2] - centres[c][2];
        const float d = dr * dr + dg * dg + db * db;
        // The strict comparison gives ties to the earlier centre, so of two equal centres the
        // later one gets no pixels.
        if (c == 0 || d < best_d) {
          best = c;
          best_d = d;
        }
      }
      assign[i] = best;
      ++counts[best];
      for (int ch = 0; ch < 3; ++ch) sums[best][ch] += px[i][ch];
    }
    for (std::size_t c = 0; c < k; ++c) {
      // An empty cluster keeps its centre, as a mean over no pixels would divide by zero.
      if (counts[c] == 0) continue;
      for (int ch = 0; ch < 3; ++ch) centres[c][ch] = static_cast<float>(sums[c][ch] / double(counts[c]));
    }
  }
  std::vector<std::size_t> counts(k, 0);
  for (std::size_t a : assign) ++counts[a];
  std::vector<std::size_t> order(k);
  for (std::size_t i = 0; i < k; ++i) order[i] = i;
  // The stable sort keeps clusters of equal size in centre order, which matters to callers that
  // use only the first colour.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
  std::vector<std::string> out;
  for (std::size_t c : order) {
    if (counts[c] == 0) continue;
    char buf[8];
    int v[3];
    // Clamping keeps each channel to two hex digits, so the text is seven characters plus the
    // terminator and fits buf. The fraction is cut: 127.9 becomes 7f.
    for (int ch = 0; ch < 3; ++ch) v[ch] = static_cast<int>(std::clamp(centres[c][ch], 0.0f, 255.0f));
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", v[0], v[1], v[2]);
    out.emplace_back(buf);
  }
  return out;
}

// Shrinking to 48 by 48 first limits the clustering to 2304 pixels whatever the image size. An
// image that cannot be decoded gives an empty list.
std::vector<std::string> dominant_colors(const fs::path& image, std::size_t k) {
  auto decoded = index::embedder::decode_rgb(image);
  if (!decoded) return {};
  return dominant_colors_of(index::embedder::resize(*decoded, 48, 48, index::embedder::Filter::Triangle), k);
}

// Takes six hex digits after any number of leading '#'; another length or character gives nullopt.
// The pair "1f" becomes 1 * 16 + 15 = 31.
std::optional<std::array<std::uint8_t, 3>> parse_hex_color(std::string_view text) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

namespace {
// An unknown name quietly falls back to the first palette entry, so names passed here must match
// kPalette exactly.
PaletteEntry named(std::string_view name) {
  for (const auto& p : kPalette)
    if (name == p.name) return p;
  return kPalette.front();
}
}  // namespace

// Red wraps around the circle, 340 to 360 and 0 to 20. The bands after it test only their upper
// limit, so their order matters: 30 fails the first test and is below 46, hence Orange. What is
// left, 291 to 339 and values above 360, comes out as Pink.
PaletteEntry palette_for_hue(std::uint32_t h) {
  if (h <= 20 || (h >= 340 && h <= 360)) return named("Red");
  if (h < 46) return named("Orange");
  if (h < 71) return named("Yellow");
  if (h < 161) return named("Green");
  if (h < 201) return named("Teal");
  if (h < 256) return named("Blue");
  if (h < 291) return named("Purple");
  return named("Pink");
}

// Judges brightness first, then saturation, then hue. For (255, 128, 0) the maximum and delta are
// both 1, the hue is 60 * 0.502 = 30.1, cut to 30, and the result is Orange.
PaletteEntry palette_color(std::uint8_t r8, std::uint8_t g8, std::uint8_t b8) {
  const float r = r8 / 255.0f, g = g8 / 255.0f, b = b8 / 255.0f;
  const float max = std::max({r, g, b}), min = std::min({r, g, b});
  const float delta = max - min;
  // Settling dark colours first also keeps the division by max below from meeting a zero. The
  // limit falls between channel values 45 and 46.
  if (max < 0.18f) return named("Black");
  // With so little saturation the hue says nothing, so brightness alone decides.
  if (delta / max < 0.12f) return named(max > 0.8f ? "White" : "Gray");
  float hue = 0;
  if (delta > 0) {
    if (max == r) {
      float m = std::fmod((g - b) / delta, 6.0f);
      // A red with more blue than green comes out negative: -0.5 becomes 5.5, which gives hue 330
      // instead of -30.
      if (m < 0) m += 6.0f;
      hue = 60.0f * m;
    } else if (max == g) {
      hue = 60.0f * ((b - r) / delta + 2.0f);
    } else {
      hue = 60.0f * ((r - g) / delta + 4.0f);
    }
  }
  if (hue < 0) hue += 360.0f;
  return palette_for_hue(static_cast<std::uint32_t>(hue));
}

namespace {

struct FileVotes {
  std::string path, thumb;
  std::vector<std::uint64_t> scenes;
  std::set<std::size_t> tags;
};

// Label vectors row after row at the frames' width (cut or padded with zeros, which gives the
// dot product over the common length), for the scan kernel.
struct Packed {
  std::vector<float> data;
  std::size_t count = 0;
};
template <class Vectors, class Get>
Packed pack(const Vectors& labels, std::size_t width, Get get) {
  Packed p;
  p.count = labels.size();
  p.data.assign(p.count * width, 0.0f);
  for (std::size_t i = 0; i < p.count; ++i) {
    std::span<const float> v = get(labels[i]);
    std::copy_n(v.begin(), std::min(v.size(), width), p.data.begin() + static_cast<std::ptrdiff_t>(i * width));
  }
  return p;
}

constexpr std::int32_t kNone = -1;

// Position of the highest score, the first when none is strictly above the lowest finite
// float (so NaN never wins); kNone without candidates.
std::int32_t best_score(const float* scores, std::size_t count) {
  if (count == 0) return kNone;
  std::size_t best = 0;
  float top = std::numeric_limits<float>::lowest();
  for (std::size_t i = 0; i < count; ++i)
    if (scores[i] > top) {
      top = scores[i];
      best = i;
    }
  return static_cast<std::int32_t>(best);
}

// Borrowed pointers into the record batches, which must outlive the counting.
struct FrameRef {
  const std::string* id;
  const std::string* path;
  const std::string* thumb;
  const float* vector;
  std::size_t width;
};

struct Votes {
  const std::vector<std::vector<float>>& scene_vectors;
  const std::vector<KeyedVector>& tag_labels;
  std::vector<FrameRef> frames;

  // The best scene and tag of every frame on all cores, then the votes in frame order.
  std::vector<FileVotes> count() const {
    // Each frame writes its own slots, so the parallel loop needs no lock, and the serial pass
    // afterwards gives the same file order whatever the thread timing.
    std::vector<std::int32_t> scene(frames.size(), kNone), tag(frames.size(), kNone);
    std::size_t start = 0;
    while (start < frames.size()) {
      // One run of frames of one width (a table has one; batches may differ).
      const std::size_t width = frames[start].width;
      std::size_t end = start;
      while (end < frames.size() && frames[end].width == width) ++end;
      const Packed scenes = pack(scene_vectors, width, [](const std::vector<float>& x) { return std::span<const float>(x); });
      const Packed tags = pack(tag_labels, width, [](const KeyedVector& x) { return std::span<const float>(x.vector); });
      tbb::parallel_for(tbb::blocked_range<std::size_t>(start, end, 2048), [&](const tbb::blocked_range<std::size_t>& r) {
        std::vector<float> scores(std::max(scenes.count, tags.count));
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
          namespace k = platform::vecdb::kernels;
          k::dot_rows(frames[i].vector, scenes.data.data(), scenes.count, width, width, scores.data());
          scene[i] = best_score(scores.data(), scenes.count);
          k::dot_rows(frames[i].vector, tags.data.data(), tags.count, width, width, scores.data());
          tag[i] = best_score(scores.data(), tags.count);
        }
      });
      start = end;
    }
    std::vector<FileVotes> files;
    std::unordered_map<std::string_view, std::size_t> by_id;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // The keys are views of ids in the batches, not in `files`, so growing `files` leaves them
      // valid. A new id gets the index its entry is about to take; path and thumbnail come from
      // the video's first frame.
      auto [it, fresh] = by_id.try_emplace(*frames[i].id, files.size());
      if (fresh) files.push_back({*frames[i].path, *frames[i].thumb, std::vector<std::uint64_t>(kScenes.size(), 0), {}});
      FileVotes& f = files[it->second];
      if (scene[i] != kNone) ++f.scenes[static_cast<std::size_t>(scene[i])];
      if (tag[i] != kNone) f.tags.insert(static_cast<std::size_t>(tag[i]));
    }
    return files;
  }
};

ClassifyResult folders_of(const std::vector<FileVotes>& files, const std::vector<KeyedVector>& tag_labels);

}  // namespace

// A batch that lacks one of the four columns is skipped, and the shortest column sets how many
// rows are used.
ClassifyResult group_frames(const std::vector<vecdb::RecordBatch>& batches,
                            const std::vector<std::vector<float>>& scene_vectors,
                            const std::vector<KeyedVector>& tag_labels) {
  Votes votes{scene_vectors, tag_labels, {}};
  for (const auto& batch : batches) {
    const auto* ids = settings::string_column(batch, "video_id");
    const auto* paths = settings::string_column(batch, "path");
    const auto* thumbs = settings::string_column(batch, "thumb");
    const auto* vectors = batch.column_as<vecdb::FixedSizeListArray>("vector");
    if (!ids || !paths || !thumbs || !vectors) continue;
    const std::size_t n = std::min({ids->size(), paths->size(), thumbs->size(), vectors->size()});
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = vectors->row(i);
      votes.frames.push_back({&ids->values[i], &paths->values[i], &thumbs->values[i], v.data(), v.size()});
    }
  }
  return folders_of(votes.count(), tag_labels);
}

ClassifyResult group_frames(const vecdb::VectorRows& rows, const std::vector<std::vector<float>>& scene_vectors,
                            const std::vector<KeyedVector>& tag_labels) {
  Votes votes{scene_vectors, tag_labels, {}};
  votes.frames.reserve(rows.size());
  std::size_t row = 0;
  for (const auto& batch : rows.batches) {
    const auto* ids = settings::string_column(batch, "video_id");
    const auto* paths = settings::string_column(batch, "path");
    const auto* thumbs = settings::string_column(batch, "thumb");
    const std::size_t first = row;
    // rows.rows runs on across the batches, so `row` advances even for a skipped one: if a first
    // batch of 3 rows lacks a column, the next still starts at rows.rows[3].
    row += batch.num_rows();
    if (!ids || !paths || !thumbs) continue;
    for (std::size_t i = 0; i < batch.num_rows() && first + i < rows.size(); ++i)
      votes.frames.push_back({&ids->values[i], &paths->values[i], &thumbs->values[i], rows.rows[first + i], rows.width});
  }
  return folders_of(votes.count(), tag_labels);
}

namespace {

ClassifyResult folders_of(const std::vector<FileVotes>& files, const std::vector<KeyedVector>& tag_labels) {
  ClassifyResult out;
  std::vector<std::vector<std::string>> scene_paths(kScenes.size());
  std::map<std::size_t, std::vector<std::string>> tag_paths;
  std::map<std::string, std::vector<std::string>> colour_paths;
  // The palette colour of each file's thumbnail (decoding dominates), on all cores.
  std::vector<const char*> colour(files.size(), nullptr);
  // Each index writes only its own slot. A thumbnail that yields no colour leaves null there, and
  // the file then joins no colour group.
  tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
    const auto colours = dominant_colors(files[i].thumb, 3);
    if (colours.empty()) return;
    if (auto rgb = parse_hex_color(colours.front())) colour[i] = palette_color((*rgb)[0], (*rgb)[1], (*rgb)[2]).name;
  });
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileVotes& f = files[i];
    // Most votes; on equal counts the later scene wins.
    std::size_t best = 0;
    for (std::size_t s = 1; s < kScenes.size(); ++s)
      if (f.scenes[s] >= f.scenes[best]) best = s;
    // A file lands in exactly one scene folder, but in the group of every tag that won at least
    // one of its frames.
    scene_paths[best].push_back(f.path);
    for (std::size_t t : f.tags) tag_paths[t].push_back(f.path);
    if (colour[i]) colour_paths[colour[i]].push_back(f.path);
  }
  for (std::size_t s = 0; s < kScenes.size(); ++s)
    if (!scene_paths[s].empty()) out.folders.push_back({kScenes[s].name, std::move(scene_paths[s])});
  auto by_count = [](const SceneFolder& a, const SceneFolder& b) { return a.paths.size() > b.paths.size(); };
  std::stable_sort(out.folders.begin(), out.folders.end(), by_count);
  for (auto& [t, paths] : tag_paths) out.tags.push_back({tag_labels[t].key, std::move(paths)});
  std::stable_sort(out.tags.begin(), out.tags.end(), by_count);
  // Cut after sorting, so the 24 largest groups stay; the stable sort keeps groups of equal size
  // in label order.
  if (out.tags.size() > 24) out.tags.resize(24);
  for (const char* name : kColorOrder) {
    auto it = colour_paths.find(name);
    if (it != colour_paths.end()) out.colors.push_back({name, named(name).hex, std::move(it->second)});
  }
  return out;
}

}  // namespace

namespace {

// The last answer, kept while the table holds the same rows and the same tag labels (the list
// is made again when the selected model changes): the window asks at every start and after
// every library change, and the answer depends on nothing else.
struct KeptClassification {
  vecdb::TableVersion version;
  std::shared_ptr<const std::vector<KeyedVector>> tags;  // held, so the address is never reused
  std::shared_ptr<const ClassifyResult> result;
};
// Guards g_kept and is held only to compare or store, not while classifying. Two callers may
// therefore compute at the same time, and the one that stores last is kept.
std::mutex g_kept_mu;
std::optional<KeptClassification> g_kept;

}  // namespace

Result<ClassifyResult> classify(const index::model::ModelApp& app, settings::AppState& state) {
  TOLVANE_TRY_ASSIGN(auto shared, classify_shared(app, state));
  return ClassifyResult(*shared);
}

Result<std::shared_ptr<const ClassifyResult>> classify_shared(const index::model::ModelApp& app, settings::AppState& state) {
  const auto empty = [] { return std::make_shared<const ClassifyResult>(); };
  TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(app.dirs, state));
  TOLVANE_TRY_ASSIGN(auto table, settings::open_library_table(*conn));
  if (!table) return empty();
  TOLVANE_TRY_ASSIGN(auto embedder, index::model::load_embedder(app, index::model::embedder_slot(state)));
  TOLVANE_TRY_ASSIGN(auto schema, table->schema());
  const auto width = index::stored_vector_dim(schema);
  // Stored vectors whose width differs from the embedder's cannot be compared with its labels, so
  // the answer is empty and is not kept.
  if (!width || static_cast<std::uint64_t>(*width) != embedder->config.embed_dim) return empty();
  const auto tags = tag_label_vectors(state, *embedder);
  // Taken before the rows are read: a write that lands meanwhile gives a version no later call
  // matches.
  auto version = table->version();
  if (version) {
    std::lock_guard l(g_kept_mu);
    if (g_kept && g_kept->version == *version && g_kept->tags == tags) return g_kept->result;
  }
  std::vector<index::embedder::LabelEntry> prompts;
  for (const auto& s : kScenes) prompts.push_back({s.name, s.prompt});
  TOLVANE_TRY_ASSIGN(auto scene_vectors, index::embedder::embed_label_texts(*embedder, prompts));
  TOLVANE_TRY_ASSIGN(auto rows, table->read_with_vectors({"video_id", "path", "thumb"}, "vector"));
  auto result = std::make_shared<const ClassifyResult>(group_frames(rows, scene_vectors, *tags));
  // The result holds its own copies of the strings, so the batches can go. They are cleared before
  // the heap call so that their memory is among what it can give back.
  rows.batches.clear();
  platform::sysinfo::release_free_heap();  // the columns of every row and the votes
  if (version) {
    std::lock_guard l(g_kept_mu);
    g_kept = KeptClassification{*version, tags, result};
  }
  return result;
}

// --- Single-item analysis -----------------------------------------------------------------------

std::string item_analysis_json(const ItemAnalysis& a) {
  auto lines = [](const std::vector<TimedText>& v) {
    ordered_json arr = ordered_json::array();
    for (const auto& l : v) {
      ordered_json e;
      e["t"] = l.t;
      e["text"] = l.text;
      arr.push_back(std::move(e));
    }
    return arr;
  };
  ordered_json j;
  j["tags"] = a.tags;
  j["colors"] = a.colors;
  j["description"] = a.description;
  j["scenes"] = lines(a.scenes);
  j["onscreen"] = lines(a.onscreen);
  return util::dump_compact(j);
}

// Sorts one file's rows by time and drops a line whose text equals the one before it: A at 1, A at
// 2, B at 3 and A at 4 become A, B, A at 1, 3 and 4.
std::vector<TimedText> lines_of(const std::vector<settings::TextRow>& rows, const std::string& file) {
  std::vector<TimedText> all;
  for (const auto& r : rows)
    if (r.path() == file) all.push_back({r.t, std::string(r.text())});
  std::stable_sort(all.begin(), all.end(), [](const TimedText& a, const TimedText& b) { return a.t < b.t; });
  std::vector<TimedText> out;
  for (auto& l : all)
    if (out.empty() || out.back().text != l.text) out.push_back(std::move(l));
  return out;
}

// Prefers the middle scene line, index 2 of 4 or 5, and otherwise builds a sentence from up to
// three tags. Tags beach and sunset with first colour #ff8000 give "Beach, sunset. Dominant tone:
// orange." Without scenes and tags the text is empty.
std::string describe(const std::vector<TimedText>& scenes, const std::vector<std::string>& tags,
                     const std::vector<std::string>& colors) {
  if (!scenes.empty()) return scenes[scenes.size() / 2].text;
  if (tags.empty()) return "";
  std::string out;
  for (std::size_t i = 0; i < std::min<std::size_t>(3, tags.size()); ++i) {
    if (i) out += ", ";
    out += tags[i];
  }
  // Only ASCII small letters are raised; a tag starting in another script stays as it is.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  if (!colors.empty()) {
    if (auto rgb = parse_hex_color(colors.front())) {
      std::string tone = palette_color((*rgb)[0], (*rgb)[1], (*rgb)[2]).name;
      for (char& c : tone) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out += ". Dominant tone: " + tone;
    }
  }
  return out + ".";
}

std::vector<std::string> best_tags(std::span<const float> vector, const std::vector<KeyedVector>& labels,
                                   std::size_t n) {
  std::vector<std::pair<float, std::size_t>> scored;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    float s = settings::dot_f32(vector, labels[i].vector);
    // NaN compares false with everything, which would break the ordering std::stable_sort relies
    // on; as minus infinity it sorts last.
    if (std::isnan(s)) s = -std::numeric_limits<float>::infinity();
    scored.emplace_back(s, i);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < std::min(n, scored.size()); ++i) out.push_back(labels[scored[i].second].key);
  return out;
}

Result<ItemAnalysis> analyze_item(const index::model::ModelApp& app, settings::AppState& state, const std::string& thumb,
                                  const std::optional<std::string>& file) {
  std::error_code ec;
  const auto st = fs::status(thumb, ec);
  if (ec || !fs::exists(st)) return fail("缩略图不存在");
  TOLVANE_TRY_ASSIGN(auto embedder, index::model::load_embedder(app, index::model::embedder_slot(state)));
  TOLVANE_TRY_ASSIGN(auto vector, index::embedder::embed_image(*embedder, thumb));
  ItemAnalysis out;
  out.tags = best_tags(vector, *tag_label_vectors(state, *embedder), 6);
  out.colors = dominant_colors(thumb, 5);
  if (file) {
    // Captions are optional: a failed query leaves the list empty and the analysis still succeeds.
    // The on-screen text below is treated the same way.
    if (auto rows = captions::query_caption_rows(app.dirs, state)) out.scenes = lines_of(**rows, *file);
  }
  // Needs scenes, tags and colours to be filled in already, as describe() chooses among them.
  out.description = describe(out.scenes, out.tags, out.colors);
  if (file) {
    if (auto rows = ocr::query_ocr_rows(app.dirs, state)) out.onscreen = lines_of(**rows, *file);
  }
  return out;
}

}  // namespace tolvane::search::classify
