// Several frames of one video from one ffmpeg run.
#include "media/media.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "media/media_internal.hpp"

namespace tolvane::media {

using namespace detail;

namespace {

// What the shared frame run needs to know about a video: its video streams, the container's
// start time and, where asked for, the times of its key frames.
struct VideoLayout {
  std::size_t video_streams = 0;
  std::string format;
  std::int64_t start_us = 0;      // the container's start in microseconds (0 when it has none)
  std::vector<double> keyframes;  // seconds from the start, ascending
};

// A decimal text with up to six decimals ("-0.046000") as whole microseconds.
std::optional<std::int64_t> parse_micros(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const auto dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  if (whole.empty() || whole.size() > 12 || frac.size() > 6) return std::nullopt;
  std::int64_t v = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  std::int64_t f = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    const char c = i < frac.size() ? frac[i] : '0';
    if (c < '0' || c > '9') return std::nullopt;
    f = f * 10 + (c - '0');
  }
  const std::int64_t us = v * 1000000 + f;
  return negative ? -us : us;
}

// The value of `key` in one line of ffprobe's compact output ("stream|index=0|...").
std::optional<std::string_view> compact_value(std::string_view line, std::string_view key) {
  std::size_t at = 0;
  while ((at = line.find('|', at)) != std::string_view::npos) {
    ++at;
    if (line.substr(at).starts_with(key) && line.substr(at + key.size()).starts_with("=")) {
      const std::size_t from = at + key.size() + 1;
      const std::size_t to = line.find('|', from);
      return line.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
    }
  }
  return std::nullopt;
}

// The layout of `path` by ffprobe, none when it cannot be read (`stopped` set when a time limit
// ended the run). Key frames are listed only up to `keyframes_until` seconds (reading packets
// costs a pass over that part of the file).
std::optional<VideoLayout> video_layout(const MediaTools& tools, const fs::path& path,
                                        std::optional<double> keyframes_until, std::atomic<bool>& stopped) {
  std::vector<std::string> args = {"-v", "quiet", "-select_streams", "v", "-show_entries"};
  args.push_back(keyframes_until ? "stream=index:format=format_name,start_time:packet=pts_time,flags"
                                 : "stream=index:format=format_name,start_time");
  if (keyframes_until) args.insert(args.end(), {"-read_intervals", "%+" + format_seek(*keyframes_until + 1)});
  args.insert(args.end(), {"-of", "compact"});
  for (auto& a : probe_input_args(path)) args.push_back(std::move(a));
  auto out = run(tools, tools.ffprobe, keyframes_until ? Limit::Stall : Limit::Probe, path, std::move(args));
  if (out.timed_out) {
    stopped = true;
    warn_thumbnail_failure(lossy_utf8(path.native()), out.error);
  }
  if (!out || out->exit_code != 0) return std::nullopt;
  VideoLayout layout;
  std::vector<double> keys;
  std::string_view text = out->out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.starts_with("stream|")) {
      ++layout.video_streams;
    } else if (line.starts_with("format|")) {
      if (auto f = compact_value(line, "format_name")) layout.format = std::string(*f);
      if (auto t = compact_value(line, "start_time")) layout.start_us = parse_micros(*t).value_or(0);
    } else if (line.starts_with("packet|")) {
      auto flags = compact_value(line, "flags");
      auto t = compact_value(line, "pts_time");
      if (flags && flags->find('K') != std::string_view::npos && t)
        if (auto us = parse_micros(*t)) keys.push_back(static_cast<double>(*us) / 1e6);
    }
  }
  for (double& k : keys) k -= static_cast<double>(layout.start_us) / 1e6;
  std::sort(keys.begin(), keys.end());
  layout.keyframes = std::move(keys);
  return layout;
}

// Containers whose timestamps run without jumps, so that one decoding run can stand in for
// separate seeks (ffmpeg corrects jumps in the others differently depending on where it starts).
bool steady_timestamps(std::string_view format) {
  return format.starts_with("mov,mp4") || format == "matroska,webm" || format == "avi";
}

// Seek times written with two decimals ("7.00") as whole microseconds, as ffmpeg reads them.
std::int64_t seek_micros(double seek) { return parse_micros(format_seek(seek)).value_or(0); }

std::string micros_text(std::int64_t us) {
  const bool negative = us < 0;
  const std::uint64_t a = negative ? 0 - static_cast<std::uint64_t>(us) : static_cast<std::uint64_t>(us);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%llu.%06llu", negative ? "-" : "", static_cast<unsigned long long>(a / 1000000),
                static_cast<unsigned long long>(a % 1000000));
  return buf;
}

// Key frames are listed only for seeks up to this time: beyond it, reading the packets before
// the last seek would cost more than it saves.
constexpr double kLongestListedSeek = 600.0;

// Starting a further decoder (open, seek) costs about as much as decoding this much video.
constexpr double kInputCostSeconds = 0.5;

// Groups the seek positions `order` (ascending seeks) into runs decoded by one input each: a
// seek joins the run before it when decoding on from the previous seek costs no more than
// seeking to its own key frame; without key frames every seek has its own input.
std::vector<std::vector<std::size_t>> decoding_runs(const std::vector<std::size_t>& order,
                                                    const std::vector<double>& seeks,
                                                    const std::vector<double>& keyframes) {
  std::vector<std::vector<std::size_t>> runs;
  for (std::size_t k : order) {
    if (!runs.empty() && !keyframes.empty()) {
      const double previous = seeks[runs.back().back()];
      auto it = std::upper_bound(keyframes.begin(), keyframes.end(), seeks[k]);
      const double key = it == keyframes.begin() ? 0.0 : *std::prev(it);
      if (key <= previous + kInputCostSeconds) {
        runs.back().push_back(k);
        continue;
      }
    }
    runs.push_back({k});
  }
  return runs;
}

// One ffmpeg run making the frames of `runs` (each run: positions decoded by one input).
struct FrameRun {
  const MediaTools& tools;
  const fs::path& source;
  const std::vector<fs::path>& destinations;
  const std::vector<double>& seeks;
  uint32_t height;
  SourceStamp stamp;
  bool shared_decoding;
  std::int64_t start_us;
  std::atomic<bool>& stopped;  // set when a time limit ended a run
};

void run_frame_inputs(const FrameRun& job, const std::vector<std::vector<std::size_t>>& runs, std::vector<bool>& made) {
  const auto& seeks = job.seeks;
  const std::string scale = "scale=-1:" + std::to_string(job.height);
  const bool shared_decoding = job.shared_decoding;
  std::vector<std::string> args = {"-v", "error", "-y"};
  // One decoding thread per input: a decoder's output does not depend on its thread count.
  // Inputs that serve several frames keep the source's timestamps (-copyts), so each frame
  // is picked by the rule a seek of its own applies: the first frame at or after the seek
  // time plus the container's start.
  if (shared_decoding) args.push_back("-copyts");
  for (const auto& r : runs)
    args.insert(args.end(), {"-threads", "1", "-ss", format_seek(seeks[r.front()]), "-protocol_whitelist", "file",
                             "-i", ffmpeg_input(job.source)});
  std::vector<fs::path> tmps(job.destinations.size());
  std::string graph;
  for (std::size_t g = 0; g < runs.size() && shared_decoding; ++g) {
    const std::string in = "[" + std::to_string(g) + ":v:0]";
    std::vector<std::string> branches;
    if (runs[g].size() == 1) {
      branches.push_back(in);
    } else {
      graph += in + "split=" + std::to_string(runs[g].size());
      for (std::size_t j = 0; j < runs[g].size(); ++j) {
        branches.push_back("[r" + std::to_string(g) + "_" + std::to_string(j) + "]");
        graph += branches.back();
      }
      graph += ";";
    }
    for (std::size_t j = 0; j < runs[g].size(); ++j) {
      const std::size_t k = runs[g][j];
      graph += branches[j] + "trim=starti=" + micros_text(seek_micros(seeks[k]) + job.start_us) +
               ",trim=end_frame=1," + scale + "[f" + std::to_string(k) + "];";
    }
  }
  if (!graph.empty()) {
    graph.pop_back();
    args.insert(args.end(), {"-filter_complex", graph});
  }
  for (std::size_t g = 0; g < runs.size(); ++g)
    for (std::size_t k : runs[g]) {
      tmps[k] = temp_name(job.destinations[k]);
      if (shared_decoding) args.insert(args.end(), {"-map", "[f" + std::to_string(k) + "]"});
      else args.insert(args.end(), {"-map", std::to_string(g) + ":v:0", "-vf", scale});
      args.insert(args.end(), {"-frames:v", "1", "-q:v", "4", "-update", "1", ffmpeg_input(tmps[k])});
    }
  auto out = run(job.tools, job.tools.ffmpeg, Limit::Stall, job.source, std::move(args));
  if (out.timed_out) {
    job.stopped = true;
    warn_thumbnail_failure(lossy_utf8(job.source.native()), out.error);
  }
  for (const auto& r : runs)
    for (std::size_t k : r) {
      if (out && out->exit_code == 0 && non_empty_file(tmps[k])) {
        made[k] = publish(tmps[k], job.destinations[k], job.stamp);
      } else {
        std::error_code ec;
        fs::remove(tmps[k], ec);
      }
    }
}

}  // namespace

std::vector<bool> make_video_frames(const MediaTools& tools, const fs::path& source,
                                    const std::vector<fs::path>& destinations, const std::vector<double>& seeks,
                                    uint32_t height, std::size_t processes) {
  const std::size_t n = std::min(destinations.size(), seeks.size());
  std::vector<bool> made(n, false);
  auto now = source_stamp(source);
  std::vector<std::size_t> todo;
  for (std::size_t k = 0; k < n; ++k) {
    if (now && current_for(*now, destinations[k])) made[k] = true;
    else todo.push_back(k);
  }
  std::stable_sort(todo.begin(), todo.end(), [&](std::size_t a, std::size_t b) { return seeks[a] < seeks[b]; });
  // Key frames are only worth listing where the file is short enough to read up to the last
  // seek (such files are read whole by the scene scan anyway).
  std::optional<double> list_until;
  if (!todo.empty() && seeks[todo.back()] <= kLongestListedSeek) list_until = seeks[todo.back()];
  // With several video streams, a run of its own picks the best one by ffmpeg's own rule, which
  // a per-input map could not repeat: such videos keep one run per frame.
  std::optional<VideoLayout> layout;
  std::atomic<bool> stopped{false};
  if (now && todo.size() >= 2) layout = video_layout(tools, source, list_until, stopped);
  if (layout && layout->video_streams == 1u) {
    std::vector<std::vector<std::size_t>> runs;
    if (steady_timestamps(layout->format)) runs = decoding_runs(todo, seeks, layout->keyframes);
    const bool shared_decoding =
        std::any_of(runs.begin(), runs.end(), [](const auto& r) { return r.size() > 1; });
    if (!shared_decoding) {
      runs.clear();
      for (std::size_t k : todo) runs.push_back({k});
    }
    // Where asked, the runs are shared out among several ffmpeg processes of about equal
    // decoding work, which then run side by side.
    std::vector<std::vector<std::vector<std::size_t>>> chunks;
    const std::size_t parts = std::clamp<std::size_t>(processes, 1, runs.size());
    if (parts == 1) {
      chunks.push_back(std::move(runs));
    } else {
      std::vector<double> cost;
      double total = 0;
      for (const auto& r : runs) {
        cost.push_back(seeks[r.back()] - seeks[r.front()] + kInputCostSeconds);
        total += cost.back();
      }
      double acc = 0;
      chunks.emplace_back();
      for (std::size_t g = 0; g < runs.size(); ++g) {
        if (!chunks.back().empty() && acc >= total * static_cast<double>(chunks.size()) / static_cast<double>(parts) &&
            chunks.size() < parts)
          chunks.emplace_back();
        chunks.back().push_back(std::move(runs[g]));
        acc += cost[g];
      }
    }
    FrameRun job{tools, source, destinations, seeks, height, *now, shared_decoding, layout->start_us, stopped};
    if (chunks.size() == 1) {
      run_frame_inputs(job, chunks.front(), made);
    } else {
      std::vector<std::vector<bool>> results(chunks.size(), made);
      std::vector<std::thread> threads;
      for (std::size_t c = 0; c < chunks.size(); ++c)
        threads.emplace_back([&, c] { run_frame_inputs(job, chunks[c], results[c]); });
      for (auto& t : threads) t.join();
      for (const auto& r : results)
        for (std::size_t k = 0; k < n; ++k) made[k] = made[k] || r[k];
    }
  }
  // A run that stood still (a stalled share, a hung ffmpeg) is not tried again frame by frame:
  // each run would wait out the limit once more.
  if (stopped) return made;
  for (std::size_t k : todo)
    if (!made[k]) made[k] = ffmpeg_thumbnail(tools, source, destinations[k], seeks[k], height);
  return made;
}

}  // namespace tolvane::media
