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
  return std::max<std::uint32_t>(32, 32 * to_u32(round_half_away(scaled / 32.0f)));
}

float crop_ratio(const RgbImage& crop) {
  return static_cast<float>(crop.width) / static_cast<float>(crop.height == 0 ? 1 : crop.height);
}

Result<std::vector<TextBox>> detect(OcrEngine& engine, const RgbImage& image) {
  const auto [dw, dh] = detection_size(image.width, image.height);
  const RgbImage resized = index::embedder::resize(image, dw, dh, index::embedder::Filter::Triangle);
  const std::size_t plane = static_cast<std::size_t>(dw) * dh;
  std::vector<float> input(plane * 3, 0.0f);
  write_bgr_planes(resized, input.data(), plane, dw);
  auto tensor = ort::Value::tensor(std::move(input), {1, 3, dh, dw});
  if (!tensor) return std::move(tensor).take_error();
  auto out = engine.detection.run({{kInput, &*tensor}}, {kOutput});
  if (!out) return std::move(out).take_error();
  auto info = (*out)[0].info();
  if (!info) return std::move(info).take_error();
  if (info->shape.size() < 4 || info->shape[2] <= 0 || info->shape[3] <= 0)
    return fail("the detection model gave an output of shape " + dims_text(info->shape) +
                "; a map of [N, C, H, W] was expected");
  auto values = (*out)[0].floats();
  if (!values) return std::move(values).take_error();
  const auto mh = static_cast<std::uint64_t>(info->shape[2]), mw = static_cast<std::uint64_t>(info->shape[3]);
  if (mh > std::numeric_limits<std::uint32_t>::max() || mw > std::numeric_limits<std::uint32_t>::max() ||
      values->size() < mh * mw)
    return fail("the detection model gave " + std::to_string(values->size()) + " values for a map of " +
                dims_text(info->shape));
  return boxes_from_map(*values, static_cast<std::uint32_t>(mw), static_cast<std::uint32_t>(mh), image.width,
                        image.height);
}

}  // namespace

Result<ort::Session> ocr_session(const std::filesystem::path& model) {
  auto options = ort::SessionOptions::create();
  if (!options) return std::move(options).take_error();
  TOLVANE_TRY(options->disable_cpu_mem_arena());
  TOLVANE_TRY(options->disable_mem_pattern());
  TOLVANE_TRY(options->add_config_entry("session.intra_op.allow_spinning", "0"));
  TOLVANE_TRY(options->set_graph_optimization_level(ort::kOptimizeLayout));
  TOLVANE_TRY(options->set_intra_op_threads(2));
  return ort::Session::from_file(model, *options);
}

std::vector<std::string> dictionary_of(std::string_view characters) {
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
  auto recognition = ocr_session(rec);
  if (!recognition) return std::move(recognition).take_error();
  auto characters = recognition->custom_metadata("character");
  if (!characters || !*characters) return fail("OCR model has no charset");
  std::vector<std::string> dictionary = dictionary_of(**characters);
  auto detection = ocr_session(det);
  if (!detection) return std::move(detection).take_error();
  inference::accel::install_fast_exit();
  return OcrEngine{std::move(*detection), std::move(*recognition), std::move(dictionary), 0};
}

std::pair<std::uint32_t, std::uint32_t> detection_size(std::uint32_t w, std::uint32_t h) {
  const float shorter = static_cast<float>(std::min(w, h));
  float scale = std::max(kDetectionShortSide / shorter, 1.0f);
  // A long thin frame would be enlarged far past the largest frame that is read: enlarge it only
  // as far as that size (a frame within it is never reduced).
  const double pixels = static_cast<double>(w) * static_cast<double>(h);
  if (pixels > 0 && pixels * scale * scale > static_cast<double>(kMaxFramePixels))
    scale = std::max(1.0f, static_cast<float>(std::sqrt(static_cast<double>(kMaxFramePixels) / pixels)));
  std::uint32_t dw = side_for_detection(w, scale), dh = side_for_detection(h, scale);
  // Rounding up to 32 can still overshoot, most for a side of a few pixels: the long side gives way.
  if (static_cast<std::uint64_t>(dw) * dh > kMaxDetectionPixels) {
    std::uint32_t& longer = dw >= dh ? dw : dh;
    const std::uint32_t other = dw >= dh ? dh : dw;
    longer = std::max<std::uint32_t>(32, static_cast<std::uint32_t>(kMaxDetectionPixels / other / 32 * 32));
  }
  return {dw, dh};
}

std::vector<TextBox> reading_order(std::vector<TextBox> boxes) {
  std::stable_sort(boxes.begin(), boxes.end(), [](const TextBox& a, const TextBox& b) { return a.p[0].y < b.p[0].y; });
  std::vector<std::uint64_t> line(boxes.size(), 0);
  for (std::size_t i = 1; i < boxes.size(); ++i) {
    const TextBox& prev = boxes[i - 1];
    const float height = std::max(std::fabs(prev.p[3].y - prev.p[0].y), 1.0f);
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
  const std::uint32_t cw = std::max<std::uint32_t>(to_u32(round_half_away(len_u)), 1);
  const std::uint32_t ch = std::max<std::uint32_t>(to_u32(round_half_away(len_v)), 1);
  const Pt su{(p1.x - p0.x) / static_cast<float>(cw), (p1.y - p0.y) / static_cast<float>(cw)};
  const Pt sv{(p3.x - p0.x) / static_cast<float>(ch), (p3.y - p0.y) / static_cast<float>(ch)};
  const bool turn = static_cast<float>(ch) >= 1.5f * static_cast<float>(cw);
  RgbImage crop;
  crop.width = turn ? ch : cw;
  crop.height = turn ? cw : ch;
  crop.pixels.resize(static_cast<std::size_t>(crop.width) * crop.height * 3);
  for (std::uint32_t r = 0; r < crop.height; ++r) {
    for (std::uint32_t c = 0; c < crop.width; ++c) {
      const float u = turn ? static_cast<float>(cw - 1 - r) + 0.5f : static_cast<float>(c) + 0.5f;
      const float v = turn ? static_cast<float>(c) + 0.5f : static_cast<float>(r) + 0.5f;
      const auto px = sample_bilinear(image, p0, su, sv, u, v);
      std::copy(px.begin(), px.end(), crop.pixels.begin() + (static_cast<std::size_t>(r) * crop.width + c) * 3);
    }
  }
  return crop;
}

std::uint32_t batch_width(float max_ratio) {
  return to_u32(static_cast<float>(kRecHeight) * std::max(kMinBatchRatio, max_ratio));
}

std::uint32_t crop_target_width(float ratio, std::uint32_t width) {
  const std::uint32_t target = to_u32(std::ceil(static_cast<float>(kRecHeight) * ratio));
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
    float m = std::numeric_limits<float>::lowest();
    for (std::size_t j = 0; j < c; ++j) {
      if (row[j] > m) {
        m = row[j];
        k = j;
      }
    }
    if (k < dictionary.size() && k != 0 && previous != k) {
      out.text += dictionary[k];
      sum += m;
      ++count;
    }
    previous = k;
  }
  out.confidence = count ? sum / static_cast<float>(count) : 0.0f;
  return out;
}

Result<std::vector<std::string>> run_ocr(OcrEngine& engine, const RgbImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3)
    return fail("the frame has no pixels");
  if (static_cast<std::uint64_t>(image.width) * image.height > kMaxFramePixels)
    return fail("the frame of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                " pixels is larger than the " + std::to_string(kMaxFramePixels) + " pixels that are read");
  auto detected = detect(engine, image);
  if (!detected) return std::move(detected).take_error();
  if (detected->empty()) return std::vector<std::string>{};

  const std::vector<TextBox> boxes = reading_order(std::move(*detected));
  std::vector<RgbImage> crops;
  crops.reserve(boxes.size());
  for (const TextBox& b : boxes) crops.push_back(crop_text_box(image, b));
  std::vector<float> ratio(crops.size());
  for (std::size_t i = 0; i < crops.size(); ++i) ratio[i] = crop_ratio(crops[i]);
  std::vector<std::size_t> order(crops.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ratio[a] < ratio[b]; });

  std::vector<Decoded> results(crops.size());
  for (std::size_t start = 0; start < order.size(); start += kRecBatch) {
    const std::size_t n = std::min(kRecBatch, order.size() - start);
    float widest = 0.0f;
    for (std::size_t i = 0; i < n; ++i) widest = std::max(widest, ratio[order[start + i]]);
    const std::uint32_t wb = batch_width(widest);
    const std::size_t plane = static_cast<std::size_t>(kRecHeight) * wb;
    std::vector<float> input(n * 3 * plane, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = order[start + i];
      const RgbImage resized =
          index::embedder::resize(crops[k], crop_target_width(ratio[k], wb), kRecHeight, index::embedder::Filter::Triangle);
      write_bgr_planes(resized, input.data() + i * 3 * plane, plane, wb);
    }
    auto tensor = ort::Value::tensor(std::move(input), {static_cast<std::int64_t>(n), 3, kRecHeight, wb});
    if (!tensor) return std::move(tensor).take_error();
    auto out = engine.recognition.run({{kInput, &*tensor}}, {kOutput});
    if (!out) return std::move(out).take_error();
    auto info = (*out)[0].info();
    if (!info) return std::move(info).take_error();
    if (info->shape.size() < 3 || info->shape[1] < 0 || info->shape[2] < 0)
      return fail("the recognition model gave an output of shape " + dims_text(info->shape) +
                  "; [N, T, C] was expected");
    auto values = (*out)[0].floats();
    if (!values) return std::move(values).take_error();
    const auto t = static_cast<std::size_t>(info->shape[1]), c = static_cast<std::size_t>(info->shape[2]);
    if (values->size() < n * t * c)
      return fail("the recognition model gave " + std::to_string(values->size()) + " values for " +
                  std::to_string(n) + " crops of shape " + dims_text(info->shape));
    engine.classes_seen = std::max(engine.classes_seen, c);
    for (std::size_t i = 0; i < n; ++i)
      results[order[start + i]] = ctc_greedy_decode(values->subspan(i * t * c, t * c), t, c, engine.dictionary);
  }

  std::vector<std::string> texts;
  for (const Decoded& d : results) {
    if (!(d.confidence >= kMinConfidence)) continue;
    const std::string_view trimmed = index::trim_unicode_space(d.text);
    if (!trimmed.empty()) texts.emplace_back(trimmed);
  }
  return texts;
}

}  // namespace tolvane::ocr
