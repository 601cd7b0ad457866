// Thumbnails and frame images: made under a temporary name, published with a stamp of the
// source's state, kept while current.
#include "media/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <unordered_set>

#include "media/media_internal.hpp"
#include "settings/db.hpp"
#include "util/applog.hpp"
#include "util/files.hpp"
#include "util/log_targets.hpp"

namespace tolvane::media {

using namespace detail;

namespace {

constexpr const char* kLogTarget = util::log_target::kMedia;

}  // namespace

namespace detail {

std::optional<SourceStamp> source_stamp(const fs::path& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::nullopt;
  return SourceStamp{static_cast<uint64_t>(st.st_size), settings::file_mtime_secs(source)};
}

}  // namespace detail

namespace {

std::string stamp_text(const SourceStamp& s) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, s.size);
  *r.ptr++ = ' ';
  r = std::to_chars(r.ptr, buf + sizeof buf, s.mtime);
  return std::string(buf, r.ptr) + "\n";
}

std::optional<SourceStamp> read_stamp(const fs::path& destination) {
  const fs::path p = stamp_path(destination);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[96];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  if (text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  SourceStamp s;
  const auto size_part = text.substr(0, space);
  const auto [p1, e1] = std::from_chars(size_part.data(), size_part.data() + size_part.size(), s.size);
  if (e1 != std::errc() || p1 != size_part.data() + size_part.size()) return std::nullopt;
  auto m = parse_f64(text.substr(space + 1));
  if (!m) return std::nullopt;
  s.mtime = *m;
  return s;
}

bool stamp_matches(const SourceStamp& a, const SourceStamp& b) {
  return a.size == b.size && std::fabs(a.mtime - b.mtime) <= 0.5;
}

}  // namespace

namespace detail {

bool current_for(const SourceStamp& now, const fs::path& destination) {
  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  auto stamp = read_stamp(destination);
  return stamp && stamp_matches(*stamp, now);
}

fs::path temp_name(const fs::path& destination) {
  static std::atomic<uint64_t> counter{0};
  const std::string name = destination.stem().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1)) + destination.extension().string();
  return destination.parent_path() / name;
}

bool non_empty_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool publish(const fs::path& tmp, const fs::path& destination, const SourceStamp& stamp) {
  std::error_code ec;
  fs::remove(stamp_path(destination), ec);
  fs::rename(tmp, destination, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  (void)util::write_file(stamp_path(destination), stamp_text(stamp));  // no stamp: made again
  return true;
}

std::string format_seek(double seek) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seek, std::chars_format::fixed, 2);
  if (ec != std::errc()) return "0.00";
  return std::string(buf, end);
}

}  // namespace detail

namespace {

// Why ffmpeg wrote no picture: its own message, else what its ending says. It ends well and
// says nothing when no frame lies where it looked.
std::string ffmpeg_failure(const platform::ProcessOutput& out, std::optional<double> seek, bool looked_at_end) {
  std::string err(trim(lossy_utf8(out.err)));
  if (!err.empty()) return err;
  if (out.term_signal != 0) return "ffmpeg was ended by signal " + std::to_string(out.term_signal);
  if (out.exit_code != 0) return "ffmpeg ended with exit code " + std::to_string(out.exit_code);
  if (seek && *seek > 0)
    return "the video has no frame from " + format_seek(*seek) + " s on" + (looked_at_end ? ", nor in its last 3 seconds" : "");
  return "the video has no frame that ffmpeg can decode";
}

}  // namespace

void detail::warn_thumbnail_failure(const std::string& source, const std::string& why) {
  static std::mutex mu;
  static std::unordered_set<std::string> logged;
  {
    std::lock_guard lock(mu);
    if (!logged.insert(source + '\0' + why).second) return;
  }
  util::applog::logger(kLogTarget)->warn("make_thumbnail failed for {}: {}", source, why);
}

namespace {

// Runs ffmpeg for one frame into `tmp`; true when it wrote it. `filter` goes before the scaling.
// A filter that turns the picture is its only turn: ffmpeg's own turning by the JPEG's EXIF
// orientation is off, or such a picture would be turned twice.
// With `any_frame`, when nothing lies at or after the seek (a clip of a single frame, a length
// that overstates the frames), the clip's last frame is taken.
bool ffmpeg_frame(const MediaTools& tools, const fs::path& source, const fs::path& tmp, std::optional<double> seek,
                  uint32_t height, const std::string& filter = {}, bool any_frame = false) {
  auto attempt = [&](std::vector<std::string> position, bool last_frame) {
    std::vector<std::string> args = {"-v", "error", "-y"};
    if (!filter.empty()) args.push_back("-noautorotate");
    args.insert(args.end(), position.begin(), position.end());
    args.insert(args.end(), {"-protocol_whitelist", "file", "-i", ffmpeg_input(source)});
    // Without a frame limit every frame is written over the last one, so the last remains.
    if (!last_frame) args.insert(args.end(), {"-frames:v", "1"});
    args.insert(args.end(), {"-vf", filter + "scale=-1:" + std::to_string(height), "-q:v", "4", "-update", "1",
                             ffmpeg_input(tmp)});
    auto out = run(tools, tools.ffmpeg, Limit::Stall, source, std::move(args));
    if (!out) {
      // A run its time limit stopped may have left part of an image behind.
      std::error_code ec;
      fs::remove(tmp, ec);
      if (out.timed_out) {
        warn_thumbnail_failure(lossy_utf8(source.native()), out.error);
      } else {
        util::applog::logger(kLogTarget)->warn("make_thumbnail could not spawn ffmpeg for {}: {}",
                                               lossy_utf8(source.native()), out.error);
      }
    }
    return out;
  };
  std::vector<std::string> position;
  if (seek) position = {"-ss", format_seek(*seek)};
  auto out = attempt(position, false);
  if (!out) return false;
  if (out->exit_code == 0 && non_empty_file(tmp)) return true;
  const bool at_end = any_frame && out->exit_code == 0 && seek && *seek > 0;
  if (at_end) {
    auto last = attempt({"-sseof", "-3"}, true);
    if (!last) return false;
    if (last->exit_code == 0 && non_empty_file(tmp)) return true;
  }
  std::error_code ec;
  fs::remove(tmp, ec);
  warn_thumbnail_failure(lossy_utf8(source.native()), ffmpeg_failure(*out, seek, at_end));
  return false;
}

bool copy_file_to(const fs::path& source, const fs::path& tmp) {
  std::error_code ec;
  if (!fs::copy_file(source, tmp, fs::copy_options::overwrite_existing, ec) || ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace

fs::path stamp_path(const fs::path& destination) {
  fs::path p = destination;
  p += ".stamp";
  return p;
}

bool image_is_current(const fs::path& source, const fs::path& destination) {
  auto now = source_stamp(source);
  return now && current_for(*now, destination);
}

void remove_image(const fs::path& destination) {
  std::error_code ec;
  fs::remove(destination, ec);
  fs::remove(stamp_path(destination), ec);
}

namespace {

// ffmpeg_thumbnail; with `any_frame` the clip's last frame when none lies at or after the seek.
bool video_picture(const MediaTools& tools, const fs::path& source, const fs::path& destination,
                   std::optional<double> seek, uint32_t height, bool any_frame) {
  auto now = source_stamp(source);
  if (!now) {
    // Nothing can be read from a source that is gone; an image made earlier is all there is.
    std::error_code ec;
    return fs::exists(destination, ec);
  }
  if (current_for(*now, destination)) return true;
  const fs::path tmp = temp_name(destination);
  if (!ffmpeg_frame(tools, source, tmp, seek, height, {}, any_frame)) return false;
  return publish(tmp, destination, *now);
}

}  // namespace

bool ffmpeg_thumbnail(const MediaTools& tools, const fs::path& source, const fs::path& destination,
                      std::optional<double> seek, uint32_t height) {
  return video_picture(tools, source, destination, seek, height, /*any_frame=*/false);
}

namespace {

bool make_image(const MediaTools& tools, const fs::path& source, std::string_view kind, const fs::path& destination,
                std::optional<double> seek, uint32_t max_height, bool copy_fallback) {
  auto now = source_stamp(source);
  if (!now) {
    std::error_code ec;
    return fs::exists(destination, ec);
  }
  if (current_for(*now, destination)) return true;
  // A thumbnail shows the clip at all costs: its last frame when the seek finds none.
  if (kind != "image") return video_picture(tools, source, destination, seek, max_height, copy_fallback);

  const fs::path tmp = temp_name(destination);
  if (encode_photo(source, destination, tmp, max_height)) return publish(tmp, destination, *now);
  // A HEIF picture that libheif cannot decode is damaged: neither ffmpeg nor a viewer reads it,
  // and a copy under the image's name would only pass the damage on.
  if (is_heif_file(source)) return false;
  // Formats the decoder lacks: one frame by ffmpeg, else the photo itself under the name.
  const std::string upright = orientation_filter(photo_orientation(source));
  if (ffmpeg_frame(tools, source, tmp, seek, max_height, upright)) return publish(tmp, destination, *now);
  if (copy_fallback && copy_file_to(source, tmp)) return publish(tmp, destination, *now);
  return false;
}

}  // namespace

bool make_thumbnail(const MediaTools& tools, const fs::path& source, std::string_view kind, const fs::path& destination,
                    std::optional<double> seek, uint32_t max_height) {
  return make_image(tools, source, kind, destination, seek, max_height, /*copy_fallback=*/true);
}

bool make_frame_image(const MediaTools& tools, const fs::path& source, std::string_view kind,
                      const fs::path& destination, std::optional<double> seek, uint32_t max_height) {
  return make_image(tools, source, kind, destination, seek, max_height, /*copy_fallback=*/false);
}

bool render_still(const MediaTools& tools, const fs::path& source, const fs::path& destination, uint32_t max_height) {
  return make_image(tools, source, "image", destination, std::nullopt, max_height, /*copy_fallback=*/false);
}

bool make_thumbnail(const fs::path& source, std::string_view kind, const fs::path& destination,
                    std::optional<double> seek, uint32_t max_height) {
  return make_thumbnail(default_media_tools(), source, kind, destination, seek, max_height);
}

}  // namespace tolvane::media
