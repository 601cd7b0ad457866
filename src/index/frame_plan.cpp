/*
 * Picks the times at which frames are taken from a file. plan_frame_times chooses the way: a scan
 * by detect_scene_cuts, whose log parse_scene_cuts turns into cuts and frame_times_from_cuts into
 * samples, or the even spread of uniform_frame_times. A scan that fails looks like one without
 * cuts, an empty list, and so also ends in the even spread.
 */
#include "index/frame_plan.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tolvane::index {
namespace {

// A non-negative double as an unsigned count: negatives give 0, huge values saturate.
std::uint64_t saturating_count(double v) {
  // Written as a negation so that NaN gives 0 too.
  if (!(v > 0)) return 0;
  // The maximum rounds up to 2^64 as a double, so every value the cast below could not hold stops
  // here.
  if (v >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Keeps the first value and every value at least `gap` from the last kept one.
void merge_close(std::vector<double>& v, double gap) {
  // Expects sorted input. The distance is to the last kept value, not the previous one: with a gap
  // of 0.01, 1.000, 1.006 and 1.012 keep the first and the last.
  std::vector<double> out;
  out.reserve(v.size());
  for (double x : v)
    if (out.empty() || std::abs(x - out.back()) >= gap) out.push_back(x);
  v = std::move(out);
}

}  // namespace

std::vector<double> uniform_frame_times(std::string_view kind, std::optional<double> duration) {
  if (kind == "image" || !duration || !(*duration > 0)) return {0.0};
  const double d = *duration;
  std::uint64_t n = saturating_count(std::floor(d / 2));
  // Under 2 s the floor gives 0, raised to one frame in the middle. A duration of 7 gives n = 3
  // and times near 1.17, 3.5 and 5.83.
  n = std::clamp<std::uint64_t>(n, 1, kMaxFramesPerFile);
  std::vector<double> out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) out.push_back((static_cast<double>(i) + 0.5) * d / static_cast<double>(n));
  return out;
}

std::vector<double> parse_scene_cuts(std::string_view log) {
  std::vector<double> cuts;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string_view::npos) end = log.size();
    const std::string_view line = log.substr(start, end - start);
    // Moved on before the checks below, since each `continue` relies on it.
    start = end + 1;
    const auto at = line.find("pts_time:");
    if (at == std::string_view::npos) continue;
    // 9 is the length of "pts_time:". A minus sign or a word after it leaves no digits, and the
    // line is skipped.
    std::size_t i = at + 9, j = i;
    while (j < line.size() && ((line[j] >= '0' && line[j] <= '9') || line[j] == '.')) ++j;
    const std::string_view num = line.substr(i, j - i);
    double v = 0;
    const auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    // The whole run must parse: "1.2.3" is dropped, not read as 1.2.
    if (ec != std::errc() || ptr != num.data() + num.size() || num.empty()) continue;
    if (v > 0.05) cuts.push_back(v);
  }
  if (cuts.size() >= 2) {
    std::stable_sort(cuts.begin(), cuts.end());
    merge_close(cuts, 0.01);
  }
  return cuts;
}

std::vector<double> detect_scene_cuts(platform::ProcessRunner& runner, const std::string& ffmpeg,
                                      const std::filesystem::path& path, int decode_threads,
                                      std::chrono::milliseconds stall_limit) {
  // "file:" keeps a path that starts with "-" or holds ":" from being read as an option or
  // another protocol.
  std::vector<std::string> argv{ffmpeg, "-hide_banner", "-nostats", "-protocol_whitelist", "file", "-an", "-sn"};
  if (decode_threads > 0) argv.insert(argv.end(), {"-threads", std::to_string(decode_threads), "-filter_threads", "1"});
  // Frames are shrunk to 120 rows for the comparison, and showinfo stands after select so that it
  // logs only the frames that passed.
  argv.insert(argv.end(), {"-i", "file:" + path.native(), "-filter:v", "scale=-2:120,select='gt(scene,0.4)',showinfo",
                           "-f", "null", "-"});
  // The whole file is decoded: only a run that stands still is stopped, never a long one.
  auto r = runner.run({.argv = std::move(argv), .stall_limit = stall_limit});
  // The exit code is not looked at: cuts logged before ffmpeg failed still count.
  if (!r || r->timed_out) return {};
  return parse_scene_cuts(r->err);
}

std::vector<double> frame_times_from_cuts(const std::vector<double>& cuts, double duration) {
  // Cuts become scene borders, with 0 and the duration as the outer ones; cuts outside are
  // ignored.
  std::vector<double> bounds{0.0};
  for (double c : cuts)
    if (c > 0 && c < duration) bounds.push_back(c);
  bounds.push_back(duration);
  std::sort(bounds.begin(), bounds.end());
  merge_close(bounds, 1e-6);

  std::vector<double> samples;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const double a = bounds[i], len = bounds[i + 1] - a;
    if (len <= 0) continue;
    // A cut at 4 in a file of 10 s gives 2 samples at 1 and 3, then 3 samples at 5, 7 and 9.
    std::uint64_t n = saturating_count(std::round(len * 0.5));  // std::round: halves away from zero
    if (n == 0) n = 1;
    for (std::uint64_t k = 0; k < n; ++k)
      samples.push_back(a + (static_cast<double>(k) + 0.5) * len / static_cast<double>(n));
  }
  // Reached when no scene has a positive length.
  if (samples.empty()) return {0.5 * duration};
  if (samples.size() > kMaxFramesPerFile) {
    std::vector<double> kept;
    const std::size_t n = samples.size();
    // Thins evenly over the whole file instead of cutting off its end: of 40 samples, numbers 0,
    // 2, 5, 7 and so on up to 37 stay.
    for (std::size_t k = 0; k < kMaxFramesPerFile; ++k) kept.push_back(samples[k * n / kMaxFramesPerFile]);
    samples = std::move(kept);
  }
  merge_close(samples, 1e-9);
  return samples;
}

std::vector<double> plan_frame_times(platform::ProcessRunner& runner, const std::string& ffmpeg,
                                     const std::filesystem::path& path, std::string_view kind,
                                     std::optional<double> duration, int decode_threads,
                                     std::chrono::milliseconds stall_limit) {
  if (kind == "image" || !duration || !(*duration > 0)) return {0.0};
  // Exactly 600 s is still scanned.
  if (*duration > kLongestScannedVideo) return uniform_frame_times(kind, duration);
  const auto cuts = detect_scene_cuts(runner, ffmpeg, path, decode_threads, stall_limit);
  if (cuts.empty()) return uniform_frame_times(kind, duration);
  return frame_times_from_cuts(cuts, *duration);
}

}  // namespace tolvane::index
