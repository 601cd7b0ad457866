// The fuzz build links the telemetry readers without the media and process modules; stream
// extraction, the one user of these helpers, is never called by the fuzz target.
#include "media/media.hpp"
#include "platform/process.hpp"

namespace tolvane::media {
std::string ffmpeg_input(const fs::path& path) { return "file:" + path.string(); }
std::string lossy_utf8(std::string_view bytes) { return std::string(bytes); }
}  // namespace tolvane::media
namespace tolvane::platform {
std::string timed_out_text(const ProcessOptions&, std::string_view) { return {}; }
}  // namespace tolvane::platform
