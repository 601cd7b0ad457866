// When a photo or video was taken: camera date tags, else the file's birth time.
#include "media/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include <exiv2/exiv2.hpp>

#include "media/media_internal.hpp"

namespace tolvane::media {

using namespace detail;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// UTF-8 bytes of the form 10xxxxxx, which continue a character begun earlier.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// An unsigned decimal field at [begin, end): digits, with one leading "+" tolerated.
std::optional<unsigned> field(std::string_view s, std::size_t begin, std::size_t end) {
  if (end > s.size()) return std::nullopt;
  // Both ends of the field must fall between characters, so a multi-byte separator that reaches
  // into a field gives no value instead of a cut character.
  if (is_continuation(static_cast<unsigned char>(s[begin]))) return std::nullopt;
  if (end < s.size() && is_continuation(static_cast<unsigned char>(s[end]))) return std::nullopt;
  std::string_view f = s.substr(begin, end - begin);
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  if (f.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : f) {
    if (!is_digit(c)) return std::nullopt;
    // Cannot overflow here: the callers pass fields of two or four bytes.
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

}  // namespace

// Reads fixed columns and ignores which separators stand between them: "2023:05:01 10:20:30" and
// "2023-05-01T10:20:30" both give "2023-05-01T10:20:30".
std::optional<std::string> parse_recorded_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view s = trim(*text);
  if (s.size() < 19) return std::nullopt;
  // field() alone would take "+202" as a year, so the first four bytes are checked for digits
  // beforehand.
  for (int i = 0; i < 4; ++i)
    if (!is_digit(s[static_cast<std::size_t>(i)])) return std::nullopt;
  auto year = field(s, 0, 4);
  auto month = field(s, 5, 7);
  auto day = field(s, 8, 10);
  auto hour = field(s, 11, 13);
  auto minute = field(s, 14, 16);
  auto second = field(s, 17, 19);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Cameras and muxers without a set clock write zeros or the 1970 epoch; the year limit turns
  // both away. Second 60 is allowed for leap seconds.
  if (*year < 1971 || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour >= 24 || *minute >= 60 ||
      *second > 60)
    return std::nullopt;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", *year, *month, *day, *hour, *minute, *second);
  std::string out = buf;
  // Only a closing Z is carried over. Fractions and numeric offsets are dropped:
  // "2023-05-01T10:20:30.000000Z" ends as "2023-05-01T10:20:30Z", while "2023-05-01T12:20:30+0200"
  // keeps its wall-clock time and gets no mark.
  if (s.back() == 'Z' || s.back() == 'z') out += "Z";
  return out;
}

// Tries the container's tags, then each stream's in order, and returns the first that parses; a
// missing, non-text or malformed value just passes the turn on.
std::optional<std::string> camera_date_from_probe(std::string_view out) {
  auto doc = util::parse_json(out);
  if (!doc) return std::nullopt;
  auto try_value = [](const util::json* v) -> std::optional<std::string> {
    if (!v || !v->is_string()) return std::nullopt;
    return parse_recorded_text(v->get_ref<const std::string&>());
  };
  // The pointer returned leads into `root`, so it is valid only while the parsed document lives.
  auto at = [](const util::json& root, const char* pointer) -> const util::json* {
    const util::json::json_pointer ptr(pointer);
    try {
      return root.contains(ptr) ? &root.at(ptr) : nullptr;
    } catch (...) {
      return nullptr;
    }
  };
  if (doc->is_object()) {
    if (const auto* tags = at(*doc, "/format/tags"); tags && tags->is_object()) {
      // Apple's key comes first because it holds local time with an offset, whereas creation_time
      // is normally UTC.
      for (const char* key : {"com.apple.quicktime.creationdate", "creation_time"}) {
        auto it = tags->find(key);
        if (auto d = try_value(it != tags->end() ? &*it : nullptr)) return d;
      }
    }
    auto streams = doc->find("streams");
    if (streams != doc->end() && streams->is_array()) {
      for (const auto& s : *streams)
        if (auto d = try_value(s.is_object() ? at(s, "/tags/creation_time") : nullptr)) return d;
    }
  }
  return std::nullopt;
}

// Tries the original date in both groups before the digitized one. Exiv2 reports trouble by
// throwing, so an unreadable file ends as no date and the caller can fall back.
std::optional<std::string> camera_date_from_exif(const fs::path& path) {
  init_exiv2();
  try {
    auto image = Exiv2::ImageFactory::open(path.string(), false);
    if (!image.get()) return std::nullopt;
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    // The tags of the main image: its Exif sub-IFD, or IFD0 itself for writers that put them there.
    for (const char* tag : {"DateTimeOriginal", "DateTimeDigitized"}) {
      for (const char* group : {"Exif.Photo.", "Exif.Image."}) {
        auto it = exif.findKey(Exiv2::ExifKey(std::string(group) + tag));
        if (it == exif.end() || it->typeId() != Exiv2::asciiString || it->count() == 0) continue;
        std::string value = it->toString();
        // Exif text may carry NUL padding, which trim() does not remove and which would hide a
        // closing Z.
        if (auto nul = value.find('\0'); nul != std::string::npos) value.resize(nul);
        if (!is_valid_utf8(value)) continue;
        if (auto d = parse_recorded_text(value)) return d;
      }
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<double> file_birth_millis(const fs::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &stx) != 0) return std::nullopt;
  // The call can succeed on a file system that keeps no birth time; only the returned mask tells
  // whether the field was filled.
  if (!(stx.stx_mask & STATX_BTIME)) return std::nullopt;
  if (stx.stx_btime.tv_sec < 0) return std::nullopt;
  // Whole milliseconds, the rest cut off: 1700000000 s and 123456789 ns give 1700000000123.
  const int64_t ms = static_cast<int64_t>(stx.stx_btime.tv_sec) * 1000 + stx.stx_btime.tv_nsec / 1'000'000;
  return static_cast<double>(ms);
}

// A result holds either the camera's text or the birth time in milliseconds, not both, and
// `source` says which. Any kind but "image" is read through ffprobe.
std::optional<RecordedDate> recorded_date(const MediaTools& tools, const fs::path& path, std::string_view kind) {
  std::optional<std::string> camera;
  if (kind == "image") {
    camera = camera_date_from_exif(path);
  } else {
    std::vector<std::string> args = {"-v", "quiet", "-print_format", "json", "-show_entries",
                                     "format_tags:stream_tags"};
    for (auto& a : probe_input_args(path)) args.push_back(std::move(a));
    // A run that fails or prints no usable JSON leaves `camera` empty, so the birth time is tried
    // next.
    if (auto out = run(tools, tools.ffprobe, Limit::Probe, path, std::move(args)))
      camera = camera_date_from_probe(out->out);
  }
  if (camera) return RecordedDate{std::move(camera), std::nullopt, "camera"};
  if (auto millis = file_birth_millis(path)) return RecordedDate{std::nullopt, millis, "file"};
  return std::nullopt;
}

// All three keys are written in this order, with null for the absent value:
// {"text":"2023-05-01T10:20:30","millis":null,"source":"camera"}.
util::ordered_json to_json(const RecordedDate& date) {
  util::ordered_json j;
  j["text"] = date.text ? util::ordered_json(*date.text) : util::ordered_json(nullptr);
  j["millis"] = date.millis ? util::ordered_json(*date.millis) : util::ordered_json(nullptr);
  j["source"] = date.source;
  return j;
}

// JSON null, not an object of nulls, when neither date is known.
util::ordered_json recorded_date_json(const MediaTools& tools, const fs::path& path, std::string_view kind) {
  auto d = recorded_date(tools, path, kind);
  return d ? to_json(*d) : util::ordered_json(nullptr);
}

}  // namespace tolvane::media
