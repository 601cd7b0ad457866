// Face detection with the YuNet detector and alignment of each face to the recogniser's
// 112 × 112 template: the detector input, decoding of its outputs, suppression of overlapping
// boxes, and the similarity transform with its bilinear warp.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "inference/ort.hpp"
#include "index/embedder.hpp"
#include "util/result.hpp"

namespace tolvane::faces {

using index::embedder::RgbImage;

inline constexpr std::uint32_t kDetectorSide = 640;
inline constexpr std::uint32_t kAlignedSide = 112;
inline constexpr float kMinScore = 0.85f;
inline constexpr float kOverlapLimit = 0.3f;
inline constexpr float kMinFaceWidth = 48.0f;
inline constexpr std::array<int, 3> kStrides = {8, 16, 32};

// One face in frame-image pixels: the box, five landmarks (x, y pairs) and the score.
struct FaceDetection {
  float x = 0, y = 0, w = 0, h = 0;
  std::array<float, 10> landmarks{};
  float score = 0;
};

// The 640 × 640 detector tensor: the image resampled by `scale` (triangle filter) into the
// top-left corner, planes blue, green, red with the 0–255 values; the rest zero.
struct DetectorInput {
  std::vector<float> tensor;
  float scale = 1;
};
DetectorInput detector_input(const RgbImage& image);
// The same written into `tensor` (3 × 640 × 640 floats, every one overwritten); answers the scale.
float fill_detector_input(const RgbImage& image, float* tensor);

// A detector tensor that keeps its memory from one frame to the next: the runtime's value is
// made once over the buffer, which is filled again for every frame.
class DetectorTensor {
 public:
  static Result<DetectorTensor> make();
  bool empty() const { return value_.empty(); }
  // Fills the tensor from `image`.
  void fill(const RgbImage& image) { scale_ = fill_detector_input(image, data_); }
  const inference::ort::Value& value() const { return value_; }
  float scale() const { return scale_; }

 private:
  inference::ort::Value value_;
  float* data_ = nullptr;
  float scale_ = 1;
};

// The four outputs of one stride: cls and obj (1 value per anchor), bbox (4), kps (10).
struct StrideOutputs {
  std::span<const float> cls, obj, bbox, kps;
};

// Decodes the outputs of the strides 8, 16, 32 (in that order) into detections scoring at least
// 0.85, in stride-then-anchor order. An output shorter than its anchors need is a model
// mismatch. Anchors with a non-finite score, box or landmark are dropped.
Result<std::vector<FaceDetection>> decode_detections(const std::array<StrideOutputs, 3>& outputs, float scale);

// Overlap of two boxes: intersection / (union + 1e-9).
float box_overlap(const FaceDetection& a, const FaceDetection& b);

// Highest score first (stable), then greedy suppression of every box overlapping an earlier
// survivor by 0.3 or more.
std::vector<FaceDetection> suppress_overlaps(std::vector<FaceDetection> detections);

// The detector's twelve output names in reading order.
const std::vector<std::string>& detector_output_names();

// Detections of one frame image, best first, after suppression; an error text when the
// detector cannot be run or its outputs do not fit it.
Result<std::vector<FaceDetection>> run_detector(inference::ort::Session& detector, const RgbImage& image);
// The same on an input made beforehand.
Result<std::vector<FaceDetection>> run_detector(inference::ort::Session& detector, DetectorInput input);
Result<std::vector<FaceDetection>> run_detector(inference::ort::Session& detector, const DetectorTensor& input);

// The least-squares similarity (rotation, uniform scale, translation) from the landmarks to
// the template: p ↦ (a(p.x − mp.x) − b(p.y − mp.y) + mq.x, b(p.x − mp.x) + a(p.y − mp.y) + mq.y).
struct Similarity {
  double a = 0, b = 0;
  double mpx = 0, mpy = 0, mqx = 0, mqy = 0;
};
Similarity similarity_to_template(const std::array<float, 10>& landmarks);
extern const std::array<float, 10> kAlignmentTemplate;

// The 112 × 112 aligned face: RGB floats (0–255), row by row, interleaved; pixels whose 2 × 2
// source neighbourhood is not wholly inside the image stay 0.
std::vector<float> align_face(const RgbImage& image, const FaceDetection& face);
// The same into `out`, whose memory is reused.
void align_face_into(const RgbImage& image, const FaceDetection& face, std::vector<float>& out);

}  // namespace tolvane::faces
