// Geometry of text detection: from a text-probability map to oriented four-corner boxes, and
// the bilinear sampler that cuts a box out of the frame. All coordinates are 32-bit floats.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "index/embedder.hpp"

namespace tolvane::ocr {

using index::embedder::RgbImage;

struct Pt {
  float x = 0, y = 0;
};

// P0→P1 along the reading direction, P0→P3 across it, P2 opposite P0.
struct TextBox {
  std::array<Pt, 4> p;
};

struct OrientedRect {
  Pt centre;
  Pt d;  // unit direction of the long side
  float long_side = 0, short_side = 0;
};

// Float to unsigned: toward zero, negative or NaN to 0, too large to the maximum.
std::uint32_t to_u32(float v);
// Halves away from zero.
float round_half_away(float v);

// Set where the mask is set at the pixel, its left, upper or upper-left neighbour.
std::vector<std::uint8_t> dilate_2x2(std::span<const std::uint8_t> mask, std::uint32_t w, std::uint32_t h);

using Component = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (x, y)
// 8-connected regions in order of their seeds (row-major scan), at most `limit` of them.
std::vector<Component> connected_components(std::span<const std::uint8_t> mask, std::uint32_t w, std::uint32_t h,
                                            std::size_t limit);

// Monotone chain over points sorted by x then y without duplicates.
std::vector<Pt> convex_hull(std::span<const Pt> sorted);
// The smallest-area rectangle along one of the hull's edges; nothing when no edge is usable.
std::optional<OrientedRect> min_area_rect(std::span<const Pt> hull);

// The boxes of a probability map of map_w x map_h, scaled to a frame of frame_w x frame_h.
std::vector<TextBox> boxes_from_map(std::span<const float> map, std::uint32_t map_w, std::uint32_t map_h,
                                    std::uint32_t frame_w, std::uint32_t frame_h);

// The frame's pixel at P0 + u·step_u + v·step_v, bilinear, clamped to the frame.
std::array<std::uint8_t, 3> sample_bilinear(const RgbImage& image, Pt origin, Pt step_u, Pt step_v, float u, float v);

// Every pixel as byte / 127.5 − 1 into three planes B, G, R of `plane` values each, at
// plane·c + y·stride + x; positions the image does not cover are left alone.
void write_bgr_planes(const RgbImage& image, float* dst, std::size_t plane, std::size_t stride);

}  // namespace tolvane::ocr
