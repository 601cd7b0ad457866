/*
 * Probes media files for the position they carry. An image is read through Exiv2, and any other
 * kind through one ffprobe run whose tags and stream list feed a chain of sources that stops at
 * the first position. The candidate is then checked for plausibility. A helper's failure travels
 * as text beside the missing position, which lets a caller tell a file without a position from one
 * that could not be read now. Batches run in parallel, with each item writing to its own slot.
 */
#include "places/location.hpp"

#include <exiv2/exiv2.hpp>
#include <tbb/parallel_for.h>

#include <cctype>
#include <fstream>
#include <mutex>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "util/json.hpp"

namespace tolvane::places::location {

namespace fs = std::filesystem;
using util::json;

namespace {

// A longer sidecar is cut here and just its start is parsed.
constexpr std::size_t kSidecarLimit = 262144;

void init_exiv2() {
  static std::once_flag once;
  // The log level is global to Exiv2 and probes run on several threads, so it is set exactly once.
  std::call_once(once, [] { Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute); });
}

// Degrees + minutes / 60 + seconds / 3600 of an unsigned-rational GPS coordinate.
std::optional<double> exif_coordinate(const Exiv2::ExifData& exif, const char* key) {
  auto it = exif.findKey(Exiv2::ExifKey(key));
  if (it == exif.end() || it->typeId() != Exiv2::unsignedRational || it->count() == 0) return std::nullopt;
  const auto* v = dynamic_cast<const Exiv2::URationalValue*>(&it->value());
  if (!v || v->value_.empty()) return std::nullopt;
  auto part = [&](std::size_t i) {
    // Missing parts count as zero: a value of just 48 and 30 gives 48 + 30/60 = 48.5.
    if (i >= v->value_.size()) return 0.0;
    return static_cast<double>(v->value_[i].first) / static_cast<double>(v->value_[i].second);
  };
  return part(0) + part(1) / 60.0 + part(2) / 3600.0;
}

bool exif_ref_is(const Exiv2::ExifData& exif, const char* key, char letter) {
  auto it = exif.findKey(Exiv2::ExifKey(key));
  if (it == exif.end() || it->typeId() != Exiv2::asciiString || it->count() == 0) return false;
  const std::string s = it->toString();
  // Compares the first letter alone, and `letter` must be upper case. A missing reference gives
  // false, which leaves the coordinate positive.
  return !s.empty() && std::toupper(static_cast<unsigned char>(s[0])) == letter;
}

std::optional<Location> validated(std::optional<Location> c) {
  // Runs after a source has been chosen: a candidate refused here ends as none, without going back
  // to the later sources.
  if (!c || !places::is_plausible_location(c->first, c->second)) return std::nullopt;
  return c;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  // The casts in the loop matter: tolower is undefined for a negative char, which bytes above 127
  // can be.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string text_member(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Stream {
  std::uint32_t index;
  std::string codec_type, codec_tag;
};

std::optional<Location> sidecar_telemetry(const std::string& path) {
  // Both spellings are tried for case-sensitive file systems: clip.MP4 looks for clip.SRT, then
  // clip.srt.
  for (const char* ext : {"SRT", "srt"}) {
    fs::path p(path);
    p.replace_extension(ext);
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::string bytes(kSidecarLimit, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer sets the eof and fail bits, so only bad() counts as an error;
    // gcount() gives the real length.
    if (in.bad()) continue;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (auto loc = places::parse_srt_telemetry(media::lossy_utf8(bytes))) return loc;
  }
  return std::nullopt;
}

std::optional<Location> video_candidate(const ProbeItem& item, const ProbeEnv& env, std::string& unread) {
  platform::ProcessOptions probe{{env.tools.ffprobe, "-v", "quiet", "-print_format", "json", "-show_entries",
                                  "format_tags:stream=index,codec_type,codec_tag_string:stream_tags",
                                  "-protocol_whitelist", "file", media::ffmpeg_input(item.path)},
                                 {},
                                 {},
                                 {}};
  probe.time_limit = env.tools.probe_limit;
  auto out = env.tools.runner->run(probe);
  // Without ffprobe's answer no other source is tried, the sidecar included, and `unread` says
  // why.
  if (!out) {
    unread = out.error();
    return std::nullopt;
  }
  if (out->timed_out) {
    unread = platform::timed_out_text(probe, media::lossy_utf8(item.path));
    return std::nullopt;
  }
  auto parsed = util::parse_json(out->out);
  // Output that does not parse leaves `unread` empty: the file counts as read and without a
  // position.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& root = *parsed;

  // The pointers lead into `parsed`, which must stay alive and unchanged while they are used. The
  // container's tags go first, then each stream's in listed order.
  std::vector<const json*> tag_sets;
  std::vector<Stream> streams;
  if (auto f = root.find("format"); f != root.end() && f->is_object()) {
    if (auto t = f->find("tags"); t != f->end() && t->is_object()) tag_sets.push_back(&*t);
  }
  if (auto s = root.find("streams"); s != root.end() && s->is_array()) {
    for (const json& st : *s) {
      if (!st.is_object()) continue;
      if (auto t = st.find("tags"); t != st.end() && t->is_object()) tag_sets.push_back(&*t);
      auto idx = st.find("index");
      // The range is checked in 64 bits before the narrowing below. A stream without a usable
      // index can't be extracted, but its tags were already collected.
      if (idx == st.end() || !idx->is_number_integer() || idx->get<std::int64_t>() < 0 ||
          idx->get<std::int64_t>() > std::int64_t{UINT32_MAX})
        continue;
      streams.push_back({static_cast<std::uint32_t>(idx->get<std::int64_t>()), text_member(st, "codec_type"),
                         text_member(st, "codec_tag_string")});
    }
  }

  // Keys of a json object come in ascending byte order.
  for (const json* tags : tag_sets)
    for (auto it = tags->begin(); it != tags->end(); ++it)
      if (auto loc = places::parse_iso6709(it.key(), it.value())) return loc;

  if (auto loc = sidecar_telemetry(item.path)) return loc;

  // Tries each stream with the given tag until one yields a position. A failed extraction leaves
  // its reason in `unread` and the search goes on.
  auto binary = [&](std::string_view tag, const auto& reader) -> std::optional<Location> {
    if (!reader) return std::nullopt;
    for (const auto& s : streams) {
      if (!equals_ascii_nocase(s.codec_tag, tag)) continue;
      if (auto bytes = places::extract_telemetry_stream(env.tools, item.path, s.index, "data", &unread)) {
        if (auto loc = reader(*bytes)) return loc;
        // Damaged or foreign tracks are common enough to name once; the next source is tried.
        util::applog::logger(util::log_target::kIndexPlaces)
            ->info("places: the {} track {} of {} holds no readable position ({} bytes)", tag, s.index, item.path,
                   bytes->size());
      }
    }
    return std::nullopt;
  };
  // All djmd tracks come before the first gpmd one, whatever their order in the file.
  if (auto loc = binary("djmd", env.binary.djmd)) return loc;
  if (auto loc = binary("gpmd", env.binary.gpmf)) return loc;

  for (const auto& s : streams) {
    if (s.codec_type != "subtitle") continue;
    if (auto bytes = places::extract_telemetry_stream(env.tools, item.path, s.index, "srt", &unread))
      if (auto loc = places::parse_srt_telemetry(media::lossy_utf8(*bytes))) return loc;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Location> exif_gps(const std::string& path) {
  init_exiv2();
  try {
    Exiv2::ExifData exif;
    if (auto tiff = media::heif_exif(path)) {
      // HEIC/HEIF keep the EXIF block as an item of their own, which libheif hands out.
      Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(tiff->data()),
                                static_cast<std::uint32_t>(tiff->size()));
    } else {
      auto image = Exiv2::ImageFactory::open(path, false);
      if (!image.get()) return std::nullopt;
      // Exiv2 reports damaged or unreadable files by throwing; the catch below turns that into
      // none.
      image->readMetadata();
      exif = image->exifData();
    }
    auto lat = exif_coordinate(exif, "Exif.GPSInfo.GPSLatitude");
    if (!lat) return std::nullopt;
    auto lon = exif_coordinate(exif, "Exif.GPSInfo.GPSLongitude");
    if (!lon) return std::nullopt;
    // The stored values are unsigned, so the hemisphere comes from the reference: 33.5 with S
    // becomes -33.5.
    if (exif_ref_is(exif, "Exif.GPSInfo.GPSLatitudeRef", 'S')) *lat = -*lat;
    if (exif_ref_is(exif, "Exif.GPSInfo.GPSLongitudeRef", 'W')) *lon = -*lon;
    return Location{*lat, *lon};
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Location> probe_location(const ProbeItem& item, const ProbeEnv& env, std::string* unread) {
  // Stored paths are texts; a name that is not valid UTF-8 is read through its real bytes.
  ProbeItem file = item;
  file.path = media::real_path(item.path).native();
  // Photos leave `unread` untouched: a failed read is answered as no position.
  if (file.kind == "image") return validated(exif_gps(file.path));
  std::string why;
  auto found = validated(video_candidate(file, env, why));
  // A position found by a later source stands; without one, a source that could not be read
  // leaves the file undecided.
  if (!found && unread) *unread = std::move(why);
  return found;
}

std::vector<ProbedItem> probe_locations(const std::vector<ProbeItem>& items, const ProbeEnv& env) {
  // Sized up front so that each task writes its own element without a lock and the output keeps
  // the input's order.
  std::vector<ProbedItem> out(items.size());
  tbb::parallel_for(std::size_t{0}, items.size(), [&](std::size_t i) {
    std::string unread;
    auto gps = probe_location(items[i], env, &unread);
    // The entry keeps the path and mtime the caller passed, not the resolved path, so later
    // lookups by stored path match.
    out[i] = ProbedItem{items[i].path, AutoEntry{items[i].mtime, gps, kProbeReader}, std::move(unread)};
  });
  return out;
}

}  // namespace tolvane::places::location
