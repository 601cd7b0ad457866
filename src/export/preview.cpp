#include "export/preview.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <memory>

#include "export/filters.hpp"
#include "settings/db.hpp"
#include "export/preview_jobs.hpp"
#include "media/media.hpp"
#include "platform/events.hpp"
#include "platform/run_journal.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tolvane::exporter {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kProxyHeight = 720;
constexpr std::string_view kPreviewWork = "preview_work";

void emit_progress(const std::string& path, std::optional<std::uint64_t> pct) {
  platform::events::emit_json("preview-progress", preview_progress_json(path, pct));
}

// The source's state as "size mtime-nanoseconds"; none when it cannot be read.
std::optional<std::string> source_state(const fs::path& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::nullopt;
  return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
         "\n";
}

fs::path stamp_of(const fs::path& proxy) {
  fs::path p = proxy;
  p += ".stamp";
  return p;
}

// "out_time_us=<number>": the number, when the rest reads as one.
std::optional<double> out_time_us(std::string_view line) {
  constexpr std::string_view kKey = "out_time_us=";
  if (!line.starts_with(kKey)) return std::nullopt;
  std::string_view rest = line.substr(kKey.size());
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
  double v = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || ptr != rest.data() + rest.size() || rest.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string preview_progress_json(const std::string& path, std::optional<std::uint64_t> pct) {
  util::ordered_json j = util::ordered_json::object();
  j["path"] = path;
  j["pct"] = pct ? util::ordered_json(*pct) : util::ordered_json(nullptr);
  return util::dump_compact(j);
}

Result<std::string> preview_transcode(const platform::AppDirs& dirs, const std::string& path) {
  std::error_code ec;
  const fs::path source = media::real_path(path);
  if (path.find('\0') != std::string::npos || !fs::is_regular_file(source, ec)) return fail("File not found");

  TOLVANE_TRY_ASSIGN(auto local, dirs.local_data());
  const fs::path folder = local / "previews";
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());

  const std::string id = settings::path_id(path);
  const fs::path proxy = folder / (id + ".mp4");
  const fs::path stamp = stamp_of(proxy);
  const std::optional<std::string> state = source_state(source);

  if (fs::exists(proxy, ec)) {
    const auto recorded = util::read_file(stamp);
    if (state && recorded && *recorded == *state && media::probe_video(proxy)) {
      return media::lossy_utf8(proxy.native());
    }
    // Unreadable, or made from an earlier state of the source: made again.
    fs::remove(stamp, ec);
    fs::remove(proxy, ec);
  }

  // The attempt's film, and a photo's picture, are made in a journalled work folder of its own,
  // which the next start removes should this process be killed meanwhile.
  TOLVANE_TRY_ASSIGN(auto work, platform::WorkFolder::make(local / kPreviewWork));
  const fs::path tmp = work.path() / "film.mp4";
  const auto info = media::probe_video(source);
  // A photo is one picture, whose length is known: ffprobe gives a JPEG the length of one frame
  // of a nominal rate and a PNG none at all. Its conversion reports only its start and its end.
  const bool still = media::is_still_image(source, info);
  const bool known = still || (info && info->duration);
  const double duration = known && !still ? *info->duration : 0;

  // A photo is decoded upright by the readers the film export uses (HEIF through libheif, EXIF
  // orientation, CMYK JPEG, AVIF; ffmpeg for the rest), and ffmpeg converts that picture:
  // ffmpeg itself reads no HEIF, and turns a JPEG by its EXIF orientation but no PNG or WebP.
  const fs::path picture = work.path() / "picture.png";
  if (still && !media::render_still(media::default_media_tools(), source, picture, kProxyHeight)) {
    return fail("Couldn't convert this video for playback");
  }
  const fs::path& input = still ? picture : source;

  std::vector<std::string> argv = {media::default_media_tools().ffmpeg,
                                   "-nostdin", "-v", "error", "-nostats", "-progress", "pipe:1", "-y",
                                   "-protocol_whitelist", "file", "-i", media::ffmpeg_input(input), "-vf",
                                   "scale=-2:" + std::to_string(kProxyHeight)};
  for (auto& a : encode_video_args(false)) argv.push_back(std::move(a));
  for (const char* a : {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"}) argv.emplace_back(a);
  argv.push_back(media::ffmpeg_input(tmp));

  platform::Child::Spec spec;
  spec.options.argv = std::move(argv);
  // As long as the source; its progress lines come every half second while it works.
  spec.options.stall_limit = media::default_media_tools().stall_limit;
  spec.stdout_mode = platform::Stdio::Pipe;
  spec.stderr_mode = platform::Stdio::Null;
  auto spawned = platform::Child::spawn(spec);
  if (!spawned) return fail("Failed to start ffmpeg: " + spawned.error());
  std::shared_ptr<platform::Child> child = std::move(*spawned);
  child->close_stdin();

  auto& registry = exporter::preview_jobs();
  {
    std::lock_guard lock(registry.mu);
    std::shared_ptr<platform::Child> replaced = std::exchange(registry.jobs[path], child);
    if (replaced) {
      replaced->kill();
      replaced->wait();
    }
  }

  emit_progress(path, known ? std::optional<std::uint64_t>(0) : std::nullopt);
  std::uint64_t last = 0;
  while (auto line = child->read_line()) {
    if (!media::is_valid_utf8(*line)) break;
    if (!known || still) continue;
    const auto t = out_time_us(*line);
    if (!t) continue;
    const double p = std::clamp(*t / 1'000'000 / duration * 100, 0.0, 99.0);
    const std::uint64_t pct = std::isnan(p) ? 0 : static_cast<std::uint64_t>(p);
    if (pct > last) {
      last = pct;
      emit_progress(path, pct);
    }
  }

  {
    std::lock_guard lock(registry.mu);
    auto it = registry.jobs.find(path);
    if (it == registry.jobs.end() || it->second != child) {
      return fail("cancelled");
    }
    registry.jobs.erase(it);
  }
  const int code = child->wait();
  if (child->timed_out())
    return fail("Couldn't convert this video for playback: " +
                platform::timed_out_text(spec.options, media::lossy_utf8(source.native())));
  if (code != 0 || !fs::exists(tmp, ec)) return fail("Couldn't convert this video for playback");
  fs::rename(tmp, proxy, ec);
  if (ec) return fail(ec.message());
  // The state the transcode started from: a source changed meanwhile is made again next time.
  if (state) (void)util::write_file(stamp, *state);  // without a stamp the proxy is only made again
  emit_progress(path, 100);
  return media::lossy_utf8(proxy.native());
}

void clean_up_ended_previews(const platform::AppDirs& dirs) {
  auto local = dirs.local_data();
  if (!local) return;
  platform::sweep_ended_runs(*local / kPreviewWork);
  // Earlier versions wrote an attempt's files beside the proxies as "<id>.<n>.part.*", which no
  // run makes now: whatever of them is left was cut short.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(*local / "previews", ec)) {
    const std::string name = e.path().filename().string();
    const auto mark = name.find(".part.");
    const auto dot = name.find('.');
    const bool named = dot == 16 && mark != std::string::npos && mark > dot + 1 &&
                       name.find_first_not_of("0123456789abcdef") == dot &&
                       name.find_first_not_of("0123456789", dot + 1) == mark;
    std::error_code rec;
    if (named && fs::is_regular_file(e.symlink_status(rec))) fs::remove(e.path(), rec);
  }
}

}  // namespace tolvane::exporter
