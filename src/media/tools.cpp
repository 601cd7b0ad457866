// The helper programs' paths and the run of one helper.
#include "media/media.hpp"

#include <cstdlib>
#include <mutex>

#include "media/media_internal.hpp"

namespace tolvane::media {

using namespace detail;

namespace {

std::mutex& tools_mutex() {
  static std::mutex mu;
  return mu;
}
MediaTools& tools_slot() {
  // The slot is filled on the first call, by searching PATH then. Both callers hold tools_mutex
  // while they use the reference, and default_media_tools hands out a copy, so a later replacement
  // doesn't alter a set already in use.
  static MediaTools tools = MediaTools::from_path();
  return tools;
}

}  // namespace

namespace detail {

Ran run(const MediaTools& tools, const std::string& program, Limit limit, const fs::path& file,
        std::vector<std::string> args) {
  platform::ProcessOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back(program);
  for (auto& a : args) options.argv.push_back(std::move(a));
  // A probe is bounded by its whole running time, other runs by how long they stall, so a long job
  // may continue while it makes progress. Setting just one of the two leaves the other at its
  // default.
  const auto span = limit == Limit::Probe ? tools.probe_limit : tools.stall_limit;
  if (limit == Limit::Probe) options.time_limit = span;
  else options.stall_limit = span;
  auto out = tools.runner->run(options);
  Ran ran;
  if (!out) {
    ran.error = out.error();
  } else if (out->timed_out) {
    ran.timed_out = true;
    ran.error = platform::timed_out_text(options, lossy_utf8(file.native()));
  } else {
    ran.output = std::move(*out);
  }
  return ran;
}

}  // namespace detail

MediaTools MediaTools::from_path() {
  MediaTools t;
  const char* path = ::getenv("PATH");
  const std::string path_var = path ? path : "";
  if (auto p = platform::find_program("ffprobe", path_var)) t.ffprobe = p->string();
  if (auto p = platform::find_program("ffmpeg", path_var)) t.ffmpeg = p->string();
  return t;
}

MediaTools default_media_tools() {
  std::lock_guard lock(tools_mutex());
  return tools_slot();
}

void set_default_media_tools(MediaTools tools) {
  std::lock_guard lock(tools_mutex());
  tools_slot() = std::move(tools);
}

std::string ffmpeg_input(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  // The "file:" prefix makes ffmpeg treat the rest as a plain path. Without it, a name with a
  // colon could be read as a protocol, and one starting with a dash as an option.
  return "file:" + abs.string();
}

}  // namespace tolvane::media
