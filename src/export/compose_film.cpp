// The composer of a film and its final mix.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "export/compose.hpp"
#include "export/filters.hpp"
#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "export/subtitles.hpp"
#include "media/media.hpp"
#include "platform/events.hpp"
#include "platform/process.hpp"
#include "platform/run_journal.hpp"
#include "platform/sysinfo.hpp"
#include "util/files.hpp"

namespace tolvane::exporter {
namespace {

constexpr const char* kLoudnorm = "loudnorm=I=-14:TP=-1.5:LRA=11";
constexpr double kDuckLevel = 0.25;
constexpr const char* kLogTarget = util::log_target::kExport;
// An end this little past its source is a rounding of the source's length, not a wrong range.

std::atomic<std::uint64_t> g_export_counter{0};

std::string ms_text(double seconds) { return std::to_string(round_i64(seconds * 1000)); }

std::string backslash_escape(std::string_view text, std::string_view special) {
  std::string out;
  for (char ch : text) {
    if (special.find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The music's quarter-level steps: one window per narration piece, sorted and merged.
std::string ducking_steps(const std::vector<NarrationClip>& narration) {
  std::vector<std::pair<double, double>> windows;
  for (const auto& n : narration) {
    if (!n.duck) continue;
    const double from = n.start;
    const double to = n.start + std::max(n.dur, 0.0);
    if (from < to) windows.emplace_back(from, to);
  }
  std::sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<double, double>> merged;
  for (const auto& w : windows) {
    if (!merged.empty() && w.first <= merged.back().second + 0.000001) {
      merged.back().second = std::max(merged.back().second, w.second);
    } else {
      merged.push_back(w);
    }
  }
  std::string out;
  for (const auto& [from, to] : merged) {
    out += ",volume=enable='between(t," + three_decimals(from) + "," + three_decimals(to) +
           ")':volume=" + three_decimals(kDuckLevel);
  }
  return out;
}

void add_input(std::vector<std::string>& args, const std::string& path) {
  args.insert(args.end(), {"-protocol_whitelist", "file", "-i", media::ffmpeg_input(media::real_path(path))});
}

// A segment, the join and the mix take as long as their clips: only a run that stands still (a
// stalled share, a hung encoder) is stopped, and its failure text then says so.
Result<platform::ProcessOutput> run_ffmpeg(std::vector<std::string> args) {
  const media::MediaTools tools = media::default_media_tools();
  platform::ProcessOptions opts;
  opts.argv.push_back(tools.ffmpeg);
  for (auto& a : args) opts.argv.push_back(std::move(a));
  opts.stall_limit = tools.stall_limit;
  auto run = platform::system_process_runner().run(opts);
  if (run && run->timed_out) run->err += "\n" + platform::timed_out_text(opts) + "\n";
  return run;
}

void send_progress(std::uint64_t done, std::uint64_t total, const char* stage, double fraction) {
  platform::events::emit("export-progress",
                         to_json(ExportProgressEvt{done, total, stage, std::clamp(fraction, 0.0, 1.0)}));
}

// Runs ffmpeg with `args` while a poller hands `on_time` the seconds of output its progress
// report in `report` shows, five times a second and once more at the end.
Result<platform::ProcessOutput> run_ffmpeg_reporting(std::vector<std::string> args, const fs::path& report,
                                                     const std::function<void(double)>& on_time) {
  std::error_code ec;
  fs::remove(report, ec);
  args.insert(args.begin() + 3, {"-progress", media::ffmpeg_input(report), "-stats_period", "0.2", "-nostats"});
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::optional<Result<platform::ProcessOutput>> result;
  std::thread runner([&] {
    auto r = run_ffmpeg(std::move(args));
    std::lock_guard lock(mu);
    result.emplace(std::move(r));
    ended = true;
    cv.notify_all();
  });
  auto report_now = [&] {
    auto text = util::read_file(report);
    if (!text) return;
    if (auto t = progress_out_time(*text)) on_time(*t);
  };
  {
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return ended; })) {
      lock.unlock();
      report_now();
      lock.lock();
    }
  }
  runner.join();
  report_now();
  fs::remove(report, ec);
  return std::move(*result);
}

// Removes the work folder with everything in it on every way out.
struct WorkFolderGuard {
  fs::path folder;
  ~WorkFolderGuard() {
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
  }
};

// What a composition leaves in the local data folder's "export" while it runs: its work folder
// "<pid>-<n>" and its journal "<pid>-<n>.journal" (platform/run_journal.hpp), which names the
// film's temporary name "<out>.<pid>-<n>.part.mp4" in the output folder.
constexpr const char* kPartialSuffix = ".part.mp4";

// The film's temporary name in the output folder: removed on every way out unless it was
// renamed to the film.
struct PartialFilm {
  fs::path path;
  bool kept = false;
  ~PartialFilm() {
    std::error_code ec;
    if (!kept && !path.empty()) fs::remove(path, ec);
  }
};

// Whether ffmpeg's output reads back as media with a length. ffmpeg can end with 0 after failing
// to write the file's index (a full disk), leaving a file that plays nowhere.
bool readable_media(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;
  const auto info = media::probe_video(file);
  return info && info->duration;
}

// How many segments render at once: half the cores (each encoder runs threads of its own).
std::size_t segment_workers() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

// Runs `worker` on up to `limit` threads (this one included, none more than `jobs`) and waits for
// all of them.
void run_workers(std::size_t jobs, std::size_t limit, const std::function<void()>& worker) {
  const std::size_t n = std::max<std::size_t>(1, std::min(jobs, limit));
  std::vector<std::thread> threads;
  for (std::size_t k = 1; k < n; ++k) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running share the work
    }
  }
  worker();
  for (auto& t : threads) t.join();
}

struct ProbedClip {
  std::optional<media::VideoInfo> info;
  bool still = false;
};

}  // namespace

std::string subtitle_filter(const fs::path& ass) {
  // First the option value's own escapes, then the filter graph's.
  const std::string value = backslash_escape(ass.native(), "\\':");
  return "ass=" + backslash_escape(value, "\\'[],;");
}

std::optional<std::string> final_audio_graph(const std::optional<AudioTrack>& music,
                                             const std::vector<NarrationClip>& narration, bool duck) {
  if (!music && narration.empty()) return std::nullopt;
  const std::string delay = (music && music->offset > 0) ? ",adelay=" + ms_text(music->offset) + ":all=1" : "";
  // Every mix sums its inputs at their own levels; the limiter keeps the sum below full scale.
  const std::string last_mix = ":duration=first:dropout_transition=0:normalize=0,alimiter=limit=0.95[a]";
  if (narration.empty()) {
    return "[1:a]volume=" + three_decimals(music->gain) + delay + "[bg];[0:a][bg]amix=inputs=2" + last_mix;
  }
  std::vector<std::string> parts;
  if (music) {
    parts.push_back("[1:a]volume=" + three_decimals(music->gain) + delay + (duck ? ducking_steps(narration) : "") +
                    "[bg]");
  }
  const std::size_t first = music ? 2 : 1;
  std::string labels;
  for (std::size_t k = 0; k < narration.size(); ++k) {
    const auto& n = narration[k];
    const std::string v = std::abs(n.gain - 1) > 0.001 ? "volume=" + three_decimals(n.gain) + "," : "";
    parts.push_back("[" + std::to_string(first + k) + ":a]" + v + "adelay=" + ms_text(std::max(n.start, 0.0)) +
                    ":all=1[n" + std::to_string(k) + "]");
    labels += "[n" + std::to_string(k) + "]";
  }
  parts.push_back(labels + "amix=inputs=" + std::to_string(narration.size()) +
                  ":duration=longest:dropout_transition=0:normalize=0[narr]");
  parts.push_back(std::string("[0:a]") + (music ? "[bg]" : "") + "[narr]amix=inputs=" + (music ? "3" : "2") + last_mix);
  std::string g;
  for (std::size_t i = 0; i < parts.size(); ++i) g += (i ? ";" : "") + parts[i];
  return g;
}

std::vector<std::string> final_mix_args(const fs::path& video, const fs::path& output,
                                        const std::optional<AudioTrack>& music,
                                        const std::optional<fs::path>& subtitles,
                                        const std::vector<NarrationClip>& narration, bool duck) {
  std::vector<std::string> a = {"-v", "error", "-y", "-protocol_whitelist", "file", "-i", media::ffmpeg_input(video)};
  if (music) {
    if (music->in_point > 0) a.insert(a.end(), {"-ss", three_decimals(music->in_point)});
    if (music->dur && *music->dur > 0) a.insert(a.end(), {"-t", three_decimals(*music->dur)});
    add_input(a, music->path);
  }
  for (const auto& n : narration) {
    if (n.in_point) {
      if (*n.in_point > 0) a.insert(a.end(), {"-ss", three_decimals(*n.in_point)});
      if (n.dur > 0) a.insert(a.end(), {"-t", three_decimals(n.dur)});
    }
    add_input(a, n.path);
  }
  const std::string sub = subtitles ? subtitle_filter(*subtitles) : "";
  const auto graph = final_audio_graph(music, narration, duck);
  // Every source is resampled to 48 kHz stereo: loudness normalisation alone would raise it.
  const std::vector<std::string> audio_out = {"-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-ac", "2"};
  if (!graph) {
    a.insert(a.end(), {"-af", kLoudnorm});
    a.insert(a.end(), audio_out.begin(), audio_out.end());
    if (subtitles) {
      a.insert(a.end(), {"-vf", sub});
      for (auto& x : encode_video_args(true)) a.push_back(std::move(x));
    } else {
      a.insert(a.end(), {"-c:v", "copy"});
    }
  } else {
    const std::string f = (subtitles ? "[0:v]" + sub + "[v];" : "") + *graph + ";[a]" + kLoudnorm + "[aout]";
    a.insert(a.end(), {"-filter_complex", f});
    if (subtitles) {
      a.insert(a.end(), {"-map", "[v]"});
      for (auto& x : encode_video_args(true)) a.push_back(std::move(x));
    } else {
      a.insert(a.end(), {"-map", "0:v", "-c:v", "copy"});
    }
    a.insert(a.end(), {"-map", "[aout]"});
    a.insert(a.end(), audio_out.begin(), audio_out.end());
  }
  a.insert(a.end(), {"-movflags", "+faststart", media::ffmpeg_input(output)});
  return a;
}

std::optional<double> progress_out_time(std::string_view report) {
  constexpr std::string_view key = "out_time_us=";
  for (std::size_t at = report.rfind(key); at != std::string_view::npos; at = report.rfind(key, at - 1)) {
    const bool line_start = at == 0 || report[at - 1] == '\n';
    const char* first = report.data() + at + key.size();
    const char* last = report.data() + report.size();
    std::int64_t us = 0;
    const auto [ptr, err] = std::from_chars(first, last, us);
    // A line cut short by the writer, or "N/A" before the first frame: look further back.
    if (line_start && err == std::errc() && ptr != last && *ptr == '\n') return static_cast<double>(std::max<std::int64_t>(us, 0)) / 1e6;
    if (at == 0) break;
  }
  return std::nullopt;
}

Status build_audio_graph(const fs::path& video, const fs::path& output, const std::optional<AudioTrack>& music,
                         const std::optional<fs::path>& subtitles, const std::vector<NarrationClip>& narration,
                         bool duck, const std::function<void(double)>& on_time) {
  auto args = final_mix_args(video, output, music, subtitles, narration, duck);
  auto run = on_time ? run_ffmpeg_reporting(std::move(args), video.parent_path() / "mix-progress.txt", on_time)
                     : run_ffmpeg(std::move(args));
  if (!run) return fail("ffmpeg 启动失败：" + run.error());
  if (run->exit_code != 0 || !readable_media(output)) return fail("合成失败：" + stderr_tail(run->err));
  return {};
}

namespace {

// The film's frame size and rate.
struct FilmFormat {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  double fps = 30;
};

// The output file of a request that can be composed: one with clips, whose paths hold no NUL
// byte, none of whose sources is the output.
Result<fs::path> checked_output(const ExportRequest& req) {
  if (req.clips.empty()) return fail("时间线为空");
  if (req.out.empty()) return fail("No output file was given for the film.");
  if (has_nul(req.out)) return fail("The output path contains a NUL byte.");
  fs::path out = media::real_path(req.out);
  std::vector<std::string> sources;
  for (const auto& c : req.clips) sources.push_back(c.path);
  if (req.audio) sources.push_back(req.audio->path);
  for (const auto& n : req.narration) sources.push_back(n.path);
  for (const auto& s : sources) {
    if (has_nul(s)) return fail("A source path contains a NUL byte: " + s.substr(0, s.find('\0')));
    if (same_file(out, media::real_path(s))) return fail("The output file is one of the sources: " + req.out);
  }
  return out;
}

// Probes every clip once, several at a time.
std::vector<ProbedClip> probe_clips(const std::vector<ExportClip>& clips) {
  std::vector<ProbedClip> probed(clips.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < clips.size();) {
      probed[i].info = media::probe_video(media::real_path(clips[i].path));
      probed[i].still = media::is_still_image(media::real_path(clips[i].path), probed[i].info);
    }
  };
  run_workers(clips.size(), segment_workers(), worker);
  return probed;
}

// A still lasts as long as its clip; only a film has a range to keep inside.
bool has_range(const ProbedClip& p) { return !p.still && p.info && p.info->duration; }

// Refuses a range outside its source before anything is rendered, naming the first such clip in
// timeline order, and ends every other range at most at its source's end.
Status fit_ranges_to_sources(std::vector<ExportClip>& clips, const std::vector<ProbedClip>& probed) {
  for (std::size_t i = 0; i < clips.size(); ++i) {
    ExportClip& c = clips[i];
    const ProbedClip& p = probed[i];
    if (!has_range(p)) continue;
    const double d = *p.info->duration;
    if (auto problem = clip_range_problem(c, d)) {
      util::applog::logger(kLogTarget)->warn("export: clip {} of {} refused: {}", i + 1, clips.size(), *problem);
      return fail(std::move(*problem));
    }
    c.end = std::min(c.end, d);
  }
  return {};
}

// The frame rate of the first film clip with a plausible one, to a thousandth; else 30.
double film_frame_rate(const std::vector<ProbedClip>& probed) {
  for (const ProbedClip& p : probed) {
    if (!has_range(p)) continue;
    if (p.info->fps && std::isfinite(*p.info->fps) && *p.info->fps >= 1 && *p.info->fps <= 240) {
      return static_cast<double>(round_i64(*p.info->fps * 1000)) / 1000;
    }
  }
  return 30;
}

// The local data folder's "export", made when missing.
Result<fs::path> exports_folder(const platform::AppDirs& dirs) {
  TOLVANE_TRY_ASSIGN(auto local, dirs.local_data());
  fs::path exports = local / "export";
  std::error_code ec;
  fs::create_directories(exports, ec);
  if (ec) return fail(ec.message());
  return exports;
}

// The film is written under a temporary name beside `out`; claiming it now shows an output
// folder that cannot be written before any work is done. The journal names it first, so that
// the next start removes it should this process be killed before it is renamed or removed.
Status claim_partial_film(const fs::path& exports, const std::string& stamp, const fs::path& out,
                          platform::RunJournal& journal, PartialFilm& partial) {
  fs::path tmp = out;
  tmp += "." + stamp + kPartialSuffix;
  TOLVANE_TRY_ASSIGN(journal, platform::RunJournal::write(exports, stamp, tmp));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    return fail("The film cannot be written to " + out.parent_path().string() + ": " + util::errno_text(errno));
  }
  ::close(fd);
  partial.path = tmp;
  return {};
}

// `folder` made anew and empty.
Status make_empty_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  ec.clear();
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  return {};
}

// Every segment is a whole number of frames taken from the cumulative timeline, so the film's
// cuts fall where the editor placed narration, music and subtitles.
std::vector<std::int64_t> segment_frames(const std::vector<ExportClip>& clips, double fps) {
  std::vector<double> lengths;
  for (const auto& c : clips) lengths.push_back(std::max(c.end - c.start, 0.1));
  return timeline_frames(lengths, fps);
}

// Segments render side by side as far as the memory they need fits in the memory available:
// a 4K encoder alone holds gigabytes.
std::size_t segments_at_once(const std::vector<ProbedClip>& probed, const FilmFormat& format) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::uint64_t per_segment = 0;
  for (const ProbedClip& p : probed) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    if (p.info && p.info->width > 0 && p.info->height > 0) size = std::make_pair(p.info->width, p.info->height);
    per_segment = std::max(per_segment, segment_memory_estimate(format.w, format.h, size, p.still, cores));
  }
  return parallel_segments(per_segment, platform::sysinfo::available_memory_bytes(), cores);
}

// The work of each stage, for a fraction done that moves with the time spent: a segment by its
// frames and its pixels (encoded ones count most, decoded ones a quarter), the join (a stream
// copy) by the whole film, the final mix by the film again (re-encoded when subtitles are burned
// in, else only its sound).
struct StageWork {
  std::vector<double> segment;  // each segment's
  double segments = 0;          // all segments'
  double join = 0;
  double mix = 0;
  double all = 1;  // the sum of the stages', at least 1
  double film_frames = 0;

  // The fraction done when the final mix starts.
  double before_mix() const { return (segments + join) / all; }
};

StageWork stage_work(const std::vector<ProbedClip>& probed, const std::vector<std::int64_t>& frames,
                     const FilmFormat& format, bool burning) {
  StageWork s;
  const double out_pixels = static_cast<double>(format.w) * format.h;
  for (std::size_t i = 0; i < probed.size(); ++i) {
    const ProbedClip& p = probed[i];
    const double source_pixels =
        p.info && p.info->width > 0 ? static_cast<double>(p.info->width) * p.info->height : out_pixels;
    s.segment.push_back(static_cast<double>(frames[i]) * (out_pixels + source_pixels / 4));
    s.film_frames += static_cast<double>(frames[i]);
  }
  for (double x : s.segment) s.segments += x;
  s.join = s.film_frames * out_pixels * 0.02;
  s.mix = s.film_frames * out_pixels * (burning ? 1.0 : 0.05);
  s.all = std::max(s.segments + s.join + s.mix, 1.0);
  return s;
}

// The segments' work done so far, from each one's own ffmpeg progress report while it renders:
// "trim" events carry the latest clip started and the fraction, sent again whenever it has
// grown by half a percent. Events are queued in order under `mu_` and sent by one thread at a
// time outside every lock here (send_queued), so a listener holds up no worker.
class SegmentProgress {
 public:
  SegmentProgress(const StageWork& work, std::uint64_t total)
      : work_(work), total_(total), segment_done_(work.segment.size(), 0.0) {}

  // Clip i starts rendering.
  void started(std::size_t i) {
    std::lock_guard lock(mu_);
    latest_ = std::max<std::uint64_t>(latest_, i);
    last_sent_ = rendered_ / work_.all;
    unsent_.emplace_back(latest_, last_sent_);
  }

  // Segment i has `work` of its work done.
  void advance(std::size_t i, double work) {
    std::lock_guard lock(mu_);
    work = std::clamp(work, segment_done_[i], work_.segment[i]);
    rendered_ += work - segment_done_[i];
    segment_done_[i] = work;
    if (rendered_ / work_.all - last_sent_ < 0.005) return;
    last_sent_ = rendered_ / work_.all;
    unsent_.emplace_back(latest_, last_sent_);
  }

  // Sends what is queued unless another thread is sending, which then sends it too.
  void send_queued() {
    std::unique_lock lock(mu_);
    if (sending_) return;
    sending_ = true;
    while (!unsent_.empty()) {
      const auto [done, fraction] = unsent_.front();
      unsent_.pop_front();
      lock.unlock();
      send_progress(done, total_, "trim", fraction);
      lock.lock();
    }
    sending_ = false;
  }

  // The fraction last queued.
  double last_sent() {
    std::lock_guard lock(mu_);
    return last_sent_;
  }

 private:
  const StageWork& work_;
  const std::uint64_t total_;
  std::mutex mu_;
  std::vector<double> segment_done_;
  double rendered_ = 0;  // the sum of `segment_done_`
  double last_sent_ = 0;
  std::uint64_t latest_ = 0;
  std::deque<std::pair<std::uint64_t, double>> unsent_;  // {done, fraction} of "trim" events
  bool sending_ = false;
};

// What the rendering of every segment shares.
struct SegmentJob {
  const ExportRequest& req;
  const std::vector<ProbedClip>& probed;
  const std::vector<std::int64_t>& frames;
  const FilmFormat& format;
  const fs::path& work;
  const StageWork& stages;
  SegmentProgress& progress;
};

// One segment of clip i, or its failure text.
Status render_segment(const SegmentJob& job, std::size_t i) {
  const std::uint32_t w = job.format.w, h = job.format.h;
  const double f = job.format.fps;
  ExportClip clip = job.req.clips[i];
  const ProbedClip& p = job.probed[i];
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  if (p.info) size = std::make_pair(p.info->width, p.info->height);
  if (p.still) {
    // Every still is decoded upright by our own readers (HEIF, EXIF orientation) into the work
    // folder, and ffmpeg loops that picture.
    const fs::path picture = job.work / ("still_" + std::to_string(i) + ".png");
    const uint32_t most = std::clamp<uint32_t>(2 * std::max(w, h), 1080, 4320);
    if (!media::render_still(media::default_media_tools(), media::real_path(clip.path), picture, most)) {
      return fail("处理切片失败 " + clip.path + "：the photo cannot be decoded");
    }
    const auto upright = media::probe_photo(media::default_media_tools(), picture);
    size.reset();
    if (upright) size = std::make_pair(upright->width, upright->height);
    clip.path = picture.string();
  }
  auto filter = clip_video_filter(w, h, f, size, clip.reframe);
  if (!filter) return fail("处理切片失败 " + job.req.clips[i].path + "：" + filter.error());
  SegmentPlan plan;
  plan.still = p.still;
  plan.keep_audio = !p.still && job.req.keep_source_audio && media::has_audio_stream(media::real_path(clip.path));
  plan.filter = std::move(*filter);
  plan.duration = static_cast<double>(job.frames[i]) / f;
  plan.fps = f;
  const fs::path seg = job.work / segment_name(i);
  const double frames_i = static_cast<double>(job.frames[i]);
  auto on_time = [&, i, frames_i](double seconds) {
    job.progress.advance(i, job.stages.segment[i] * std::min(1.0, seconds * f / frames_i));
    job.progress.send_queued();
  };
  auto run = run_ffmpeg_reporting(segment_args(clip, plan, seg), job.work / (segment_name(i) + ".progress"), on_time);
  if (!run) return fail("ffmpeg 启动失败：" + run.error());
  if (run->exit_code != 0 || !readable_media(seg)) {
    return fail("处理切片失败 " + job.req.clips[i].path + "：" + stderr_tail(run->err));
  }
  return {};
}

// Segments are independent: several render at once. Clips are taken in order, each announced
// as it starts (queued in that order while `mu` is held, sent after it is let go); after the
// first failure no further clip starts, and the failure of the earliest failed clip is the
// answer.
Status render_segments(const SegmentJob& job, std::size_t at_once) {
  const std::uint64_t total = job.req.clips.size();
  std::mutex mu;
  std::size_t next = 0;
  std::optional<std::pair<std::size_t, std::string>> failed;
  auto worker = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        std::lock_guard lock(mu);
        if (failed || next >= job.req.clips.size()) return;
        i = next++;
        job.progress.started(i);
      }
      job.progress.send_queued();
      Status st = render_segment(job, i);
      if (st) {
        job.progress.advance(i, job.stages.segment[i]);
        job.progress.send_queued();
        continue;
      }
      util::applog::logger(kLogTarget)->warn("export: clip {} of {} failed: {}", i + 1, total, st.error());
      std::lock_guard lock(mu);
      if (!failed || i < failed->first) failed.emplace(i, st.error());
    }
  };
  run_workers(job.req.clips.size(), at_once, worker);
  if (failed) return fail(std::move(failed->second));
  return {};
}

// Joins the work folder's `count` segments in order into `film`, a stream copy.
Status join_segments(const fs::path& work, std::size_t count, double fps, const fs::path& film) {
  std::vector<fs::path> segments;
  for (std::size_t i = 0; i < count; ++i) segments.push_back(work / segment_name(i));
  const fs::path list = work / "concat.txt";
  std::string list_text;
  for (const auto& s : segments) list_text += concat_list_line(s);
  TOLVANE_TRY(util::write_file(list, list_text));
  auto join = run_ffmpeg(join_args(list, film, fps));
  std::error_code ec;
  fs::remove(list, ec);
  if (!join) return fail(join.error());
  if (join->exit_code != 0 || !readable_media(film)) return fail("拼接失败：" + stderr_tail(join->err));
  return {};
}

// The subtitles to burn in, written to the work folder; none unless the request burns some.
Result<std::optional<fs::path>> burned_subtitles(const ExportRequest& req, const FilmFormat& format,
                                                 const fs::path& work) {
  if (!req.burn_subtitles || req.subtitles.empty()) return std::optional<fs::path>{};
  const fs::path p = work / "subs.ass";
  TOLVANE_TRY(write_ass_subtitles(req.subtitles, req.subtitle_style, format.w, format.h, p));
  return std::optional<fs::path>{p};
}

// The final mix of `film` with the request's sound (and burned subtitles) into `output`. A burn
// that fails fails the film: subtitles are never dropped silently. ffmpeg's reports move the
// fraction through the mix; each step of a hundredth is sent once.
Status mix_film(const ExportRequest& req, const fs::path& film, const fs::path& output,
                const std::optional<fs::path>& ass, const StageWork& stages, double fps) {
  const std::uint64_t total = req.clips.size();
  const double before_mix = stages.before_mix();
  const double film_seconds = stages.film_frames / fps;
  double reported = before_mix;
  auto on_time = [&](double seconds) {
    const double share = film_seconds > 0 ? std::clamp(seconds / film_seconds, 0.0, 1.0) : 0.0;
    const double now = before_mix + stages.mix / stages.all * share;
    if (now - reported < 0.01) return;
    reported = now;
    send_progress(total, total, "compose", now);
  };
  return build_audio_graph(film, output, req.audio, ass, req.narration, req.duck, on_time);
}

// The SRT file goes beside the film once the film is in place; a failure to write it does not
// undo the film.
void write_subtitle_sidecar(const std::vector<Subtitle>& subtitles, const fs::path& out) {
  if (subtitles.empty()) return;
  if (auto st = write_srt_sidecar(subtitles, srt_path_for(out)); !st)
    util::applog::logger(kLogTarget)
        ->warn("export: the subtitles beside {} cannot be written: {}", out.string(), st.error());
}

}  // namespace

Result<std::string> compose_timeline(const platform::AppDirs& dirs, ExportRequest req) {
  TOLVANE_TRY_ASSIGN(const fs::path out, checked_output(req));
  const std::vector<ProbedClip> probed = probe_clips(req.clips);
  TOLVANE_TRY(fit_ranges_to_sources(req.clips, probed));
  const auto [w, h] = frame_size_for_aspect(req.aspect, clamp_resolution(req.resolution));
  const FilmFormat format{w, h, film_frame_rate(probed)};

  TOLVANE_TRY(check_output_folder(out));
  TOLVANE_TRY_ASSIGN(const fs::path exports, exports_folder(dirs));
  const std::uint64_t n = g_export_counter.fetch_add(1) + 1;
  const std::string stamp = std::to_string(::getpid()) + "-" + std::to_string(n);
  platform::RunJournal journal;
  PartialFilm partial;
  TOLVANE_TRY(claim_partial_film(exports, stamp, out, journal, partial));
  const fs::path work = exports / stamp;
  TOLVANE_TRY(make_empty_folder(work));
  WorkFolderGuard guard{work};

  const std::vector<std::int64_t> frames = segment_frames(req.clips, format.fps);
  const std::size_t at_once = segments_at_once(probed, format);
  const StageWork stages = stage_work(probed, frames, format, req.burn_subtitles && !req.subtitles.empty());
  const std::uint64_t total = req.clips.size();
  SegmentProgress progress(stages, total);
  TOLVANE_TRY(render_segments({req, probed, frames, format, work, stages, progress}, at_once));

  // The segments' reports add up to their work but for rounding: the share never goes back.
  send_progress(total, total, "concat", std::max(progress.last_sent(), stages.segments / stages.all));
  const fs::path film = work / "film.mp4";
  TOLVANE_TRY(join_segments(work, req.clips.size(), format.fps, film));

  send_progress(total, total, "compose", stages.before_mix());
  TOLVANE_TRY_ASSIGN(const auto ass, burned_subtitles(req, format, work));
  TOLVANE_TRY(mix_film(req, film, partial.path, ass, stages, format.fps));

  if (::rename(partial.path.c_str(), out.c_str()) != 0) return fail(util::errno_text(errno));
  partial.kept = true;
  write_subtitle_sidecar(req.subtitles, out);
  std::error_code ec;
  fs::remove_all(work, ec);
  send_progress(total, total, "done", 1.0);
  return std::move(req.out);
}

void clean_up_ended_exports(const platform::AppDirs& dirs) {
  auto local = dirs.local_data();
  if (!local) return;
  // Only a file named as that export's temporary film is removed, whatever the journal holds.
  platform::sweep_ended_runs(*local / "export", [](const fs::path& partial, std::string_view stamp) {
    const std::string want = "." + std::string(stamp) + kPartialSuffix;
    const std::string name = partial.filename().string();
    std::error_code ec;
    if (partial.is_absolute() && name.ends_with(want) && name.size() > want.size() &&
        fs::is_regular_file(fs::symlink_status(partial, ec))) {
      fs::remove(partial, ec);
    }
  });
}

Result<std::string> export_timeline(const platform::AppDirs& dirs, const json& req) {
  auto r = read_ExportRequest(req);
  if (!r) return fail("invalid args `req` for command `export_timeline`: " + r.error());
  return compose_timeline(dirs, std::move(*r));
}

}  // namespace tolvane::exporter
