// Helpers shared by the media files: the helper-program run, text parsing, photo decoding
// and the stamps that keep made images current. Not for use outside src/media/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/media.hpp"
#include "platform/process.hpp"

namespace tolvane::media::detail {

namespace fs = std::filesystem;

// ---- helper programs (tools.cpp) --------------------------------------------------------

// The time limit of a run (see MediaTools): a probe's fixed one, or the no-progress one.
enum class Limit { Probe, Stall };

// A helper run: its output, or why there is none.
struct Ran {
  std::optional<platform::ProcessOutput> output;
  bool timed_out = false;  // its time limit stopped it
  // Without output: the runner's text when it could not be started, or which program timed
  // out on which file ("ffmpeg timed out on <file>: no progress for 30 s").
  std::string error;
  explicit operator bool() const { return output.has_value(); }
  const platform::ProcessOutput* operator->() const { return &*output; }
  const platform::ProcessOutput& operator*() const { return *output; }
};

// Runs `program` (tools.ffprobe or tools.ffmpeg) about `file` with its standard input closed,
// under `limit`.
Ran run(const MediaTools& tools, const std::string& program, Limit limit, const fs::path& file,
        std::vector<std::string> args);

// ---- text (text.cpp) --------------------------------------------------------------------

// A decimal number filling the whole text (an optional sign, digits with a fraction and an
// exponent, inf, infinity or nan), nothing otherwise.
std::optional<double> parse_f64(std::string_view s);
// Trims Unicode white space from both ends.
std::string_view trim(std::string_view s);
std::string lower_ascii(std::string s);

// ---- probes (probe.cpp) -----------------------------------------------------------------

// The input arguments of an ffprobe run on `path`.
std::vector<std::string> probe_input_args(const fs::path& path);

// ---- photos (picture.cpp) ---------------------------------------------------------------

// HEIF/HEIC (and AVIF) by content: phones and converters often give these files other
// extensions, and some ".heic" files are JPEGs.
bool is_heif_file(const fs::path& path);
// Why libheif cannot open the primary image of a HEIF file (empty when it can).
std::string heif_read_error(const fs::path& path);
// The ffmpeg filter that shows a picture stored under an EXIF Orientation upright.
std::string orientation_filter(int orientation);
// Decodes, scales and saves a photo to `tmp` (format from the destination's extension), upright.
bool encode_photo(const fs::path& source, const fs::path& destination, const fs::path& tmp, uint32_t max_height);
// Exiv2 set-up, once: no warnings on standard error for damaged files, and HEIF/AVIF
// (ISO base media) containers read too, so phone photos give their capture dates.
void init_exiv2();

// ---- made images (thumbnails.cpp) -------------------------------------------------------

// The state of a source an image was made from.
struct SourceStamp {
  uint64_t size = 0;
  double mtime = 0;
};

std::optional<SourceStamp> source_stamp(const fs::path& source);
// Whether `destination` is a non-empty image whose stamp matches `now`.
bool current_for(const SourceStamp& now, const fs::path& destination);
// A fresh name beside `destination` with the same extension (ffmpeg and the encoder choose the
// format from it): "<stem>.tmp-<pid>-<n><ext>".
fs::path temp_name(const fs::path& destination);
bool non_empty_file(const fs::path& p);
// Moves a finished temporary image over the destination and records which source state it
// shows. The old stamp goes first, so a crash in between leaves an image without a stamp,
// which is simply made again.
bool publish(const fs::path& tmp, const fs::path& destination, const SourceStamp& stamp);
// Seconds with exactly two decimals and a point, whatever the process locale says.
std::string format_seek(double seek);
// A thumbnail failure is logged once per file and reason while the program runs: every scan
// tries the file again, and would otherwise repeat the line.
void warn_thumbnail_failure(const std::string& source, const std::string& why);

}  // namespace tolvane::media::detail
