// Looking at one media file: its first video stream (ffprobe), whether it has sound, a small
// JPEG picture of it, its kind by extension, and when it was recorded.
//
// None of these report errors: a missing or stalled helper program or an unreadable file gives
// an absent result, false, or no destination file.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "util/json.hpp"

namespace tolvane::media {

namespace fs = std::filesystem;

// The helper programs and the runner that starts them. The application resolves the program
// paths once (beside the executable, the build-time folder, then the search path) and installs
// them with `set_default_media_tools`; until then the bare names are looked up on PATH.
struct MediaTools {
  std::string ffprobe = "ffprobe";
  std::string ffmpeg = "ffmpeg";
  platform::ProcessRunner* runner = &platform::system_process_runner();
  // Time limits of the runs: a probe (ffprobe reading a file's headers) ends within
  // `probe_limit` whatever the file; a run that works through a stretch of the file (a frame
  // after a seek, the frames of a video, its key frames) is stopped only when it has made no
  // progress for `stall_limit`, so a long clip is never cut short for being long. A run stopped
  // by either gives no result, as one that cannot start.
  std::chrono::milliseconds probe_limit = std::chrono::seconds(30);
  std::chrono::milliseconds stall_limit = std::chrono::seconds(30);

  // The programs found on $PATH (bare names kept when not found, so starting them fails).
  static MediaTools from_path();
};

// The process-wide tools used by the overloads without a `MediaTools` argument.
MediaTools default_media_tools();
void set_default_media_tools(MediaTools tools);

struct VideoInfo {
  std::optional<double> duration;  // seconds, only when > 0
  // The average rate; for variable-rate material whose average is no common rate, the
  // stream's nominal rate.
  std::optional<double> fps;
  // ffprobe read the file as a picture (an image demuxer: JPEG, PNG, GIF, WebP …), whose
  // "duration" is one frame of a nominal rate, not a length.
  bool picture = false;
  uint32_t width = 0;   // as the viewer sees it: a stream turned by 90 or 270 degrees reports
  uint32_t height = 0;  // its stored height as width
};

// Kind by extension: "image", "clip", or nothing.
std::optional<std::string> media_kind(const fs::path& path);

// Whether a file is a still photo: its kind by extension, HEIF content, or a probe that read it
// as a picture. Never decided by duration: ffprobe gives a JPEG 0.04 s and a GIF 0.1 s.
bool is_still_image(const fs::path& path, const std::optional<VideoInfo>& probe);

// Decodes a still photo upright (EXIF orientation applied, HEIF through libheif, formats the
// decoder lacks through ffmpeg) into a PNG at `destination`, at most `max_height` high. False
// when nothing could read it.
bool render_still(const MediaTools& tools, const fs::path& source, const fs::path& destination, uint32_t max_height);

// First video stream of `path`, from `ffprobe`.
std::optional<VideoInfo> probe_video(const MediaTools& tools, const fs::path& path);
std::optional<VideoInfo> probe_video(const fs::path& path);
// The parsing half of `probe_video`, on ffprobe's JSON output.
std::optional<VideoInfo> parse_probe_output(std::string_view out);

// What a photo shows: its picture size from the file's header, turned as its EXIF Orientation
// asks, with no duration (HEIF through libheif, other formats the image decoder reads, the rest
// through ffprobe).
std::optional<VideoInfo> probe_photo(const MediaTools& tools, const fs::path& path);

// A look at one media file for the library: `probe_photo` for "image", `probe_video` otherwise.
// `Unreadable` means the file itself is at fault (empty, truncated, not media), with the reason in
// words; `Unknown` that nothing could be learnt (the helper program could not be started), so
// the failure is not the file's and must not be remembered.
struct MediaProbe {
  enum class State { Readable, Unreadable, Unknown };
  State state = State::Unknown;
  VideoInfo info;
  std::string reason;
};
MediaProbe probe_media(const MediaTools& tools, const fs::path& path, std::string_view kind);

// EXIF Orientation (1 to 8) of a photo; 1 when it has none. HEIF files give 1: their own
// rotation properties are applied when they are decoded.
int photo_orientation(const fs::path& path);

// The EXIF block of a HEIF/HEIC file's primary image (from its TIFF header on), through
// libheif; nothing for other files or a file without one.
std::optional<std::string> heif_exif(const fs::path& path);

bool has_audio_stream(const MediaTools& tools, const fs::path& path);
bool has_audio_stream(const fs::path& path);

// A picture of `source` at most `max_height` high at `destination` (JPEG for ".jpg"/".jpeg",
// PNG for ".png"). A photo ("image") is decoded and scaled here, anything else gets one frame
// from ffmpeg at `seek` seconds, or its last frame when none lies from there on (a clip of one
// frame). A failure is logged once per file and reason while the program runs.
//
// An existing destination is kept only while it is current: it was made from the source's
// present size and modification time (within half a second, the rule the probe cache and the
// indexer use for "unchanged"). That is recorded in a stamp file beside it, `destination` +
// ".stamp"; the image keeps the name its users look for. Images are written under a temporary
// name and renamed over the destination only when complete, so a failed run never leaves a
// partial image behind. True when a current destination exists on return.
bool make_thumbnail(const MediaTools& tools, const fs::path& source, std::string_view kind, const fs::path& destination,
                    std::optional<double> seek, uint32_t max_height);
bool make_thumbnail(const fs::path& source, std::string_view kind, const fs::path& destination,
                    std::optional<double> seek, uint32_t max_height);

// A frame image for the indexing pass: as `make_thumbnail`, but a photo that neither the
// decoders nor ffmpeg read gets no image rather than a copy of itself (the embedder could not
// read the copy either).
bool make_frame_image(const MediaTools& tools, const fs::path& source, std::string_view kind,
                      const fs::path& destination, std::optional<double> seek, uint32_t max_height);

// One frame of `source` scaled to exactly `height` pixels high, by ffmpeg, under the same
// currency rule. True when a current destination exists on return.
bool ffmpeg_thumbnail(const MediaTools& tools, const fs::path& source, const fs::path& destination,
                      std::optional<double> seek, uint32_t height);

// The frames `ffmpeg_thumbnail` makes of a video at each of `seeks` (into the destination of the
// same position), made by one ffmpeg run when the video has a single video stream. Seeks close
// together (no key frame between them worth seeking to) share one decoding input, the others
// have an input of their own; either way each frame is the one a run of its own picks, so the
// images are the same bytes. With `processes` > 1 the inputs are shared out among up to that
// many ffmpeg runs side by side. Frames those runs could not make are made one run each. True
// per frame when a current destination exists on return.
std::vector<bool> make_video_frames(const MediaTools& tools, const fs::path& source,
                                    const std::vector<fs::path>& destinations, const std::vector<double>& seeks,
                                    uint32_t height, std::size_t processes = 1);

// Whether `destination` is an image made from `source` as it is now.
bool image_is_current(const fs::path& source, const fs::path& destination);
// Deletes an image made by `make_thumbnail` together with its stamp.
void remove_image(const fs::path& destination);
// The stamp file of an image.
fs::path stamp_path(const fs::path& destination);

// When a photo or video was taken: a camera date tag, else the file's creation (birth) time.
struct RecordedDate {
  std::optional<std::string> text;  // camera date, YYYY-MM-DDTHH:MM:SS[Z]
  std::optional<double> millis;     // file date, whole milliseconds since 1970
  std::string source;               // "camera" or "file"
};

std::optional<RecordedDate> recorded_date(const MediaTools& tools, const fs::path& path, std::string_view kind);
// The command body: {"text", "millis", "source"} or null.
util::ordered_json recorded_date_json(const MediaTools& tools, const fs::path& path, std::string_view kind);
util::ordered_json to_json(const RecordedDate& date);
// A date tag normalised to YYYY-MM-DDTHH:MM:SS (+ "Z" when the tag ends in Z), or nothing.
std::optional<std::string> parse_recorded_text(std::optional<std::string_view> text);

// Camera date candidates of ffprobe's format_tags:stream_tags JSON, first usable one.
std::optional<std::string> camera_date_from_probe(std::string_view out);
// DateTimeOriginal, then DateTimeDigitized, of a photo's EXIF block.
std::optional<std::string> camera_date_from_exif(const fs::path& path);
// Creation time in whole milliseconds since 1970, when the file system records one.
std::optional<double> file_birth_millis(const fs::path& path);

// How a path from the library is handed to ffmpeg and ffprobe: "file:" + the absolute path,
// so a name that begins with "-" or holds ":" is never read as an option or a protocol.
std::string ffmpeg_input(const fs::path& path);

// The file a path text from the interface names. Texts are lossy for names that are not valid
// UTF-8 (U+FFFD stands for the bytes that were replaced): such a component is matched against
// the lossy text of the folder's entries. The text itself when nothing better is found.
fs::path real_path(std::string_view text);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace tolvane::media
