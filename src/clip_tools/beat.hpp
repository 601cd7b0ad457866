// Tempo, beats and downbeats of a media file's sound, for cutting to music: the tracker
// (decode to mono 22,050 Hz floats with ffmpeg, spectral-flux onsets over a 2,048-point STFT
// with hop 512, autocorrelation tempo under a log-normal preference around 120 BPM, beats by
// dynamic programming, every fourth beat a downbeat) and the command `detect_beats` with its
// per-file cache in the local data folder's "beats".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/media.hpp"
#include "platform/dirs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::clip_tools::beat {

namespace fs = std::filesystem;

struct BeatGrid {
  double bpm = 0;                     // one decimal; 0.0 when the sound is too short
  std::vector<double> beat_times;     // seconds, ascending, to the millisecond
  std::vector<double> downbeat_times; // a subsequence of beat_times
};

inline constexpr int kSampleRate = 22050;
inline constexpr std::size_t kFrameLength = 2048;
inline constexpr std::size_t kHop = 512;

// {"bpm","beat_times","downbeat_times"} in that order.
util::ordered_json to_json(const BeatGrid& grid);
// The compact JSON text of a grid (the cache entry and the command's answer).
std::string to_text(const BeatGrid& grid);
// A stored entry: an object with the three keys once each, of the right types, other keys
// skipped, white space around it allowed. Nothing for anything else.
std::optional<BeatGrid> read_grid(std::string_view text);

// The analysis, fed with decoded samples in pieces of any size. It keeps only the samples of
// the frame being formed and one onset value per hop, so hours of sound fit in little memory.
class Tracker {
 public:
  Tracker();
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
  void push(std::span<const float> samples);
  // The grid of everything pushed so far.
  BeatGrid finish() const;
  std::uint64_t sample_count() const { return samples_seen_; }
  const std::vector<float>& onsets() const { return onsets_; }

 private:
  void frame_at(std::size_t offset);
  std::vector<float> pending_;       // samples from the start of the next frame on
  std::uint64_t samples_seen_ = 0;
  std::vector<float> onsets_;        // one spectral-flux value per frame
  std::vector<double> prev_log_;     // log-magnitudes of the previous frame
  struct Fft;
  Fft* fft_;
};

// The grid of a whole decoded sound at once.
BeatGrid analyse(std::span<const float> samples);
// The grid from an onset envelope (one value per frame), the part after the spectra.
BeatGrid grid_from_onsets(const std::vector<float>& onsets);

// Decodes the sound of `path` with ffmpeg and analyses it while it streams in. `decode_seconds`,
// when given, receives the wall time spent waiting for the decoder.
Result<BeatGrid> track_beats(const media::MediaTools& tools, const fs::path& path, double* decode_seconds = nullptr);

// Cache entry name: SipHash-1-3 (keys 0) of the path text, one 0xFF byte, then the file's
// modification time (whole seconds since 1970, only when not before 1970) and its size, each
// as 8 little-endian bytes; the path and 0xFF alone when the attributes cannot be read.
std::uint64_t cache_key(std::string_view path_text, const fs::path& file);
// "beats"/<16 hex digits>.json in the local data folder; nothing when the folder is unusable.
std::optional<fs::path> cache_file(const platform::AppDirs& dirs, std::string_view path_text, const fs::path& file);

// The command: refuses a path where nothing exists ("音频文件不存在"), answers a usable cache
// entry as stored, else tracks and stores the result (failures are not stored).
Result<BeatGrid> detect_beats(const platform::AppDirs& dirs, const media::MediaTools& tools, std::string_view path);

}  // namespace tolvane::clip_tools::beat
