/*
 * Reads the text of a frame in two model passes: one finds text boxes, the other recognises their
 * characters. run_ocr drives the path: detect gives boxes, reading_order sorts them, crop_text_box
 * straightens them, crop_cuts splits wide crops, and the pieces go through recognition in batches
 * of similar width before the results of ctc_greedy_decode are joined per box. The OcrEngine from
 * load_ocr_engine carries both sessions and the dictionary, and run_ocr updates its classes_seen.
 * Images are packed RGB rows, while the models take planar BGR floats.
 */
#include "ocr/engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "inference/accel.hpp"
#include "index/text.hpp"

namespace tolvane::ocr {
namespace {

namespace ort = inference::ort;

// Both models are run with these tensor names, so a replacement model has to use the same ones.
constexpr const char* kInput = "x";
constexpr const char* kOutput = "fetch_name_0";
constexpr float kDetectionShortSide = 480.0f;
constexpr std::uint32_t kRecHeight = 48;
constexpr std::size_t kRecBatch = 6;
constexpr float kMinBatchRatio = 6.6666665f;  // 48 × this is 320.0 in 32-bit floats
constexpr float kMinConfidence = 0.5f;

std::string dims_text(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

std::uint32_t side_for_detection(std::uint32_t side, float scale) {
  const float scaled = static_cast<float>(to_u32(static_cast<float>(side) * scale));
  // Rounds to the nearest multiple of 32, never below 32. A side of 1080 at scale 1 gives 33.75,
  // rounded to 34, so 1088; a side of 10 would round to 0 and becomes 32.
  return std::max<std::uint32_t>(32, 32 * to_u32(round_half_away(scaled / 32.0f)));
}

// Columns [from, to) of an image.
RgbImage columns_of(const RgbImage& image, std::uint32_t from, std::uint32_t to) {
  RgbImage out;
  out.width = to - from;
  out.height = image.height;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  for (std::uint32_t y = 0; y < image.height; ++y)
    std::copy_n(image.pixels.begin() + (static_cast<std::size_t>(y) * image.width + from) * 3,
                static_cast<std::size_t>(out.width) * 3,
                out.pixels.begin() + static_cast<std::size_t>(y) * out.width * 3);
  return out;
}

float crop_ratio(const RgbImage& crop) {
  // A crop without height is divided by 1, which keeps the ratio finite for the sorting and width
  // arithmetic that follow.
  return static_cast<float>(crop.width) / static_cast<float>(crop.height == 0 ? 1 : crop.height);
}

Result<std::vector<TextBox>> detect(OcrEngine& engine, const RgbImage& image) {
  const auto [dw, dh] = detection_size(image.width, image.height);
  const RgbImage resized = index::embedder::resize(image, dw, dh, index::embedder::Filter::Triangle);
  const std::size_t plane = static_cast<std::size_t>(dw) * dh;
  std::vector<float> input(plane * 3, 0.0f);
  write_bgr_planes(resized, input.data(), plane, dw);
  TOLVANE_TRY_ASSIGN(auto tensor, ort::Value::tensor(std::move(input), {1, 3, dh, dw}));
  TOLVANE_TRY_ASSIGN(auto out, engine.detection.run({{kInput, &tensor}}, {kOutput}));
  TOLVANE_TRY_ASSIGN(auto info, out[0].info());
  if (info.shape.size() < 4 || info.shape[2] <= 0 || info.shape[3] <= 0)
    return fail("the detection model gave an output of shape " + dims_text(info.shape) +
                "; a map of [N, C, H, W] was expected");
  TOLVANE_TRY_ASSIGN(auto values, out[0].floats());
  const auto mh = static_cast<std::uint64_t>(info.shape[2]), mw = static_cast<std::uint64_t>(info.shape[3]);
  // The sides are checked before the product is formed: with both below 2^32, mh * mw can't
  // overflow 64 bits. A longer output is accepted.
  if (mh > std::numeric_limits<std::uint32_t>::max() || mw > std::numeric_limits<std::uint32_t>::max() ||
      values.size() < mh * mw)
    return fail("the detection model gave " + std::to_string(values.size()) + " values for a map of " +
                dims_text(info.shape));
  return boxes_from_map(values, static_cast<std::uint32_t>(mw), static_cast<std::uint32_t>(mh), image.width,
                        image.height);
}

}  // namespace

Result<ort::Session> ocr_session(const std::filesystem::path& model) {
  TOLVANE_TRY_ASSIGN(auto options, ort::SessionOptions::create());
  // Without the arena and the memory pattern, ONNX Runtime doesn't keep large buffers for reuse
  // between runs, which matters here because input sizes vary. With spinning off, idle worker
  // threads sleep instead of using processor time.
  TOLVANE_TRY(options.disable_cpu_mem_arena());
  TOLVANE_TRY(options.disable_mem_pattern());
  TOLVANE_TRY(options.add_config_entry("session.intra_op.allow_spinning", "0"));
  TOLVANE_TRY(options.set_graph_optimization_level(ort::kOptimizeLayout));
  TOLVANE_TRY(options.set_intra_op_threads(2));
  return ort::Session::from_file(model, options);
}

std::vector<std::string> dictionary_of(std::string_view characters) {
  // A position in this list is a class index of the recognition model. Index 0 is the CTC blank,
  // so it gets an empty text, and the space goes last. "a\nb\n" and "a\nb" both give "", "a", "b",
  // " ". An empty line in the middle keeps its entry, otherwise later characters would shift.
  std::vector<std::string> dict{std::string()};
  while (!characters.empty()) {
    const auto nl = characters.find('\n');
    std::string_view line = characters.substr(0, nl);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    dict.emplace_back(line);
    if (nl == std::string_view::npos) break;
    characters.remove_prefix(nl + 1);
  }
  dict.emplace_back(" ");
  return dict;
}

Result<OcrEngine> load_ocr_engine(const std::filesystem::path& det, const std::filesystem::path& rec) {
  // Recognition is loaded first because its metadata holds the character list; a model without one
  // fails before the detection model is opened.
  TOLVANE_TRY_ASSIGN(auto recognition, ocr_session(rec));
  auto characters = recognition.custom_metadata("character");
  if (!characters || !*characters) return fail("OCR model has no charset");
  std::vector<std::string> dictionary = dictionary_of(**characters);
  TOLVANE_TRY_ASSIGN(auto detection, ocr_session(det));
  inference::accel::install_fast_exit();
  return OcrEngine{std::move(detection), std::move(recognition), std::move(dictionary), 0};
}

std::pair<std::uint32_t, std::uint32_t> detection_size(std::uint32_t w, std::uint32_t h) {
  const float shorter = static_cast<float>(std::min(w, h));
  // Brings the shorter side up to 480: a 640x360 frame gets a scale of 1.333 and, if the budget
  // allows, becomes 864x480. The sides must not be zero, which run_ocr checks beforehand.
  float scale = std::max(kDetectionShortSide / shorter, 1.0f);
  // A long thin frame would be enlarged far past its own size: enlarge it only as far as a few
  // times its pixels (never past the largest frame read), so that its cost follows its area. A
  // frame is never reduced.
  const std::uint64_t pixels = static_cast<std::uint64_t>(w) * h;
  const std::uint64_t budget =
      std::min(kMaxDetectionPixels, std::max(kSmallDetectionPixels, pixels * kMaxEnlargement));
  const double limit = std::min(static_cast<double>(budget), static_cast<double>(kMaxFramePixels));
  if (pixels > 0 && static_cast<double>(pixels) * scale * scale > limit)
    scale = std::max(1.0f, static_cast<float>(std::sqrt(limit / static_cast<double>(pixels))));
  std::uint32_t dw = side_for_detection(w, scale), dh = side_for_detection(h, scale);
  // Rounding up to 32 can still overshoot, most for a side of a few pixels: the long side gives way.
  if (static_cast<std::uint64_t>(dw) * dh > budget) {
    std::uint32_t& longer = dw >= dh ? dw : dh;
    const std::uint32_t other = dw >= dh ? dh : dw;
    // The integer division rounds down to a multiple of 32. With a budget of 100000 and a short
    // side of 32, the long side becomes 3104, for 99328 pixels.
    longer = std::max<std::uint32_t>(32, static_cast<std::uint32_t>(budget / other / 32 * 32));
  }
  return {dw, dh};
}

std::vector<TextBox> reading_order(std::vector<TextBox> boxes) {
  std::stable_sort(boxes.begin(), boxes.end(), [](const TextBox& a, const TextBox& b) { return a.p[0].y < b.p[0].y; });
  std::vector<std::uint64_t> line(boxes.size(), 0);
  for (std::size_t i = 1; i < boxes.size(); ++i) {
    const TextBox& prev = boxes[i - 1];
    const float height = std::max(std::fabs(prev.p[3].y - prev.p[0].y), 1.0f);
    // The comparison is with the preceding box, not the first of the line, so a slightly slanting
    // line stays whole: tops at 0, 8 and 16 with a height of 20 all share one line.
    line[i] = line[i - 1] + (boxes[i].p[0].y - prev.p[0].y >= 0.5f * height ? 1 : 0);
  }
  std::vector<std::size_t> idx(boxes.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    if (line[a] != line[b]) return line[a] < line[b];
    return boxes[a].p[0].x < boxes[b].p[0].x;
  });
  std::vector<TextBox> out;
  out.reserve(boxes.size());
  for (std::size_t i : idx) out.push_back(boxes[i]);
  return out;
}

RgbImage crop_text_box(const RgbImage& image, const TextBox& box) {
  const Pt p0 = box.p[0], p1 = box.p[1], p3 = box.p[3];
  const float len_u = std::hypot(p1.x - p0.x, p1.y - p0.y), len_v = std::hypot(p3.x - p0.x, p3.y - p0.y);
  // Whether the box stands upright is decided on the box itself, before the margin.
  const bool turn = static_cast<float>(std::max<std::uint32_t>(to_u32(round_half_away(len_v)), 1)) >=
                    1.5f * static_cast<float>(std::max<std::uint32_t>(to_u32(round_half_away(len_u)), 1));
  // Unit directions along and across the box (the frame's axes for a side of no length).
  const Pt du = len_u > 0 ? Pt{(p1.x - p0.x) / len_u, (p1.y - p0.y) / len_u} : Pt{1, 0};
  const Pt dv = len_v > 0 ? Pt{(p3.x - p0.x) / len_v, (p3.y - p0.y) / len_v} : Pt{0, 1};
  // Room above and below the letters only (across the box's reading direction, which an upright
  // box has down its long side): along the line a margin would take in letters of the boxes
  // beside it.
  const float margin = kCropMargin * std::min(len_u, len_v);
  const float full_u = turn ? len_u + 2 * margin : len_u, full_v = turn ? len_v : len_v + 2 * margin;
  const Pt across = turn ? du : dv;
  // The origin moves back by one margin while the full length holds two, so the box stays centred
  // in the crop.
  const Pt origin{p0.x - margin * across.x, p0.y - margin * across.y};
  const std::uint32_t cw = std::max<std::uint32_t>(to_u32(round_half_away(full_u)), 1);
  const std::uint32_t ch = std::max<std::uint32_t>(to_u32(round_half_away(full_v)), 1);
  // The steps are stretched or shrunk so that a whole number of pixels covers the exact length:
  // 100.4 across 100 columns gives a step of 1.004.
  const Pt su{du.x * full_u / static_cast<float>(cw), du.y * full_u / static_cast<float>(cw)};
  const Pt sv{dv.x * full_v / static_cast<float>(ch), dv.y * full_v / static_cast<float>(ch)};
  RgbImage crop;
  crop.width = turn ? ch : cw;
  crop.height = turn ? cw : ch;
  crop.pixels.resize(static_cast<std::size_t>(crop.width) * crop.height * 3);
  for (std::uint32_t r = 0; r < crop.height; ++r) {
    for (std::uint32_t c = 0; c < crop.width; ++c) {
      // A turned crop is rotated a quarter turn counter-clockwise: its top row samples the box's
      // right edge and its left column the box's top. The added 0.5 samples at pixel centres.
      const float u = turn ? static_cast<float>(cw - 1 - r) + 0.5f : static_cast<float>(c) + 0.5f;
      const float v = turn ? static_cast<float>(c) + 0.5f : static_cast<float>(r) + 0.5f;
      const auto px = sample_bilinear(image, origin, su, sv, u, v);
      std::copy(px.begin(), px.end(), crop.pixels.begin() + (static_cast<std::size_t>(r) * crop.width + c) * 3);
    }
  }
  return crop;
}

std::vector<CropCut> crop_cuts(const RgbImage& crop) {
  std::vector<CropCut> cuts;
  const std::uint32_t w = crop.width, h = crop.height;
  // The widest piece allowed, at least 1 so that the loop below advances even for a tiny height.
  const auto reach = static_cast<std::uint32_t>(std::max(1.0f, kMaxPieceRatio * static_cast<float>(h)));
  if (h == 0 || w <= reach) return cuts;
  // Per column, the spread of its brightness: small where the column only crosses background.
  std::vector<int> spread(w);
  for (std::uint32_t x = 0; x < w; ++x) {
    int lo = 255 * 3, hi = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* p = crop.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      const int v = p[0] + p[1] + p[2];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    spread[x] = hi - lo;
  }
  // A column counts as background when its spread is within this much of the least spread
  // of the columns where a cut may fall.
  constexpr int kGapSlack = 24;
  const auto word_gap = static_cast<std::uint32_t>(0.15f * static_cast<float>(h)) + 1;
  std::uint32_t start = 0;
  while (w - start > reach) {
    // As the loop runs only while more than reach columns remain, to is at most w - 1 and the
    // spread lookups stay in range. With start 0 and reach 100 the cut lies in 51 to 100, so a
    // piece before a cut is more than half of reach wide and the last piece is never empty.
    const std::uint32_t from = start + reach / 2 + 1, to = start + reach;  // a cut lies in [from, to]
    // Measuring from the least spread in the window lets a noisy background still count as a gap.
    // The column with the least spread qualifies itself, so at least one run is found.
    const int floor = *std::min_element(spread.begin() + from, spread.begin() + to + 1) + kGapSlack;
    // The widest run of background columns that reaches into [from, to] (the last of equals),
    // measured over its whole length; the cut goes to its middle, kept within [from, to].
    std::uint32_t best_left = to, best_right = to, best_width = 0;
    for (std::uint32_t x = from; x <= to;) {
      if (spread[x] > floor) {
        ++x;
        continue;
      }
      std::uint32_t left = x, right = x;
      while (left > 0 && spread[left - 1] <= floor) --left;
      while (right + 1 < w && spread[right + 1] <= floor) ++right;
      if (right - left + 1 >= best_width) {
        best_left = left;
        best_right = right;
        best_width = right - left + 1;
      }
      x = right + 1;
    }
    // A run from 95 to 110 has its middle at 103; with a window of 51 to 100 the cut moves to 100,
    // because going further would make the piece wider than reach.
    const std::uint32_t middle = std::clamp((best_left + best_right + 1) / 2, from, to);
    // The flag uses the full run, including what lies outside the window. At a height of 48 a gap
    // needs 8 columns to count as a space.
    cuts.push_back({middle, best_width >= word_gap});
    start = middle;
  }
  return cuts;
}

std::uint32_t batch_width(float max_ratio) {
  // Ratios below about 6.67 share the minimum width of 320; a ratio of 10 gives 480.
  return to_u32(static_cast<float>(kRecHeight) * std::max(kMinBatchRatio, max_ratio));
}

std::uint32_t crop_target_width(float ratio, std::uint32_t width) {
  const std::uint32_t target = to_u32(std::ceil(static_cast<float>(kRecHeight) * ratio));
  // The upper bound matters because the target is rounded up: a crop wider than the batch would
  // not fit its row of the input tensor. A ratio of 2.5 gives 120 columns.
  return std::clamp<std::uint32_t>(target, 1, std::max<std::uint32_t>(width, 1));
}

Decoded ctc_greedy_decode(std::span<const float> steps, std::size_t t, std::size_t c,
                          const std::vector<std::string>& dictionary) {
  Decoded out;
  float sum = 0.0f;
  std::size_t count = 0;
  std::optional<std::size_t> previous;
  for (std::size_t s = 0; s < t; ++s) {
    const float* row = steps.data() + s * c;
    std::size_t k = 0;
    // Starting at the lowest float lets negative scores win too. Equal scores keep the first
    // class, and a row of NaN values leaves class 0, the blank.
    float m = std::numeric_limits<float>::lowest();
    for (std::size_t j = 0; j < c; ++j) {
      if (row[j] > m) {
        m = row[j];
        k = j;
      }
    }
    // A class counts once per run of equal steps, and a blank between separates real repeats: 5,
    // 5, 0, 5 gives the character twice. Only the first step of a run enters the confidence.
    if (k < dictionary.size() && k != 0 && previous != k) {
      out.text += dictionary[k];
      sum += m;
      ++count;
    }
    // Updated for blanks and for classes outside the dictionary too; without that, a doubled
    // letter would collapse into one.
    previous = k;
  }
  out.confidence = count ? sum / static_cast<float>(count) : 0.0f;
  out.count = count;
  return out;
}

Result<std::vector<std::string>> run_ocr(OcrEngine& engine, const RgbImage& image) {
  // The exact size check is what the later row copies rely on, as they index the pixels without
  // bounds checks.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3)
    return fail("the frame has no pixels");
  if (static_cast<std::uint64_t>(image.width) * image.height > kMaxFramePixels)
    return fail("the frame of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                " pixels is larger than the " + std::to_string(kMaxFramePixels) + " pixels that are read");
  TOLVANE_TRY_ASSIGN(auto detected, detect(engine, image));
  if (detected.empty()) return std::vector<std::string>{};

  const std::vector<TextBox> boxes = reading_order(std::move(detected));
  // Every box's crop, a wide one in pieces; a piece knows its box and whether a gap as wide as a
  // space lies between it and the piece before.
  struct Piece {
    RgbImage image;
    std::size_t box;
    bool after_space = false;
  };
  std::vector<Piece> pieces;
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    RgbImage crop = crop_text_box(image, boxes[b]);
    const std::vector<CropCut> cuts = crop_cuts(crop);
    std::uint32_t from = 0;
    bool after_space = false;
    for (const CropCut& cut : cuts) {
      pieces.push_back({columns_of(crop, from, cut.x), b, after_space});
      from = cut.x;
      after_space = cut.space;
    }
    // Cuts are never at 0, so from is still 0 only when there were none, and the whole crop can be
    // moved. Otherwise this adds the rest: cuts at 90 and 180 in a crop 250 wide give columns 0 to
    // 89, 90 to 179 and 180 to 249.
    if (from == 0) pieces.push_back({std::move(crop), b, false});
    else pieces.push_back({columns_of(crop, from, crop.width), b, after_space});
  }
  std::vector<float> ratio(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) ratio[i] = crop_ratio(pieces[i].image);
  std::vector<std::size_t> order(pieces.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorting by ratio puts pieces of similar width together to limit padding. Only the index list
  // is sorted, since the joining below needs the pieces in reading order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ratio[a] < ratio[b]; });

  std::vector<Decoded> results(pieces.size());
  for (std::size_t start = 0, n = 0; start < order.size(); start += n) {
    // Up to 6 pieces of neighbouring ratios; one that needs more than twice the input width of
    // the batch's first starts the next batch: padded to many times its own width, a piece
    // loses the spaces between its words.
    const std::uint32_t first = batch_width(ratio[order[start]]);
    n = 1;
    while (n < kRecBatch && start + n < order.size() && batch_width(ratio[order[start + n]]) <= 2 * first) ++n;
    float widest = 0.0f;
    for (std::size_t i = 0; i < n; ++i) widest = std::max(widest, ratio[order[start + i]]);
    const std::uint32_t wb = batch_width(widest);
    const std::size_t plane = static_cast<std::size_t>(kRecHeight) * wb;
    // Allocated anew for each batch because the tensor takes the buffer over. Columns right of a
    // narrower piece stay at 0.0.
    std::vector<float> input(n * 3 * plane, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = order[start + i];
      const RgbImage resized = index::embedder::resize(pieces[k].image, crop_target_width(ratio[k], wb), kRecHeight,
                                                       index::embedder::Filter::Triangle);
      write_bgr_planes(resized, input.data() + i * 3 * plane, plane, wb);
    }
    TOLVANE_TRY_ASSIGN(auto tensor,
        ort::Value::tensor(std::move(input), {static_cast<std::int64_t>(n), 3, kRecHeight, wb}));
    TOLVANE_TRY_ASSIGN(auto out, engine.recognition.run({{kInput, &tensor}}, {kOutput}));
    TOLVANE_TRY_ASSIGN(auto info, out[0].info());
    if (info.shape.size() < 3 || info.shape[1] < 0 || info.shape[2] < 0)
      return fail("the recognition model gave an output of shape " + dims_text(info.shape) +
                  "; [N, T, C] was expected");
    TOLVANE_TRY_ASSIGN(auto values, out[0].floats());
    const auto t = static_cast<std::size_t>(info.shape[1]), c = static_cast<std::size_t>(info.shape[2]);
    // Checked before the values are split per crop, because a subspan beyond the end is undefined
    // behaviour.
    if (values.size() < n * t * c)
      return fail("the recognition model gave " + std::to_string(values.size()) + " values for " +
                  std::to_string(n) + " crops of shape " + dims_text(info.shape));
    engine.classes_seen = std::max(engine.classes_seen, c);
    for (std::size_t i = 0; i < n; ++i)
      results[order[start + i]] = ctc_greedy_decode(values.subspan(i * t * c, t * c), t, c, engine.dictionary);
  }

  // The pieces of a box joined again: with a space where the gap was a space's or the model read
  // one at a piece's edge; the confidence over all their characters.
  std::vector<std::string> texts;
  // Relies on the pieces of one box being adjacent and in left-to-right order, as they were
  // pushed.
  for (std::size_t i = 0; i < pieces.size();) {
    const std::size_t box = pieces[i].box;
    Decoded joined = std::move(results[i]);
    // Multiplying the mean by its count restores the sum, so longer pieces weigh more: 0.9 over 4
    // characters and 0.6 over 2 join to 4.8 / 6 = 0.8.
    float sum = joined.confidence * static_cast<float>(joined.count);
    std::string text(index::trim_unicode_space(joined.text));
    bool space = !joined.text.empty() && joined.text.back() == ' ', several = false;
    for (++i; i < pieces.size() && pieces[i].box == box; ++i) {
      several = true;
      const Decoded& d = results[i];
      sum += d.confidence * static_cast<float>(d.count);
      joined.count += d.count;
      space = space || pieces[i].after_space || (!d.text.empty() && d.text.front() == ' ');
      // An empty piece leaves a pending space pending for the next piece with text. Several
      // reasons for a space at the same joint still add just one.
      if (const std::string_view part = index::trim_unicode_space(d.text); !part.empty()) {
        if (!text.empty() && space) text += ' ';
        text += part;
        space = false;
      }
      space = space || (!d.text.empty() && d.text.back() == ' ');
    }
    // A box of a single piece keeps its decoded text and confidence as they are.
    if (several) {
      joined.text = std::move(text);
      joined.confidence = joined.count ? sum / static_cast<float>(joined.count) : 0.0f;
    }
    // Written as a negation so that a NaN confidence is dropped as well. A box without characters
    // has confidence 0 and goes too, so the result can hold fewer texts than there were boxes.
    if (!(joined.confidence >= kMinConfidence)) continue;
    const std::string_view trimmed = index::trim_unicode_space(joined.text);
    if (!trimmed.empty()) texts.emplace_back(trimmed);
  }
  return texts;
}

}  // namespace tolvane::ocr
