// Export records and the shared geometry of a film: the clip, narration, music and subtitle
// records, the film and project requests with their JSON readers, the progress payload, the
// frame size of an aspect and the frame rate of a timeline.
//
// Readers take parsed JSON. An object is read by key (keys in ascending byte order, unknown
// keys skipped, the first failing value ends the reading), then the first missing required
// field in declaration order is reported; an array is read by position in declaration order;
// defaults apply only to absent keys, null only to optional fields. Failure texts:
//   missing field `out`
//   invalid type: string "3", expected f64
//   invalid value: integer `-1`, expected u32
//   invalid length 2, expected struct ExportClip with 4 elements
//   invalid length 5, expected fewer elements in array
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dirs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::exporter {

namespace fs = std::filesystem;

// One position of a crop window: `t` seconds from the clip's start, centre as fractions.
struct ReframeKey {
  double t = 0;
  double cx = 0;
  double cy = 0;
};

// A crop window that follows the subject; sizes are fractions of the source frame.
struct ClipReframe {
  std::vector<ReframeKey> keyframes;
  double crop_w = 0;  // key `cropW`
  double crop_h = 0;  // key `cropH`
};

// One cut of a source video or photo.
struct ExportClip {
  std::string path;
  double start = 0;
  double end = 0;
  std::optional<ClipReframe> reframe;
};

// One narration file placed on the film's timeline.
struct NarrationClip {
  std::string path;
  double start = 0;
  double dur = 0;
  double gain = 1.0;
  // Where a trimmed voice-over starts inside its file; with it, only `dur` seconds from there
  // are heard. Without it the whole file plays (a scene's narration).
  std::optional<double> in_point;
  // Whether the music is lowered while it plays: narration and voice-overs are, a second piece
  // of music is not.
  bool duck = true;
};

// The background music.
struct AudioTrack {
  std::string path;
  double gain = 1.0;
  double in_point = 0;  // key `inPoint`
  double offset = 0;
  std::optional<double> dur;
};

struct SubtitleStyle {
  double size = 0;
  std::string color;
  std::string position;
};

struct Subtitle {
  double start = 0;
  double end = 0;
  std::string text;
  std::optional<SubtitleStyle> style;
};

// The aspect used when a request names none.
inline std::string default_aspect() { return "16:9"; }

// A finished MP4 film.
struct ExportRequest {
  std::vector<ExportClip> clips;
  std::string out;
  std::string aspect = default_aspect();
  std::uint32_t resolution = 1080;
  std::optional<AudioTrack> audio;
  std::vector<Subtitle> subtitles;
  std::optional<SubtitleStyle> subtitle_style;  // key `subtitleStyle`
  bool burn_subtitles = false;                  // key `burnSubtitles`
  bool keep_source_audio = true;                // key `keepSourceAudio`
  std::vector<NarrationClip> narration;
  bool duck = false;
};

// An editing-program project file.
struct NleRequest {
  std::vector<ExportClip> clips;
  std::string out;
  std::string format;
  std::string aspect = default_aspect();
  std::uint32_t resolution = 1080;
  std::optional<double> fps;
  std::optional<std::string> title;
};

// The payload of "export-progress". `fraction` is the share of the whole work done, each stage
// weighed by its work (a segment by its frames and pixels, the join, the final mix).
struct ExportProgressEvt {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string stage;
  std::optional<double> fraction;
};

using util::json;

Result<ReframeKey> read_ReframeKey(const json& v);
Result<ClipReframe> read_ClipReframe(const json& v);
Result<ExportClip> read_ExportClip(const json& v);
Result<NarrationClip> read_NarrationClip(const json& v);
Result<AudioTrack> read_AudioTrack(const json& v);
Result<SubtitleStyle> read_SubtitleStyle(const json& v);
Result<Subtitle> read_Subtitle(const json& v);
Result<ExportRequest> read_ExportRequest(const json& v);
Result<NleRequest> read_NleRequest(const json& v);
Result<ExportProgressEvt> read_ExportProgressEvt(const json& v);

// Why a clip's stretch lies outside its source of `duration` seconds (the text names the clip),
// or nothing when it fits: it starts at 0 or later and before the end, and ends no more than
// 0.1 s after it. The film and the editing-program project refuse the same clips with it.
std::optional<std::string> clip_range_problem(const ExportClip& clip, double duration);

// {"done", "total", "stage"} in that order, then "fraction" when it is known.
util::ordered_json to_json(const ExportProgressEvt& evt);

// Rounds half away from zero; saturates at the 64-bit range; not-a-number gives 0.
std::int64_t round_i64(double v);

// Frame size (W, H) of an aspect text ("9:16", "1:1", anything else 16:9) and a short side.
std::pair<std::uint32_t, std::uint32_t> frame_size_for_aspect(std::string_view aspect, std::uint32_t resolution);
// The resolution limited to 240..4320.
std::uint32_t clamp_resolution(std::uint32_t resolution);

// The timeline's frame rate: the probed rate of the first video clip (stills never count) that
// has a duration and a finite rate from 1 to 240, to three decimals; else 30.
double timeline_fps(const std::vector<ExportClip>& clips);

// SRT time text hh:mm:ss,mmm; negative times as 0, rounded to whole milliseconds first.
std::string srt_timestamp(double seconds);
// The SRT text of `cues`: numbered from 1, each cue's text trimmed of white space.
std::string srt_text(const std::vector<Subtitle>& cues);
// Writes `srt_text` to `path`; the failure text is the system's error text.
Status write_srt_sidecar(const std::vector<Subtitle>& cues, const fs::path& path);
// The subtitle file beside a film: its extension replaced by (or given) "srt".
fs::path srt_path_for(const fs::path& out);
// One line of an ffmpeg concat list: file '<path>' with every "'" written '\''.
std::string concat_list_line(const fs::path& segment);

// How one clip becomes a segment of the common frame: a still image loops, a video is read from
// its start; the clip's own sound is mixed over a silent track or only the silent track is
// used.
struct SegmentPlan {
  bool still = false;
  bool keep_audio = false;
  std::string filter;   // the clip's video filter chain
  double duration = 0;  // seconds; the composer gives a whole number of frames
  double fps = 30;
};

// The whole frames of each clip of `lengths` (seconds, in timeline order) at `fps`, taken from the
// cumulative timeline: clip k gets round(T(k+1)·fps) − round(T(k)·fps) frames, where T(k) is the
// sum of the lengths before it, so every cut and the end stay within half a frame of the exact
// timeline. A clip never gets fewer than one frame (the rest of the timeline then moves by it).
std::vector<std::int64_t> timeline_frames(const std::vector<double>& lengths, double fps);

// The memory one segment render is expected to take on a machine of `cores` processors: ffmpeg
// itself, the decoder's frames of a `source`-sized picture (a few per decoding thread; a still
// image is decoded once) and the encoder's frames of the W × H output (lookahead and frame
// threads). Measured peaks of 4K and 1080p segments lie below it.
std::uint64_t segment_memory_estimate(std::uint32_t w, std::uint32_t h,
                                      std::optional<std::pair<std::uint32_t, std::uint32_t>> source, bool still,
                                      unsigned cores);
// How many segments render at once: half the cores, but no more than fit in three quarters of
// `available` bytes at `per_segment` bytes each, and at least one. An unknown amount of available
// memory (0) leaves only the bound by cores.
std::size_t parallel_segments(std::uint64_t per_segment, std::uint64_t available, unsigned cores);

// "seg_" + index with at least three digits + ".mp4".
std::string segment_name(std::size_t index);
// The segments' time base: round(fps × 1000), at least 1000.
std::int64_t segment_time_base(double fps);
// The samples of a segment's sound at 48 kHz: as long as its picture of whole frames.
std::int64_t segment_audio_samples(const SegmentPlan& plan);
// ffmpeg's arguments (without the program) that render `clip` to `segment`; every file is
// given as "file:" + path behind the file-only protocol list.
std::vector<std::string> segment_args(const ExportClip& clip, const SegmentPlan& plan, const fs::path& segment);
// The join of the segments listed in `list` into `film` by stream copy.
std::vector<std::string> join_args(const fs::path& list, const fs::path& film, double fps);

// Whether two paths name one file (the same inode, or the same absolute path when either is
// missing).
bool same_file(const fs::path& a, const fs::path& b);

// Fails with "The output folder does not exist: <folder>" unless the folder of `out` is there.
Status check_output_folder(const fs::path& out);

// Writes `text` under a temporary name beside `out` and renames it over `out`, so an earlier
// file stays whole until the new one is complete. The folder must exist. The failure text is
// the system's error text.
Status write_output_file(const fs::path& out, std::string_view text);

// ---- The final mix ----

// The filter text of ffmpeg's "ass" filter for a subtitle file, escaped for the filter's option
// and for the filter graph, so any path (quotes, colons, commas, backslashes) reaches it whole.
std::string subtitle_filter(const fs::path& ass);

// The audio filter graph of the final mix (none without music and narration): music with its
// gain, delay and (with `duck`) quarter-level steps while narration plays; narration pieces with
// their gains and delays; everything mixed with the film's own sound without level changes and
// held under 0.95 by a limiter. Output label "[a]".
std::optional<std::string> final_audio_graph(const std::optional<AudioTrack>& music,
                                             const std::vector<NarrationClip>& narration, bool duck);

// ffmpeg's arguments (without the program) of the final mix: the joined film `video` with music,
// narration and (optionally) burned-in subtitles, loudness-normalised to -14 LUFS, every input at
// 48 kHz, written to `output` with the index at the front.
std::vector<std::string> final_mix_args(const fs::path& video, const fs::path& output,
                                        const std::optional<AudioTrack>& music,
                                        const std::optional<fs::path>& subtitles,
                                        const std::vector<NarrationClip>& narration, bool duck);

// Runs the final mix. Failures: "ffmpeg 启动失败：…", "合成失败：" + the error output's tail. With
// `on_time`, ffmpeg's own progress reports (written beside `video`) give the seconds of the
// film mixed so far, a few times a second.
Status build_audio_graph(const fs::path& video, const fs::path& output, const std::optional<AudioTrack>& music,
                         const std::optional<fs::path>& subtitles, const std::vector<NarrationClip>& narration,
                         bool duck, const std::function<void(double)>& on_time = {});

// The seconds of output in an ffmpeg progress report: its last "out_time_us" value; none before
// the first.
std::optional<double> progress_out_time(std::string_view report);

// ---- The composer ----

// Renders `req` into the MP4 film at `req.out` and answers `req.out` unchanged. Blocks while the
// helper programs run. Each clip becomes a segment of the common frame in a private work folder
// under `export` of the local data folder (removed again on every way out), the segments are
// joined by stream copy, the SRT file is written beside the film, and the final mix writes the
// film under a temporary name in the output folder that is renamed to `out` only when whole: a
// failure never leaves a partial film nor touches an earlier one. Sends "export-progress"
// (stages "trim" per clip and again while the segments render, as their ffmpeg reports show,
// "concat", "compose", "done"). Fails with "时间线为空" for no clips, a clear text for an
// unusable output path or clip range, "处理切片失败 <path>：…" for a segment, "拼接失败：…" for
// the join, or the final mix's text.
// Threads: call it on a thread that may block (it waits for ffmpeg); several compositions may
// run at once. Its event listeners run on the calling thread or on one of the composition's
// segment threads, one event at a time and in order, never under a lock of the composer.
Result<std::string> compose_timeline(const platform::AppDirs& dirs, ExportRequest req);

// Removes what compositions of runs that ended left behind (killed before they could clean up):
// their work folders in the local data folder and the temporary films their journals name in
// the output folders. Those of runs that go on stay: a run is its process together with the
// process's start time and boot, so a process id given out again does not keep them. Called at
// start-up.
void clean_up_ended_exports(const platform::AppDirs& dirs);

// The command `export_timeline`: reads `req` (object or array form) as an export request and
// composes it. A request that does not read fails with
// "invalid args `req` for command `export_timeline`: <reason>".
Result<std::string> export_timeline(const platform::AppDirs& dirs, const json& req);

}  // namespace tolvane::exporter
