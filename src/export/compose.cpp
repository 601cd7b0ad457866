/*
 * Turns JSON requests into typed records, and typed records into the frame counts, file texts and
 * ffmpeg arguments of a film. Each reader gives read_record a table of fields whose closures write
 * straight into the record being built; nested records are read by handing one reader to list or
 * optional. On the film side, timeline_frames shares out whole frames, segment_args renders a clip
 * with picture and sound of equal length, and join_args copies the segments together on the same
 * time base, so both need the same fps. The ffmpeg arguments are built here, not run.
 */
#include "export/compose.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>

#include "export/filters.hpp"
#include "export/subtitles.hpp"
#include "media/media.hpp"
#include "util/files.hpp"

namespace tolvane::exporter {
namespace {

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + util::describe_json_value(v) + ", expected " + std::string(expected);
}

// One field of a record: its key, whether it must be present, and how its value is read into
// the record (the record already holds the field's default).
struct Field {
  const char* key;
  bool required;
  // Holds a reference to a member of the record being filled, so a Field must not outlive that
  // record.
  std::function<Status(const json&)> read;
};

// Values read before a failure stay in the record, so a caller must discard it on error, as the
// readers below do. The two forms can report different failures: with a bad start and a bad end,
// an object reports end, which sorts first, and an array reports start.
Status read_record(const json& v, std::string_view expectation, const std::vector<Field>& fields) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    // `json` keeps its keys in ascending byte order: the first failing key in that order wins.
    for (const auto& [key, value] : v.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (key != fields[i].key) continue;
        TOLVANE_TRY(fields[i].read(value));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return fail(std::string("missing field `") + fields[i].key + "`");
    }
    return {};
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= n) {
        if (fields[i].required) {
          return fail("invalid length " + std::to_string(n) + ", expected " + std::string(expectation) + " with " +
                      std::to_string(fields.size()) + " elements");
        }
        // The array ended before an optional field, so this and all later fields keep their
        // defaults. Stopping here relies on required fields standing before optional ones in the
        // table, which holds for every table below; a new required field must go before the
        // optional ones.
        break;
      }
      TOLVANE_TRY(fields[i].read(v[i]));
    }
    // Checked after the known positions have been read, so a bad value among them is reported
    // before the surplus length.
    if (n > fields.size()) return fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    return {};
  }
  return fail(invalid_type(v, expectation));
}

// Field readers.
auto f64(double& dst) {
  return [&dst](const json& v) -> Status {
    // Integers count as numbers here, so 3 and 3.0 both read.
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    dst = v.get<double>();
    return {};
  };
}
auto opt_f64(std::optional<double>& dst) {
  return [&dst](const json& v) -> Status {
    if (v.is_null()) {
      dst.reset();
      return {};
    }
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    dst = v.get<double>();
    return {};
  };
}
auto text(std::string& dst) {
  return [&dst](const json& v) -> Status {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    dst = v.get<std::string>();
    return {};
  };
}
auto opt_text(std::optional<std::string>& dst) {
  return [&dst](const json& v) -> Status {
    if (v.is_null()) {
      dst.reset();
      return {};
    }
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    dst = v.get<std::string>();
    return {};
  };
}
auto boolean(bool& dst) {
  return [&dst](const json& v) -> Status {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    dst = v.get<bool>();
    return {};
  };
}
// A whole number within [0, max]; `name` is the expected type ("u32", "u64").
auto whole(auto& dst, std::uint64_t max, const char* name) {
  // A real number such as 3.0 is refused as an invalid type even though it is whole, while -1, or
  // 4294967296 for a u32, is refused as an invalid value. The bound must fit the type of dst,
  // because the cast below does not check again.
  return [&dst, max, name](const json& v) -> Status {
    // A request built in code may hold a non-negative number as a signed integer.
    const bool non_negative = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    if (non_negative && v.get<std::uint64_t>() <= max) {
      dst = static_cast<std::remove_reference_t<decltype(dst)>>(v.get<std::uint64_t>());
      return {};
    }
    if (v.is_number_unsigned() || v.is_number_integer()) {
      return fail("invalid value: " + util::describe_json_value(v) + ", expected " + name);
    }
    return fail(invalid_type(v, name));
  };
}
// Elements gather in a local vector that replaces dst once all of them have read, so a bad element
// leaves dst as it was. An empty array is accepted and gives an empty list.
template <class T>
auto list(std::vector<T>& dst, Result<T> (*reader)(const json&)) {
  return [&dst, reader](const json& v) -> Status {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      TOLVANE_TRY_ASSIGN(auto item, reader(e));
      out.push_back(std::move(item));
    }
    dst = std::move(out);
    return {};
  };
}
template <class T>
auto optional(std::optional<T>& dst, Result<T> (*reader)(const json&)) {
  return [&dst, reader](const json& v) -> Status {
    if (v.is_null()) {
      dst.reset();
      return {};
    }
    TOLVANE_TRY_ASSIGN(auto value, reader(v));
    dst = std::move(value);
    return {};
  };
}

}  // namespace

// The order of the rows is also the order of the array form: [0, 0.5, 0.5] reads as t, cx, cy.
// Moving a row changes what such a request means.
Result<ReframeKey> read_ReframeKey(const json& v) {
  ReframeKey r;
  TOLVANE_TRY(read_record(v, "struct ReframeKey", {{"t", true, f64(r.t)}, {"cx", true, f64(r.cx)}, {"cy", true, f64(r.cy)}}));
  return r;
}

Result<ClipReframe> read_ClipReframe(const json& v) {
  ClipReframe r;
  TOLVANE_TRY(read_record(v, "struct ClipReframe",
                            {{"keyframes", true, list(r.keyframes, &read_ReframeKey)},
                             {"cropW", true, f64(r.crop_w)},
                             {"cropH", true, f64(r.crop_h)}}));
  return r;
}

Result<ExportClip> read_ExportClip(const json& v) {
  ExportClip r;
  TOLVANE_TRY(read_record(v, "struct ExportClip",
                            {{"path", true, text(r.path)},
                             {"start", true, f64(r.start)},
                             {"end", true, f64(r.end)},
                             {"reframe", false, optional(r.reframe, &read_ClipReframe)}}));
  return r;
}

Result<NarrationClip> read_NarrationClip(const json& v) {
  NarrationClip r;
  TOLVANE_TRY(read_record(v, "struct NarrationClip",
                            {{"path", true, text(r.path)},
                             {"start", true, f64(r.start)},
                             {"dur", true, f64(r.dur)},
                             {"gain", false, f64(r.gain)},
                             {"inPoint", false, opt_f64(r.in_point)},
                             {"duck", false, boolean(r.duck)}}));
  return r;
}

Result<AudioTrack> read_AudioTrack(const json& v) {
  AudioTrack r;
  TOLVANE_TRY(read_record(v, "struct AudioTrack",
                            {{"path", true, text(r.path)},
                             {"gain", false, f64(r.gain)},
                             {"inPoint", false, f64(r.in_point)},
                             {"offset", false, f64(r.offset)},
                             {"dur", false, opt_f64(r.dur)}}));
  return r;
}

Result<SubtitleStyle> read_SubtitleStyle(const json& v) {
  SubtitleStyle r;
  TOLVANE_TRY(read_record(v, "struct SubtitleStyle",
                            {{"size", true, f64(r.size)}, {"color", true, text(r.color)}, {"position", true, text(r.position)}}));
  return r;
}

Result<Subtitle> read_Subtitle(const json& v) {
  Subtitle r;
  TOLVANE_TRY(read_record(v, "struct Subtitle",
                            {{"start", true, f64(r.start)},
                             {"end", true, f64(r.end)},
                             {"text", true, text(r.text)},
                             {"style", false, optional(r.style, &read_SubtitleStyle)}}));
  return r;
}

// Reading checks types and the u32 range, not sense: an empty clip list, a resolution of 1 or a
// clip beyond its source reads without error. clamp_resolution and clip_range_problem are separate
// steps for the caller.
Result<ExportRequest> read_ExportRequest(const json& v) {
  ExportRequest r;
  TOLVANE_TRY(read_record(v, "struct ExportRequest",
                            {{"clips", true, list(r.clips, &read_ExportClip)},
                             {"out", true, text(r.out)},
                             {"aspect", false, text(r.aspect)},
                             {"resolution", false, whole(r.resolution, 0xFFFFFFFFull, "u32")},
                             {"audio", false, optional(r.audio, &read_AudioTrack)},
                             {"subtitles", false, list(r.subtitles, &read_Subtitle)},
                             {"subtitleStyle", false, optional(r.subtitle_style, &read_SubtitleStyle)},
                             {"burnSubtitles", false, boolean(r.burn_subtitles)},
                             {"keepSourceAudio", false, boolean(r.keep_source_audio)},
                             {"narration", false, list(r.narration, &read_NarrationClip)},
                             {"duck", false, boolean(r.duck)}}));
  return r;
}

Result<NleRequest> read_NleRequest(const json& v) {
  NleRequest r;
  TOLVANE_TRY(read_record(v, "struct NleRequest",
                            {{"clips", true, list(r.clips, &read_ExportClip)},
                             {"out", true, text(r.out)},
                             {"format", false, text(r.format)},
                             {"aspect", false, text(r.aspect)},
                             {"resolution", false, whole(r.resolution, 0xFFFFFFFFull, "u32")},
                             {"fps", false, opt_f64(r.fps)},
                             {"title", false, opt_text(r.title)}}));
  return r;
}

std::optional<std::string> clip_range_problem(const ExportClip& c, double d) {
  // With d = 10, a clip from 9.5 to 10.05 fits, and one from 10 to 10.05 does not. A d that is not
  // a number fails the comparisons, so the clip is refused.
  const bool fits = std::isfinite(c.start) && std::isfinite(c.end) && c.start >= 0 && c.start < d && c.end <= d + 0.1;
  if (fits) return std::nullopt;
  return "The clip " + c.path + " runs from " + three_decimals(c.start) + " s to " + three_decimals(c.end) +
         " s, outside its source (0 to " + three_decimals(d) + " s).";
}

Result<ExportProgressEvt> read_ExportProgressEvt(const json& v) {
  ExportProgressEvt r;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  TOLVANE_TRY(read_record(v, "struct ExportProgressEvt",
                            {{"done", true, whole(r.done, kMax, "u64")},
                             {"total", true, whole(r.total, kMax, "u64")},
                             {"stage", true, text(r.stage)},
                             {"fraction", false, opt_f64(r.fraction)}}));
  return r;
}

// ordered_json keeps the order of insertion, where json would sort the keys. An unknown fraction
// is left out rather than written as null; the reader above accepts both.
util::ordered_json to_json(const ExportProgressEvt& evt) {
  util::ordered_json j = util::ordered_json::object();
  j["done"] = evt.done;
  j["total"] = evt.total;
  j["stage"] = evt.stage;
  if (evt.fraction) j["fraction"] = *evt.fraction;
  return j;
}

std::int64_t round_i64(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The limits are tested before the cast because converting a double outside the 64-bit range is
  // undefined. As a double this literal is 2^63, the first value that no longer fits, hence the >=
  // comparison.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::uint32_t clamp_resolution(std::uint32_t resolution) { return std::clamp<std::uint32_t>(resolution, 240, 4320); }

std::pair<std::uint32_t, std::uint32_t> frame_size_for_aspect(std::string_view aspect, std::uint32_t resolution) {
  // The long side is made even, as 4:2:0 video needs: 480 gives 853.33, rounded to 853 and raised
  // to 854, while 1080 gives exactly 1920. The clamp is for callers that pass a resolution not yet
  // limited.
  const std::int64_t rounded = round_i64(16.0 * resolution / 9.0);
  std::uint64_t l = static_cast<std::uint64_t>(std::clamp<std::int64_t>(rounded, 0, 0xFFFFFFFFll));
  if (l % 2 == 1) l = std::min<std::uint64_t>(l + 1, 0xFFFFFFFFull);
  const auto long_side = static_cast<std::uint32_t>(l);
  if (aspect == "9:16") return {resolution, long_side};
  if (aspect == "1:1") return {resolution, resolution};
  return {long_side, resolution};
}

double timeline_fps(const std::vector<ExportClip>& clips) {
  for (const auto& c : clips) {
    const fs::path source = media::real_path(c.path);
    auto info = media::probe_video(source);
    // A clip that cannot be probed is passed over like a still, so a broken source does not fail
    // the choice of rate.
    if (!info || !info->duration || !info->fps || media::is_still_image(source, info)) continue;
    const double rate = *info->fps;
    if (!std::isfinite(rate) || rate < 1 || rate > 240) continue;
    // Three decimals make fps × 1000 whole, so segment_time_base holds the rate without loss:
    // 30000/1001 becomes 29.97, which is 29970 ticks a second and 1000 ticks a frame.
    return static_cast<double>(round_i64(rate * 1000)) / 1000;
  }
  return 30;
}

std::string srt_timestamp(double seconds) {
  // Rounding before the split lets the carry reach the seconds and minutes: 59.9996 s becomes
  // 60000 ms and prints as 00:01:00,000 instead of showing 1000 milliseconds. Hours simply grow
  // past two digits.
  const std::int64_t ms = round_i64((seconds < 0 ? 0 : seconds) * 1000);
  auto pad = [](std::int64_t v, std::size_t width) {
    std::string s = std::to_string(v);
    if (s.size() < width) s.insert(0, width - s.size(), '0');
    return s;
  };
  const std::int64_t s = ms / 1000;
  return pad(s / 3600, 2) + ":" + pad((s % 3600) / 60, 2) + ":" + pad(s % 60, 2) + "," + pad(ms % 1000, 3);
}

// No cues give an empty text, so the sidecar is then written as an empty file.
std::string srt_text(const std::vector<Subtitle>& cues) {
  std::string out;
  for (std::size_t k = 0; k < cues.size(); ++k) {
    out += std::to_string(k + 1) + "\n" + srt_timestamp(cues[k].start) + " --> " + srt_timestamp(cues[k].end) + "\n";
    out += trim_unicode_space(cues[k].text);
    // The first break ends the cue's text, the second makes the blank line that separates SRT
    // cues.
    out += "\n\n";
  }
  return out;
}

Status write_srt_sidecar(const std::vector<Subtitle>& cues, const fs::path& path) {
  return write_output_file(path, srt_text(cues));
}

fs::path srt_path_for(const fs::path& out) {
  fs::path p = out;
  // Only the last extension goes: film.v2.mp4 becomes film.v2.srt.
  p.replace_extension("srt");
  return p;
}

std::string concat_list_line(const fs::path& segment) {
  std::string text;
  // The real bytes of the path: ffmpeg opens exactly what the list names.
  for (char ch : segment.native()) {
    // A quote cannot be escaped inside single quotes, so the quoted part is closed, an escaped
    // quote is added and a new part is opened: it's.mp4 becomes 'it'\''s.mp4'.
    if (ch == '\'') text += "'\\''";
    else text += ch;
  }
  return "file '" + text + "'\n";
}

std::string segment_name(std::size_t index) {
  std::string n = std::to_string(index);
  if (n.size() < 3) n.insert(0, 3 - n.size(), '0');
  return "seg_" + n + ".mp4";
}

// Rounding the running total keeps errors from adding up: three clips of 0.5 s at 25 fps end at
// frames 13, 25 and 38 and get 13, 12 and 13 frames, where rounding each alone would give 39 in
// all.
std::vector<std::int64_t> timeline_frames(const std::vector<double>& lengths, double fps) {
  std::vector<std::int64_t> frames;
  frames.reserve(lengths.size());
  double t = 0;
  std::int64_t at = 0;  // the frame where the next clip starts
  for (const double d : lengths) {
    t += d;
    // The lower bound gives even an empty clip one frame. Later ends are still measured on the
    // exact timeline, so a following clip gives that frame back when it is long enough: lengths 0
    // and 1 s at 30 fps give 1 and 29 frames.
    const std::int64_t end = std::max(round_i64(t * fps), at + 1);
    frames.push_back(end - at);
    at = end;
  }
  return frames;
}

std::uint64_t segment_memory_estimate(std::uint32_t w, std::uint32_t h,
                                      std::optional<std::pair<std::uint32_t, std::uint32_t>> source, bool still,
                                      unsigned cores) {
  constexpr std::uint64_t kBase = 64ull << 20;  // ffmpeg's own code, buffers and filter graph
  const std::uint64_t n = std::max(cores, 1u);
  // A yuv420p frame is 1.5 bytes per pixel; the decoder and filters work on frames of the source.
  const auto frame = [](std::uint64_t fw, std::uint64_t fh) { return fw * fh * 3 / 2; };
  // A source of unknown size is counted as large as the output.
  const auto [sw, sh] = source.value_or(std::make_pair(w, h));
  // For 8 cores and 1080p in and out, a frame is 3110400 bytes; the decoder counts 27 of them and
  // the encoder 108, which with the base comes to about 487 MB.
  const std::uint64_t decoder = frame(sw, sh) * (still ? 4 : 3 * (n + 1));
  // x264 runs 1.5 frame threads per core and keeps about eight frames for each; one more gives
  // a margin over the peaks measured.
  const std::uint64_t encoder = frame(w, h) * 9 * std::max<std::uint64_t>(1, n * 3 / 2);
  return kBase + decoder + encoder;
}

std::size_t parallel_segments(std::uint64_t per_segment, std::uint64_t available, unsigned cores) {
  // At least one, which also keeps the clamp below valid, since its upper bound must not lie under
  // its lower bound of 1.
  const std::size_t by_cores = std::max(1u, cores / 2);
  if (available == 0 || per_segment == 0) return by_cores;
  // Dividing before multiplying keeps a large amount from overflowing. With 2 GiB available and
  // 487 MB per segment, three fit; with 8 GiB thirteen would, and 8 cores limit that to four. When
  // not even one fits, one still runs.
  const std::uint64_t fit = available / 4 * 3 / per_segment;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(fit, 1, by_cores));
}

// The floor keeps the time base from reaching 0 for a very small or invalid rate.
std::int64_t segment_time_base(double fps) { return std::max<std::int64_t>(round_i64(fps * 1000), 1000); }

namespace {

// Must agree with the 48000 written in the arguments below: the sample counts are lengths of time
// at this rate only.
constexpr std::int64_t kSegmentRate = 48000;

// The picture of a segment is a whole number of frames: those that start before the duration.
std::int64_t segment_frames(double duration, double fps) {
  // The small tolerance absorbs floating-point noise: a duration computed as 60 / fps may multiply
  // back to slightly over 60, which would otherwise be raised to 61.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(duration * fps - 1e-6)));
}

}  // namespace

std::int64_t segment_audio_samples(const SegmentPlan& plan) {
  // 60 frames at 29.97 fps last 2.002 s and give 96096 samples.
  return round_i64(static_cast<double>(segment_frames(plan.duration, plan.fps)) * kSegmentRate / plan.fps);
}

// The clip's end is not used here: the length comes from the plan, and the clip supplies the path
// and, for a video, the start. Option order matters, since ffmpeg applies options to the next file
// named, input or output.
std::vector<std::string> segment_args(const ExportClip& clip, const SegmentPlan& plan, const fs::path& segment) {
  const std::string dur = three_decimals(plan.duration);
  // The sound is exactly as long as the picture, in samples, and is kept as PCM: a compressed
  // track carries an encoder delay and pads its last frame, which a stream-copy join would add
  // to the film once per segment and so move the sound later clip by clip. The output bound is
  // the picture's length rounded up to the millisecond, so that it cuts neither stream.
  const std::int64_t frames = segment_frames(plan.duration, plan.fps);
  const std::string samples = std::to_string(segment_audio_samples(plan));
  // 60 frames at 29.97 fps last 2002.002 ms, so the bound is 2.003 s. The tolerance keeps a length
  // that is already a whole millisecond, such as 60 frames at 30 fps, from gaining another.
  const double bound = std::ceil(static_cast<double>(frames) / plan.fps * 1000 - 1e-6) / 1000;
  const std::string time_base = std::to_string(segment_time_base(plan.fps));
  std::vector<std::string> a = {"-v", "error", "-y"};
  if (plan.still) {
    // Repeats the one image without end; the frame trim in the filter graph stops it.
    a.insert(a.end(), {"-loop", "1"});
  } else {
    // Placed before the input, so ffmpeg seeks in the source and the filters see times counted
    // from the clip's start.
    a.insert(a.end(), {"-ss", three_decimals(clip.start)});
  }
  a.insert(a.end(), {"-protocol_whitelist", "file", "-i", media::ffmpeg_input(media::real_path(clip.path))});
  // Input 1 is endless silence. The -t follows the last input and therefore bounds the output, not
  // the silent source.
  a.insert(a.end(), {"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000", "-t",
                     three_decimals(std::max(bound, plan.duration))});
  // The picture is exactly `frames` frames: a source that ends before them (a cut at its file's
  // end, a one-frame file) holds its last frame, the trim stops at the count, and the frames are
  // stamped 0, 1, 2 … on the film's grid. They pass to the encoder as they are: ffmpeg's own rate
  // keeping would repeat the last frame to fill the output bound (61 frames for 60 at 29.97).
  const std::string picture = "[0:v]" + plan.filter + ",tpad=stop=-1:stop_mode=clone,trim=end_frame=" +
                              std::to_string(frames) + ",setpts=N/FRAME_RATE/TB[v]";
  // Padding fills a short sound and trimming cuts a long one, so both cases end at exactly the
  // wanted count. The sound must already be at 48 kHz when it gets here, because both filters
  // count samples.
  const std::string exact = "apad=whole_len=" + samples + ",atrim=end_sample=" + samples + "[a]";
  // The clip must have an audio stream in this case, or ffmpeg cannot resolve [0:a]. The mix ends
  // with the clip's sound; if that is shorter than the picture, the padding supplies the rest as
  // silence.
  if (plan.keep_audio) {
    a.insert(a.end(), {"-filter_complex",
                       picture + ";[0:a][1:a]amix=inputs=2:duration=first:dropout_transition=0,atrim=0:" + dur +
                           ",aresample=48000," + exact,
                       "-map", "[v]", "-map", "[a]"});
  } else {
    a.insert(a.end(), {"-filter_complex", picture + ";[1:a]" + exact, "-map", "[v]", "-map", "[a]"});
  }
  a.insert(a.end(), {"-fps_mode", "passthrough"});
  for (auto& x : encode_video_args(true)) a.push_back(std::move(x));
  // The container is named outright because the .mp4 ending from segment_name would select another
  // one. Movie and track share one time base, so neither rounds a frame's length differently.
  a.insert(a.end(), {"-c:a", "pcm_s16le", "-ar", "48000", "-ac", "2", "-f", "mov", "-movie_timescale", time_base,
                     "-video_track_timescale", time_base, media::ffmpeg_input(segment)});
  return a;
}

// The fps must be the one the segments were rendered with. Stream copy changes nothing in the
// streams, so segments must already agree in codec, frame size and sound format. The option -safe
// 0 lets the list name absolute paths, which the concat reader otherwise refuses.
std::vector<std::string> join_args(const fs::path& list, const fs::path& film, double fps) {
  // The segments' PCM sound is copied as it is (the final mix encodes it once); the movie time
  // base of the segments keeps every segment's length exact where the join adds them up.
  return {"-v", "error", "-y", "-f", "concat", "-safe", "0", "-protocol_whitelist", "file", "-i",
          media::ffmpeg_input(list), "-c", "copy", "-f", "mov", "-movie_timescale",
          std::to_string(segment_time_base(fps)), "-movflags", "+faststart", media::ffmpeg_input(film)};
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Compares the files themselves, so hard links and symbolic links to one file count as the same.
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  // Links in the part of the path that exists are resolved and the missing rest is kept, so a film
  // not yet written is recognised through a linked folder too.
  const fs::path ca = fs::weakly_canonical(fs::absolute(a, ec), ec);
  const fs::path cb = fs::weakly_canonical(fs::absolute(b, ec), ec);
  return ca.lexically_normal() == cb.lexically_normal();
}

Status check_output_folder(const fs::path& out) {
  // Made absolute first, because a bare name such as film.mp4 has an empty parent path; this way
  // it means the current folder.
  const fs::path folder = fs::absolute(out).parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail("The output folder does not exist: " + folder.string());
  return {};
}

Status write_output_file(const fs::path& out, std::string_view text) {
  static std::atomic<std::uint64_t> seq{1};
  fs::path tmp = out;
  // Process id and counter keep the names of parallel writers apart, and O_EXCL below refuses a
  // name that already exists. Staying in the folder of out keeps the rename within one file
  // system, where it replaces the target in one step.
  tmp += "." + std::to_string(::getpid()) + "-" + std::to_string(seq.fetch_add(1)) + ".part";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(util::errno_text(errno));
  int err = 0;
  std::size_t done = 0;
  // write may take only part of the text, so the loop goes on from what was accepted; an
  // interrupted call is simply repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is forced to disk before the rename, so that a crash does not leave the final name on
  // a file whose contents were not yet stored.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // Closed even after a failed write, keeping the first error as the one reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), out.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail(util::errno_text(err));
  }
  return {};
}

}  // namespace tolvane::exporter
