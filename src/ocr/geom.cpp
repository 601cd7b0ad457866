/*
 * Turns a text-probability map into four-cornered boxes in frame coordinates, and supplies the
 * pixel helpers that sample a frame and pack an image into float planes. boxes_from_map drives the
 * first half: threshold, dilation, connected regions, hull, tightest rectangle, then growth and
 * scaling, with a region dropped as soon as it fails a test. Sizes are in map pixels until the
 * corners are scaled; only the clamp and the last edge test use frame pixels. The functions share
 * no state, but a step relies on the form the one before it leaves, such as the sorted points
 * convex_hull expects.
 */
#include "ocr/geom.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

namespace tolvane::ocr {
namespace {

constexpr float kBinaryThreshold = 0.3f;
constexpr std::size_t kMaxComponents = 1000;
// Applies to the rectangle before it is grown, in map pixels, unlike kMinEdge, which is tested in
// frame pixels after scaling and clamping.
constexpr float kMinShortSide = 3.0f;
constexpr float kBoxScore = 0.5f;
constexpr float kUnclipRatio = 1.6f;
constexpr float kMinGrownShortSide = 5.0f;
constexpr float kMinEdge = 3.0f;
constexpr float kEdgeEpsilon = 1e-6f;

// Positive when p lies on the side of a→b that turns from the x axis towards the y axis, negative
// on the other side, zero when the three are in line; convex_hull needs only the sign.
float cross(Pt a, Pt b, Pt p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); }
float dist(Pt a, Pt b) { return std::hypot(b.x - a.x, b.y - a.y); }

}  // namespace

std::uint32_t to_u32(float v) {
  // Written as a negation so that NaN, for which every comparison is false, also ends here. Both
  // guards are needed because casting a float outside the target's range is undefined; 2^32 is
  // used as the limit since a float cannot hold 2^32 − 1.
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

float round_half_away(float v) { return std::round(v); }

// Reads the mask and writes a separate buffer, so a pixel set here does not spread further in the
// same pass. Regions grow one pixel right and down, which closes one-pixel gaps: pixels 3 and 5 of
// a row become 3 to 6.
std::vector<std::uint8_t> dilate_2x2(std::span<const std::uint8_t> mask, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      bool set = mask[i] != 0;
      if (!set && x > 0) set = mask[i - 1] != 0;
      if (!set && y > 0) set = mask[i - w] != 0;
      if (!set && x > 0 && y > 0) set = mask[i - w - 1] != 0;
      out[i] = set ? 1 : 0;
    }
  }
  return out;
}

std::vector<Component> connected_components(std::span<const std::uint8_t> mask, std::uint32_t w, std::uint32_t h,
                                            std::size_t limit) {
  std::vector<Component> out;
  std::vector<std::uint8_t> visited(static_cast<std::size_t>(w) * h, 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
  for (std::uint32_t y = 0; y < h && out.size() < limit; ++y) {
    for (std::uint32_t x = 0; x < w && out.size() < limit; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      if (!mask[i] || visited[i]) continue;
      Component comp;
      // A pixel is marked when it is pushed, not when it is popped; otherwise several neighbours
      // could push it and it would appear more than once in the region.
      visited[i] = 1;
      stack.push_back({x, y});
      while (!stack.empty()) {
        const auto [px, py] = stack.back();
        stack.pop_back();
        comp.push_back({px, py});
        // Signed 64-bit neighbours let row or column 0 step to −1 and be rejected, where an
        // unsigned value would wrap.
        for (std::int64_t ny = std::int64_t(py) - 1; ny <= std::int64_t(py) + 1; ++ny) {
          if (ny < 0 || ny >= h) continue;
          for (std::int64_t nx = std::int64_t(px) - 1; nx <= std::int64_t(px) + 1; ++nx) {
            if (nx < 0 || nx >= w) continue;
            const std::size_t j = static_cast<std::size_t>(ny) * w + static_cast<std::size_t>(nx);
            if (!mask[j] || visited[j]) continue;
            visited[j] = 1;
            stack.push_back({static_cast<std::uint32_t>(nx), static_cast<std::uint32_t>(ny)});
          }
        }
      }
      out.push_back(std::move(comp));
    }
  }
  return out;
}

// The ascending pass builds one side and the descending pass the other; popping on a zero cross
// product also drops points in line with their neighbours. Each side ends on the point the other
// begins with, so both lose their last one before joining. The corners of a unit square come out
// as (0,0), (1,0), (1,1), (0,1); a single point gives an empty hull.
std::vector<Pt> convex_hull(std::span<const Pt> pts) {
  std::vector<Pt> lower, upper;
  for (const Pt& p : pts) {
    while (lower.size() >= 2 && cross(lower[lower.size() - 2], lower.back(), p) <= 0.0f) lower.pop_back();
    lower.push_back(p);
  }
  for (auto it = pts.rbegin(); it != pts.rend(); ++it) {
    while (upper.size() >= 2 && cross(upper[upper.size() - 2], upper.back(), *it) <= 0.0f) upper.pop_back();
    upper.push_back(*it);
  }
  if (!lower.empty()) lower.pop_back();
  if (!upper.empty()) upper.pop_back();
  lower.insert(lower.end(), upper.begin(), upper.end());
  return lower;
}

// A smallest enclosing rectangle has a side along some hull edge, so trying each edge's direction
// is enough. The hull is projected on the edge (pa) and on its perpendicular (pb), and the two
// extents give the area. On a tie the earlier edge stays.
std::optional<OrientedRect> min_area_rect(std::span<const Pt> hull) {
  std::optional<OrientedRect> best;
  float best_area = 0.0f;
  const std::size_t n = hull.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Pt a = hull[i], b = hull[(i + 1) % n];
    const float len = dist(a, b);
    if (!(len >= kEdgeEpsilon)) continue;
    const float ux = (b.x - a.x) / len, uy = (b.y - a.y) / len;
    float amin = std::numeric_limits<float>::infinity(), amax = -amin, bmin = amin, bmax = -amin;
    for (const Pt& p : hull) {
      const float pa = ux * p.x + uy * p.y;
      const float pb = ux * p.y - uy * p.x;
      amin = std::min(amin, pa);
      amax = std::max(amax, pa);
      bmin = std::min(bmin, pb);
      bmax = std::max(bmax, pb);
    }
    const float ea = amax - amin, eb = bmax - bmin;
    const float area = ea * eb;
    if (best && !(area < best_area)) continue;
    best_area = area;
    // The middle of both extents is a point in the rotated axes; this turns it back into map
    // coordinates.
    const float ac = (amin + amax) * 0.5f, bc = (bmin + bmax) * 0.5f;
    OrientedRect r;
    r.centre = {ux * ac - uy * bc, uy * ac + ux * bc};
    if (ea >= eb) {
      r.long_side = ea;
      r.short_side = eb;
      r.d = {ux, uy};
    } else {
      r.long_side = eb;
      r.short_side = ea;
      r.d = {-uy, ux};
    }
    best = r;
  }
  return best;
}

std::vector<TextBox> boxes_from_map(std::span<const float> map, std::uint32_t mw, std::uint32_t mh,
                                    std::uint32_t fw, std::uint32_t fh) {
  std::vector<TextBox> boxes;
  const std::size_t count = static_cast<std::size_t>(mw) * mh;
  // An empty frame has to be refused here, since fw - 1 and fh - 1 below would wrap.
  if (count == 0 || map.size() < count || fw == 0 || fh == 0) return boxes;
  std::vector<std::uint8_t> binary(count);
  for (std::size_t i = 0; i < count; ++i) binary[i] = map[i] > kBinaryThreshold ? 1 : 0;
  const auto dilated = dilate_2x2(binary, mw, mh);
  const auto components = connected_components(dilated, mw, mh, kMaxComponents);
  const float sx = static_cast<float>(fw) / static_cast<float>(mw);
  const float sy = static_cast<float>(fh) / static_cast<float>(mh);
  const float max_x = static_cast<float>(fw - 1), max_y = static_cast<float>(fh - 1);

  std::vector<Pt> pts;
  for (const Component& comp : components) {
    // Only the leftmost and rightmost pixel of each row can shape the hull, so a large region
    // shrinks to at most four points per row.
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> rows;
    for (const auto& [x, y] : comp) {
      auto [it, inserted] = rows.try_emplace(y, x, x);
      if (!inserted) {
        it->second.first = std::min(it->second.first, x);
        it->second.second = std::max(it->second.second, x);
      }
    }
    pts.clear();
    for (const auto& [y, ext] : rows) {
      const float fy = static_cast<float>(y);
      // Pixels count as unit squares, hence the + 1: a run from column 10 to 29 spans 10 to 30 and
      // is 20 wide.
      const float x0 = static_cast<float>(ext.first), x1 = static_cast<float>(ext.second) + 1.0f;
      pts.push_back({x0, fy});
      pts.push_back({x0, fy + 1.0f});
      pts.push_back({x1, fy});
      pts.push_back({x1, fy + 1.0f});
    }
    std::sort(pts.begin(), pts.end(), [](Pt a, Pt b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    // Rows that touch share corners, and convex_hull expects none twice.
    pts.erase(std::unique(pts.begin(), pts.end(), [](Pt a, Pt b) { return a.x == b.x && a.y == b.y; }), pts.end());
    if (pts.size() < 3) continue;
    const auto hull = convex_hull(pts);
    if (hull.size() < 3) continue;
    const auto rect = min_area_rect(hull);
    if (!rect || rect->short_side < kMinShortSide) continue;

    // The mean is taken over the dilated region but from the raw map, so pixels at or below the
    // threshold that dilation added pull the score down.
    float sum = 0.0f;
    for (const auto& [x, y] : comp) sum += map[static_cast<std::size_t>(y) * mw + x];
    const float score = sum / static_cast<float>(comp.size());
    if (!(score >= kBoxScore)) continue;

    const float l = rect->long_side, s = rect->short_side;
    // The growth on each side is area × ratio / perimeter. A 40 × 10 rectangle gives 400 × 1.6 /
    // 100 = 6.4, so it becomes 52.8 × 22.8.
    const float distance = l * s * kUnclipRatio / (2.0f * (l + s));
    const float grown_l = l + 2.0f * distance, grown_s = s + 2.0f * distance;
    if (grown_s < kMinGrownShortSide) continue;

    // An edge direction can point either way. Flipping it to point right, or down when vertical,
    // fixes which corner is P0; for level text n then points down, and P0 is the top left.
    Pt d = rect->d;
    if (d.x < 0.0f || (d.x == 0.0f && d.y < 0.0f)) d = {-d.x, -d.y};
    const Pt n{-d.y, d.x};
    const float hl = grown_l / 2.0f, hs = grown_s / 2.0f;
    const Pt c = rect->centre;
    TextBox box;
    box.p[0] = {c.x - hl * d.x - hs * n.x, c.y - hl * d.y - hs * n.y};
    box.p[1] = {c.x + hl * d.x - hs * n.x, c.y + hl * d.y - hs * n.y};
    box.p[2] = {c.x + hl * d.x + hs * n.x, c.y + hl * d.y + hs * n.y};
    box.p[3] = {c.x - hl * d.x + hs * n.x, c.y - hl * d.y + hs * n.y};
    for (Pt& p : box.p) {
      // Each corner is scaled and clamped by itself, so a box at the frame's border may stop being
      // a rectangle, and one pressed flat is dropped by the edge test below.
      p.x = std::clamp(p.x * sx, 0.0f, max_x);
      p.y = std::clamp(p.y * sy, 0.0f, max_y);
    }
    if (dist(box.p[0], box.p[1]) <= kMinEdge || dist(box.p[0], box.p[3]) <= kMinEdge) continue;
    boxes.push_back(box);
  }
  return boxes;
}

// Needs an image of at least one pixel with three bytes per pixel. On the last column or row the
// second neighbour falls back to the first and its weight is 0.
std::array<std::uint8_t, 3> sample_bilinear(const RgbImage& image, Pt origin, Pt su, Pt sv, float u, float v) {
  const float max_x = static_cast<float>(image.width - 1), max_y = static_cast<float>(image.height - 1);
  float px = origin.x + u * su.x + v * sv.x;
  float py = origin.y + u * su.y + v * sv.y;
  // NaN needs its own case because std::clamp would pass it through into the weights.
  px = std::isnan(px) ? 0.0f : std::clamp(px, 0.0f, max_x);
  py = std::isnan(py) ? 0.0f : std::clamp(py, 0.0f, max_y);
  const std::uint32_t x0 = to_u32(std::floor(px)), y0 = to_u32(std::floor(py));
  const std::uint32_t x1 = std::min(x0 + 1, image.width - 1), y1 = std::min(y0 + 1, image.height - 1);
  const float fx = px - static_cast<float>(x0), fy = py - static_cast<float>(y0);
  auto at = [&](std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<float>(image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3 + c]);
  };
  std::array<std::uint8_t, 3> out{};
  for (int c = 0; c < 3; ++c) {
    // Blends along x in both rows, then along y: values 100 and 200 with fx = 0.25 give 125.
    const float v1 = (at(x1, y1, c) * fx + at(x0, y1, c) * (1.0f - fx)) * fy +
                     (at(x1, y0, c) * fx + at(x0, y0, c) * (1.0f - fx)) * (1.0f - fy);
    out[c] = static_cast<std::uint8_t>(std::clamp(std::round(v1), 0.0f, 255.0f));
  }
  return out;
}

// The source is R, G, B, so the bytes are taken in reverse; 0 becomes −1 and 255 becomes 1.
// `stride` must be at least the image's width, and `plane` must hold all its rows, or rows and
// channels would overwrite each other.
void write_bgr_planes(const RgbImage& image, float* dst, std::size_t plane, std::size_t stride) {
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 3;
    const std::size_t base = static_cast<std::size_t>(y) * stride;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* px = row + static_cast<std::size_t>(x) * 3;
      dst[base + x] = static_cast<float>(px[2]) / 127.5f - 1.0f;
      dst[plane + base + x] = static_cast<float>(px[1]) / 127.5f - 1.0f;
      dst[2 * plane + base + x] = static_cast<float>(px[0]) / 127.5f - 1.0f;
    }
  }
}

}  // namespace tolvane::ocr
