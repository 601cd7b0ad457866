/*
 * Finds the tempo and beats of a sound and remembers the answer per file. The command resolves the
 * path, tries the cache, and otherwise reads ffmpeg's output in pieces into a Tracker, which
 * reduces each hop to one onset value. Only when the stream has ended is the onset list turned
 * into a grid, by choosing a tempo, linking frames into a chain of beats and picking every fourth
 * as a downbeat. Trackers share no data except the mutex around FFTW planning.
 */
#include "clip_tools/beat.hpp"

#include <fftw3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numbers>

#include "platform/process.hpp"
#include "util/files.hpp"
#include "util/siphash.hpp"

namespace tolvane::clip_tools::beat {
namespace {

constexpr std::size_t kBins = kFrameLength / 2 + 1;  // bins 0 .. 1,024
// Eight frames need 2,048 + 7 * 512 = 5,632 samples, about a quarter of a second; anything shorter
// gives an empty grid.
constexpr std::size_t kMinFrames = 8;
constexpr std::size_t kMinLag = 12;
// Lags are in frames and bound the tempo: 12 frames are about 215.3 BPM and 52 about 49.7 BPM.
constexpr std::size_t kMaxLag = 52;
constexpr double kFramesPerMinute = 22050.0 * 60.0 / 512.0;  // 2583.984375
constexpr double kTempoCentre = 120.0;
// Measured in natural-log units, so half and double the centre are treated alike: 60 and 240 BPM
// both keep a weight of about 0.74.
constexpr double kTempoWidth = 0.9;
// Weighs the squared log of gap over period. A gap of half or twice the period costs about 48, one
// 10% too long about 0.9.
constexpr double kSpacingPenalty = 100.0;
constexpr double kLowest = -1.7976931348623157e308;

// FFTW's planner is not thread-safe; executing a plan on new arrays is.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

// A double as a signed 64-bit integer: truncated, saturated, 0 for NaN.
std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

double frame_time(std::size_t t) {
  // The time is that of the frame's first sample. Frame 43 starts at sample 22,016, which is
  // 0.99846 s and becomes 0.998.
  const double x = static_cast<double>(static_cast<std::uint64_t>(t) * kHop) / 22050.0 * 1000.0;
  return std::round(x) / 1000.0;  // halves away from zero
}

void append_u64(std::string& bytes, std::uint64_t v) {
  // Shifting the bytes out low end first gives the same key on any host byte order.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// --- JSON ------------------------------------------------------------------------------------

util::ordered_json to_json(const BeatGrid& grid) {
  util::ordered_json j = util::ordered_json::object();
  j["bpm"] = grid.bpm;
  j["beat_times"] = grid.beat_times;
  j["downbeat_times"] = grid.downbeat_times;
  return j;
}

std::string to_text(const BeatGrid& grid) { return util::dump_compact(to_json(grid)); }

std::optional<BeatGrid> read_grid(std::string_view text) {
  static const util::JsonShape shape{{"bpm", "beat_times", "downbeat_times"}, {}, nullptr};
  auto v = util::parse_json_shaped(text, shape);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = *v;
  // All three keys must be present before the const object is indexed below.
  if (!o.contains("bpm") || !o.contains("beat_times") || !o.contains("downbeat_times")) return std::nullopt;
  if (!o["bpm"].is_number()) return std::nullopt;
  BeatGrid g;
  g.bpm = o["bpm"].get<double>();
  for (const char* key : {"beat_times", "downbeat_times"}) {
    const auto& list = o[key];
    if (!list.is_array()) return std::nullopt;
    auto& dst = std::string_view(key) == "beat_times" ? g.beat_times : g.downbeat_times;
    for (const auto& e : list) {
      if (!e.is_number()) return std::nullopt;
      dst.push_back(e.get<double>());
    }
  }
  return g;
}

// --- Tracker ---------------------------------------------------------------------------------

struct Tracker::Fft {
  double* in = nullptr;
  fftw_complex* out = nullptr;
  fftw_plan plan = nullptr;
  std::vector<double> window;
};

// The previous spectrum starts at zero, the log value of silence, so the first frame's flux is the
// sum of all its log-magnitudes. The window is a periodic Hann, dividing by the length itself: 0
// at sample 0 and 1 at sample 1,024.
Tracker::Tracker() : prev_log_(kBins, 0.0), fft_(new Fft) {
  fft_->window.resize(kFrameLength);
  for (std::size_t i = 0; i < kFrameLength; ++i)
    fft_->window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kFrameLength);
  std::lock_guard lock(planner_mutex());
  fft_->in = fftw_alloc_real(kFrameLength);
  fft_->out = fftw_alloc_complex(kBins);
  fft_->plan = fftw_plan_dft_r2c_1d(static_cast<int>(kFrameLength), fft_->in, fft_->out, FFTW_ESTIMATE);
}

Tracker::~Tracker() {
  // Destroying a plan touches the planner's shared state too, so it needs the same lock as
  // creating one.
  std::lock_guard lock(planner_mutex());
  fftw_destroy_plan(fft_->plan);
  fftw_free(fft_->in);
  fftw_free(fft_->out);
  delete fft_;
}

// Needs kFrameLength samples from `offset` on, which the loop in push() ensures. Frames must come
// in time order, since each is compared with the one before it.
void Tracker::frame_at(std::size_t offset) {
  const float* x = pending_.data() + offset;
  for (std::size_t i = 0; i < kFrameLength; ++i) fft_->in[i] = static_cast<double>(x[i]) * fft_->window[i];
  fftw_execute(fft_->plan);
  double flux = 0;
  for (std::size_t k = 0; k < kBins; ++k) {
    const double re = fft_->out[k][0];
    const double im = fft_->out[k][1];
    const double l = std::log(std::sqrt(re * re + im * im) + 1.0);
    const double d = l - prev_log_[k];
    // Only rising bins count, so a note that starts adds to the flux and one that fades does not.
    // A bin going from magnitude 0 to 1 adds ln 2, about 0.69.
    if (d > 0) flux += d;
    prev_log_[k] = l;
  }
  onsets_.push_back(static_cast<float>(flux));
}

void Tracker::push(std::span<const float> samples) {
  samples_seen_ += samples.size();
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::size_t offset = 0;
  // Frames overlap, so the offset moves by a hop and not a frame. A first push of 5,000 samples
  // yields 6 frames and keeps 1,928 samples for the next call. The subtraction cannot wrap,
  // because a hop is shorter than a frame.
  while (pending_.size() - offset >= kFrameLength) {
    frame_at(offset);
    offset += kHop;
  }
  // Erasing once after the loop moves the remaining samples a single time instead of once per hop.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
}

BeatGrid Tracker::finish() const {
  // Samples still pending do not form a frame and are left out. Nothing is changed here, so more
  // samples may be pushed afterwards.
  if (samples_seen_ < kFrameLength) return {};
  return grid_from_onsets(onsets_);
}

BeatGrid analyse(std::span<const float> samples) {
  Tracker t;
  t.push(samples);
  return t.finish();
}

BeatGrid grid_from_onsets(const std::vector<float>& onsets) {
  BeatGrid grid;
  const std::size_t frames = onsets.size();
  if (frames < kMinFrames) return grid;

  double sum = 0;
  for (float v : onsets) sum += v;
  const double mean = sum / static_cast<double>(frames);
  double sq = 0;
  for (float v : onsets) sq += (v - mean) * (v - mean);
  double sigma = std::sqrt(sq / static_cast<double>(frames));
  // The negated test also catches NaN. Equal onsets have no spread, and the floor keeps the
  // division below from being by zero.
  if (!(sigma > 1e-9)) sigma = 1e-9;

  double tempo = kTempoCentre;
  // With 12 frames or fewer no lag can be tested, and the tempo stays at 120.
  if (frames > kMinLag) {
    double best = kLowest;
    const std::size_t max_lag = std::min(frames - 1, kMaxLag);
    for (std::size_t lag = kMinLag; lag <= max_lag; ++lag) {
      double a = 0;
      // Autocorrelation: large when onsets `lag` frames apart rise above and fall below the mean
      // together. The score then scales it by closeness to 120 BPM. Lag 22, for instance, stands
      // for about 117.45 BPM.
      for (std::size_t t = lag; t < frames; ++t) a += (onsets[t] - mean) * (onsets[t - lag] - mean);
      const double bpm = kFramesPerMinute / static_cast<double>(lag);
      const double r = std::log(bpm / kTempoCentre) / kTempoWidth;
      const double score = std::exp(-0.5 * r * r) * a;
      if (score > best) {
        best = score;
        tempo = bpm;
      }
    }
  }
  // Only the reported figure is rounded; the beat search below takes its period from the unrounded
  // tempo.
  grid.bpm = std::round(tempo * 10.0) / 10.0;

  std::vector<float> env(frames);
  // Dividing by the spread puts loud and quiet recordings on one scale, so the fixed spacing
  // penalty weighs the same against both.
  for (std::size_t t = 0; t < frames; ++t) env[t] = static_cast<float>(onsets[t] / sigma);
  const double period = kFramesPerMinute / tempo;
  if (env.empty() || period < 1) return grid;

  // score[t] is the best total of a beat chain ending at frame t, and back[t] the beat before it,
  // with -1 where a chain starts.
  std::vector<double> score(frames, 0.0);
  std::vector<std::int64_t> back(frames, -1);
  for (std::size_t t = 0; t < frames; ++t) {
    const double td = static_cast<double>(t);
    // The previous beat lies between half a period and two periods back. With a period of 22,
    // frame 50 looks at frames 6 to 39, and frame 10 has no candidate, so it starts a chain.
    std::int64_t lo = saturating_i64(std::floor(td - 2.0 * period));
    const std::int64_t hi = saturating_i64(std::floor(td - 0.5 * period));
    if (lo < 0) lo = 0;
    if (lo > hi) {
      score[t] = env[t];
      continue;
    }
    double best = kLowest;
    std::int64_t best_j = -1;
    for (std::int64_t j = lo; j <= hi; ++j) {
      // The gap is always positive because `hi` stays below t, so the logarithm is defined. It is
      // 0 for a gap of exactly one period.
      const double step = std::log((td - static_cast<double>(j)) / period);
      const double v = score[static_cast<std::size_t>(j)] - kSpacingPenalty * step * step;
      if (v > best) {
        best = v;
        best_j = j;
      }
    }
    score[t] = best + env[t];
    back[t] = best_j;
  }

  std::vector<bool> peak(frames, false);
  double peak_sum = 0;
  std::size_t peaks = 0;
  for (std::size_t t = 0; t < frames; ++t) {
    const double before = t == 0 ? kLowest : score[t - 1];
    const double after = t + 1 == frames ? kLowest : score[t + 1];
    // Strict on the left and loose on the right, so a flat top such as 1, 3, 3, 2 counts once, at
    // its first frame. The missing neighbours at both ends count as lowest, so the first and last
    // frames can be peaks.
    if (score[t] > before && score[t] >= after) {
      peak[t] = true;
      peak_sum += score[t];
      ++peaks;
    }
  }
  if (peaks == 0) return grid;
  // Half the mean peak score: peaks of 10, 20 and 30 give 10. The scan from the end takes the
  // latest peak that reaches it as the final beat, passing over weaker ones after it.
  const double threshold = peak_sum * 0.5 / static_cast<double>(peaks);
  std::int64_t last = -1;
  for (std::size_t t = frames; t-- > 0;) {
    if (peak[t] && score[t] >= threshold) {
      last = static_cast<std::int64_t>(t);
      break;
    }
  }
  if (last < 0) return grid;

  std::vector<std::size_t> beats;
  // Each link points to an earlier frame and a chain's start holds -1, so the walk ends. It
  // collects the beats last to first, hence the reversal.
  for (std::int64_t t = last; t >= 0; t = back[static_cast<std::size_t>(t)]) beats.push_back(static_cast<std::size_t>(t));
  std::reverse(beats.begin(), beats.end());

  std::size_t phase = 0;
  if (beats.size() >= 4) {
    double best = kLowest;
    for (std::size_t p = 0; p < 4; ++p) {
      double s = 0;
      // Sums the onset strength of every fourth beat for each possible start; with ten beats,
      // phase 1 adds beats 1, 5 and 9. On a tie the earlier phase wins.
      for (std::size_t k = p; k < beats.size(); k += 4) s += env[beats[k]];
      if (s > best) {
        best = s;
        phase = p;
      }
    }
  }
  for (std::size_t k = 0; k < beats.size(); ++k) {
    grid.beat_times.push_back(frame_time(beats[k]));
    // With fewer than four beats there is no bar to choose from, so each beat is also a downbeat.
    if (beats.size() < 4 || k % 4 == phase) grid.downbeat_times.push_back(frame_time(beats[k]));
  }
  return grid;
}

// --- Decoding --------------------------------------------------------------------------------

Result<BeatGrid> track_beats(const media::MediaTools& tools, const fs::path& path, double* decode_seconds) {
  platform::Child::Spec spec;
  // The rate and sample format here must agree with kSampleRate, the constants derived from 22,050
  // and the four-byte reads below. The protocol option stands before -i and so limits what the
  // input may open to local files.
  spec.options.argv = {tools.ffmpeg, "-v", "error", "-nostdin", "-protocol_whitelist", "file", "-i",
                       media::ffmpeg_input(path), "-ac", "1", "-ar", "22050", "-f", "f32le", "pipe:1"};
  // As long as the sound: stopped only when it stands still.
  spec.options.stall_limit = tools.stall_limit;
  spec.stdout_mode = platform::Stdio::Pipe;
  spec.stderr_mode = platform::Stdio::Null;
  auto child = platform::Child::spawn(spec);
  if (!child) return fail("ffmpeg 启动失败（确认已安装 ffmpeg）：" + child.error());
  (*child)->close_stdin();

  Tracker tracker;
  std::vector<char> buf(1 << 16);
  std::vector<float> samples;
  std::size_t carry = 0;  // bytes of an incomplete float at the front of buf
  std::uint64_t bytes = 0;
  double waited = 0;
  for (;;) {
    const auto t0 = std::chrono::steady_clock::now();
    // A read can end inside a float. If 10 bytes arrive, two floats are used and 2 bytes move to
    // the front, where the next read continues them. The carry is at most 3, so the buffer always
    // has room.
    const std::size_t n = (*child)->read_some(buf.data() + carry, buf.size() - carry);
    waited += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (n == 0) break;
    bytes += n;
    const std::size_t have = carry + n;
    const std::size_t whole = have / 4;
    samples.resize(whole);
    std::memcpy(samples.data(), buf.data(), whole * 4);  // little-endian host
    tracker.push(samples);
    carry = have - whole * 4;
    std::memmove(buf.data(), buf.data() + whole * 4, carry);
  }
  const auto t0 = std::chrono::steady_clock::now();
  const int code = (*child)->wait();
  waited += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (decode_seconds) *decode_seconds = waited;
  // No verdict on the file: it may read well once its drive answers again.
  if ((*child)->timed_out())
    return fail("解码音频失败：" + platform::timed_out_text(spec.options, media::lossy_utf8(path.native())));
  if (code != 0) {
    // A readable video without a sound track says so; anything else is a decoding failure.
    if (media::probe_video(tools, path) && !media::has_audio_stream(tools, path)) return fail("文件中没有音轨");
    return fail("解码音频失败（格式不支持？）");
  }
  // The decoder succeeded but gave not even one whole float. A sound that is merely too short is
  // no error and returns an empty grid.
  if (bytes < 4) return fail("音频为空");
  return tracker.finish();
}

// --- Cache and command -----------------------------------------------------------------------

std::uint64_t cache_key(std::string_view path_text, const fs::path& file) {
  std::string bytes(path_text);
  // The byte 0xFF never occurs in UTF-8, so it marks clearly where the path ends and the
  // attributes begin.
  bytes.push_back(static_cast<char>(0xFF));
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    if (st.st_mtim.tv_sec >= 0) append_u64(bytes, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    append_u64(bytes, static_cast<std::uint64_t>(st.st_size));
  }
  return util::siphash13(bytes);
}

std::optional<fs::path> cache_file(const platform::AppDirs& dirs, std::string_view path_text, const fs::path& file) {
  auto local = dirs.local_data();
  if (!local) return std::nullopt;
  const fs::path folder = *local / "beats";
  std::error_code ec;
  fs::create_directories(folder, ec);
  // An existing folder is not an error for create_directories, so the second test decides whether
  // the path can be used.
  if (ec || !fs::is_directory(folder, ec)) return std::nullopt;
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.json", static_cast<unsigned long long>(cache_key(path_text, file)));
  return folder / name;
}

Result<BeatGrid> detect_beats(const platform::AppDirs& dirs, const media::MediaTools& tools, std::string_view path) {
  const fs::path file = media::real_path(path);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail("音频文件不存在");
  // The key takes the path text as the caller wrote it and the attributes of the resolved file, so
  // two spellings of one path have separate entries.
  const auto entry = cache_file(dirs, path, file);
  if (entry) {
    if (auto text = util::read_file(*entry)) {
      // An entry that does not parse falls through to tracking, and the new result is written to
      // the same name.
      if (auto stored = read_grid(*text)) return *stored;
    }
  }
  auto grid = track_beats(tools, file);
  if (!grid) return grid;
  if (entry) (void)util::write_file_atomic(*entry, to_text(*grid));  // a cache: tracked again
  return grid;
}

}  // namespace tolvane::clip_tools::beat
