// The fuzz build links the telemetry readers without the media module; stream extraction, the
// one user of this helper, is never called by the fuzz target.
#include "media/media.hpp"

namespace tolvane::media {
std::string ffmpeg_input(const fs::path& path) { return "file:" + path.string(); }
}  // namespace tolvane::media
