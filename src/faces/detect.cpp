/*
 * Finds faces in a picture and cuts each one out upright for recognition. The picture is shrunk or
 * enlarged into the top left of a square tensor, the model's three output grids are decoded into
 * boxes and landmarks, and overlapping boxes are thinned out, best score first. The scale used for
 * filling must travel with the tensor, because decoding divides by it to get back to source
 * pixels. Alignment then fits the five landmarks to a fixed template and samples the source
 * picture through the inverse of that fit.
 */
#include "faces/detect.hpp"

#include <algorithm>
#include <cmath>

namespace tolvane::faces {

namespace ort = inference::ort;

// Five x, y pairs in pixels of the aligned picture, in the same point order as a detection's
// landmarks.
const std::array<float, 10> kAlignmentTemplate = {38.2946f, 51.6963f, 73.5318f, 51.5014f, 56.0252f,
                                                  71.7366f, 41.5493f, 92.3655f, 70.7299f, 92.2041f};

DetectorInput detector_input(const RgbImage& image) {
  DetectorInput in;
  in.tensor.resize(static_cast<std::size_t>(kDetectorSide) * kDetectorSide * 3);
  in.scale = fill_detector_input(image, in.tensor.data());
  return in;
}

float fill_detector_input(const RgbImage& image, float* tensor) {
  const std::size_t side_n = kDetectorSide;
  const std::size_t plane = side_n * side_n;
  // Scale 1 keeps the later division by the scale harmless for an empty picture.
  if (image.width == 0 || image.height == 0) {
    std::fill(tensor, tensor + plane * 3, 0.0f);
    return 1;
  }
  const float side = static_cast<float>(kDetectorSide);
  // The smaller ratio fits both sides and keeps the proportions. If the side were 640, a 1920×1080
  // picture would get 1/3 and cover 640×360.
  const float scale = std::min(side / static_cast<float>(image.width), side / static_cast<float>(image.height));
  auto scaled = [&](std::uint32_t n) {
    const float v = static_cast<float>(n) * scale;
    // The limit is tested first because converting a float beyond the integer's range is
    // undefined. The clamp below keeps at least one pixel of a very thin picture.
    const auto u = v >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
    return std::clamp<std::uint32_t>(u, 1u, kDetectorSide);
  };
  const std::uint32_t rw = scaled(image.width), rh = scaled(image.height);
  float* blue = tensor;
  float* green = blue + plane;
  float* red = green + plane;
  // The part the image does not cover is zero (the buffer may hold the previous frame).
  for (float* p : {blue, green, red}) {
    for (std::size_t y = 0; y < rh; ++y) std::fill(p + y * side_n + rw, p + (y + 1) * side_n, 0.0f);
    std::fill(p + static_cast<std::size_t>(rh) * side_n, p + plane, 0.0f);
  }
  // A picture that already fits is copied without resampling. Values stay in 0 to 255, and RGB
  // pixels go into planes ordered blue, green, red.
  if (rw == image.width && rh == image.height) {
    for (std::uint32_t y = 0; y < rh; ++y) {
      const std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * rw * 3;
      const std::size_t base = static_cast<std::size_t>(y) * kDetectorSide;
      for (std::uint32_t x = 0; x < rw; ++x) {
        red[base + x] = row[x * 3];
        green[base + x] = row[x * 3 + 1];
        blue[base + x] = row[x * 3 + 2];
      }
    }
  } else {
    // The planes are passed in the picture's channel order, so red lands in the third plane here
    // too.
    index::embedder::resize_into_planes(image, rw, rh, index::embedder::Filter::Triangle, {red, green, blue}, side_n,
                                        side_n);
  }
  return scale;
}

Result<DetectorTensor> DetectorTensor::make() {
  const std::int64_t side = kDetectorSide;
  std::vector<float> data(static_cast<std::size_t>(side * side * 3));
  float* at = data.data();  // the value takes the vector over, memory and all
  TOLVANE_TRY_ASSIGN(auto value, inference::ort::Value::tensor(std::move(data), {1, 3, side, side}));
  DetectorTensor t;
  t.value_ = std::move(value);
  t.data_ = at;
  return t;
}

Result<std::vector<FaceDetection>> decode_detections(const std::array<StrideOutputs, 3>& outputs, float scale) {
  std::vector<FaceDetection> out;
  for (std::size_t k = 0; k < kStrides.size(); ++k) {
    const StrideOutputs& o = outputs[k];
    const int s = kStrides[k];
    const std::size_t n = o.cls.size();
    const std::string sfx = std::to_string(s);
    // The class scores set the number of anchors; the other outputs must reach that far, since the
    // loop below indexes them unchecked.
    if (o.obj.size() < n || o.bbox.size() < n * 4 || o.kps.size() < n * 10) {
      return fail("the face detector's outputs of stride " + sfx + " do not fit: " + std::to_string(n) +
                  " anchors, " + std::to_string(o.obj.size()) + " obj, " + std::to_string(o.bbox.size()) + " bbox, " +
                  std::to_string(o.kps.size()) + " kps values (1, 4 and 10 per anchor expected)");
    }
    // Cells run row by row. With 20 columns, anchor 45 is row 2, column 5.
    const std::size_t cols = static_cast<std::size_t>(kDetectorSide) / static_cast<std::size_t>(s);
    const float fs = static_cast<float>(s);
    for (std::size_t i = 0; i < n; ++i) {
      // The geometric mean of both scores: 0.81 and 0.64 give 0.72. Clamping keeps the root's
      // argument from going negative.
      const float score = std::sqrt(std::clamp(o.cls[i], 0.0f, 1.0f) * std::clamp(o.obj[i], 0.0f, 1.0f));
      if (!(score >= kMinScore)) continue;  // NaN included
      const float row = static_cast<float>(i / cols), col = static_cast<float>(i % cols);
      const float* b = &o.bbox[4 * i];
      // Offsets are in cells from the anchor's own cell: column 10 plus 0.5 at stride 8 is x = 84.
      const float cx = (b[0] + col) * fs, cy = (b[1] + row) * fs;
      // Sizes are logarithms in units of the stride, so 0 means one stride wide.
      const float bw = std::exp(b[2]) * fs, bh = std::exp(b[3]) * fs;
      FaceDetection d;
      // From centre to corner, then to source pixels: centre 84, width 8 and scale 0.5 give (84 -
      // 4) / 0.5 = 160.
      d.x = (cx - bw * 0.5f) / scale;
      d.y = (cy - bh * 0.5f) / scale;
      d.w = bw / scale;
      d.h = bh / scale;
      const float* kp = &o.kps[10 * i];
      bool finite = std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.w) && std::isfinite(d.h);
      for (int j = 0; j < 5; ++j) {
        d.landmarks[2 * j] = (kp[2 * j] + col) * fs / scale;
        d.landmarks[2 * j + 1] = (kp[2 * j + 1] + row) * fs / scale;
        finite = finite && std::isfinite(d.landmarks[2 * j]) && std::isfinite(d.landmarks[2 * j + 1]);
      }
      d.score = score;
      // The exponential can overflow to infinity; such a box is dropped before it can upset the
      // overlap test.
      if (finite) out.push_back(d);
    }
  }
  return out;
}

// Intersection over union: two 10×10 boxes shifted by 5 along one axis share 50 of 150, about
// 0.33. The small term avoids 0 / 0 for boxes without area.
float box_overlap(const FaceDetection& a, const FaceDetection& b) {
  const float iw = std::max(0.0f, std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x));
  const float ih = std::max(0.0f, std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y));
  const float inter = iw * ih;
  return inter / (a.w * a.h + b.w * b.h - inter + 1e-9f);
}

std::vector<FaceDetection> suppress_overlaps(std::vector<FaceDetection> detections) {
  // The stable sort keeps equal scores in decoding order, so the result is repeatable.
  std::stable_sort(detections.begin(), detections.end(),
                   [](const FaceDetection& a, const FaceDetection& b) { return a.score > b.score; });
  std::vector<FaceDetection> kept;
  for (const FaceDetection& d : detections) {
    bool keep = true;
    for (const FaceDetection& k : kept) {
      // Written as a negation so that a NaN overlap also drops the box. Only kept boxes are
      // compared, so a dropped one suppresses nothing.
      if (!(box_overlap(k, d) < kOverlapLimit)) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(d);
  }
  return kept;
}

const std::vector<std::string>& detector_output_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    // The order, four outputs per stride, is what `run_detector_on` relies on when it picks spans
    // by 4 * k.
    for (int s : kStrides)
      for (const char* p : {"cls_", "obj_", "bbox_", "kps_"}) v.push_back(p + std::to_string(s));
    return v;
  }();
  return names;
}

Result<std::vector<FaceDetection>> run_detector(ort::Session& detector, const RgbImage& image) {
  return run_detector(detector, detector_input(image));
}

namespace {
Result<std::vector<FaceDetection>> run_detector_on(ort::Session& detector, const ort::Value& tensor, float scale) {
  TOLVANE_TRY_ASSIGN(auto values, detector.run({{"input", &tensor}}, detector_output_names()));
  if (values.size() != 12) return fail("the face detector answered " + std::to_string(values.size()) + " outputs");
  std::array<StrideOutputs, 3> outs;
  // The spans view the memory of `values`, which therefore has to live until decoding is done.
  std::array<std::span<const float>, 12> spans;
  for (std::size_t i = 0; i < 12; ++i) {
    auto f = values[i].floats();
    if (!f) return fail("output " + detector_output_names()[i] + ": " + f.error());
    spans[i] = *f;
  }
  for (std::size_t k = 0; k < 3; ++k) outs[k] = {spans[4 * k], spans[4 * k + 1], spans[4 * k + 2], spans[4 * k + 3]};
  TOLVANE_TRY_ASSIGN(auto decoded, decode_detections(outs, scale));
  return suppress_overlaps(std::move(decoded));
}
}  // namespace

Result<std::vector<FaceDetection>> run_detector(ort::Session& detector, DetectorInput in) {
  const std::int64_t side = kDetectorSide;
  TOLVANE_TRY_ASSIGN(auto tensor, ort::Value::tensor(std::move(in.tensor), {1, 3, side, side}));
  return run_detector_on(detector, tensor, in.scale);
}

Result<std::vector<FaceDetection>> run_detector(ort::Session& detector, const DetectorTensor& input) {
  return run_detector_on(detector, input.value(), input.scale());
}

// Least-squares fit of rotation, uniform scale and shift, without mirroring. `a` and `b` are the
// scale times cosine and sine: landmarks at twice the template's size, unrotated, give a = 0.5 and
// b = 0.
Similarity similarity_to_template(const std::array<float, 10>& p) {
  const auto& q = kAlignmentTemplate;
  Similarity s;
  for (int k = 0; k < 5; ++k) {
    s.mpx += p[2 * k];
    s.mpy += p[2 * k + 1];
    s.mqx += q[2 * k];
    s.mqy += q[2 * k + 1];
  }
  s.mpx /= 5;
  s.mpy /= 5;
  s.mqx /= 5;
  s.mqy /= 5;
  double var = 0, num_a = 0, num_b = 0;
  for (int k = 0; k < 5; ++k) {
    const double dpx = p[2 * k] - s.mpx, dpy = p[2 * k + 1] - s.mpy;
    const double dqx = q[2 * k] - s.mqx, dqy = q[2 * k + 1] - s.mqy;
    var += dpx * dpx + dpy * dpy;
    num_a += dpx * dqx + dpy * dqy;
    num_b += dpx * dqy - dpy * dqx;
  }
  // If the five landmarks coincide, the numerators are 0 too, so `a` and `b` become 0 and
  // `align_face_into` returns a black picture.
  var = std::max(var, 1e-9);
  s.a = num_a / var;
  s.b = num_b / var;
  return s;
}

std::vector<float> align_face(const RgbImage& image, const FaceDetection& face) {
  std::vector<float> out;
  align_face_into(image, face, out);
  return out;
}

void align_face_into(const RgbImage& image, const FaceDetection& face, std::vector<float>& out) {
  const std::size_t side = kAlignedSide;
  // Drops what the buffer held; pixels that fall outside the source stay black.
  out.assign(side * side * 3, 0.0f);
  const Similarity s = similarity_to_template(face.landmarks);
  const double d = s.a * s.a + s.b * s.b;
  if (!(d > 0) || !std::isfinite(d)) return;
  const double W = image.width, H = image.height;
  const std::uint8_t* px = image.pixels.data();
  for (std::size_t v = 0; v < side; ++v) {
    for (std::size_t u = 0; u < side; ++u) {
      const double du = static_cast<double>(u) - s.mqx, dv = static_cast<double>(v) - s.mqy;
      // Runs the fit backwards, from output pixel to source position. With a = 0.5 and b = 0, d is
      // 0.25, so 10 pixels from the template's mean are 20 in the source.
      const double sx = (s.a * du + s.b * dv) / d + s.mpx;
      const double sy = (s.a * dv - s.b * du) / d + s.mpy;
      const double fx0 = std::floor(sx), fy0 = std::floor(sy);
      // All four neighbours must lie inside the picture. The negated tests also skip NaN, which
      // must not reach the integer conversion.
      if (!(fx0 >= 0) || !(fy0 >= 0) || !(fx0 + 1 < W) || !(fy0 + 1 < H)) continue;
      const std::size_t x0 = static_cast<std::size_t>(fx0), y0 = static_cast<std::size_t>(fy0);
      const float fx = static_cast<float>(sx - fx0), fy = static_cast<float>(sy - fy0);
      const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
      const std::uint8_t* p00 = px + y0 * stride + x0 * 3;
      const std::uint8_t* p01 = p00 + stride;
      float* o = &out[(v * side + u) * 3];
      for (int c = 0; c < 3; ++c) {
        // Bilinear blend whose weights sum to 1: fx = 0.25 and fy = 0 take 0.75 of the left pixel
        // and 0.25 of the right. Values stay in 0 to 255.
        o[c] = static_cast<float>(p00[c]) * (1 - fx) * (1 - fy) + static_cast<float>(p00[3 + c]) * fx * (1 - fy) +
               static_cast<float>(p01[c]) * (1 - fx) * fy + static_cast<float>(p01[3 + c]) * fx * fy;
      }
    }
  }
}

}  // namespace tolvane::faces
