// Playback proxies: a 720p H.264/AAC copy of a source for the preview player, made by ffmpeg
// in `previews` of the local data folder and named after the path_id of the source's path
// text. A proxy is reused only while it probes as a video and its source still has the size
// and modification time it was made from (recorded in "<proxy>.stamp"). Each running
// transcode is registered under its path text, so a newer request or `cancel_preview` stops
// it. A photo is first decoded upright as the film export decodes it (`media::render_still`),
// so a HEIC or a picture turned by its EXIF orientation plays as it is seen. Progress goes out as
// "preview-progress" {"path", "pct"}. A transcode writes into a journalled work folder
// ("preview_work/<pid>-<n>") until its film is moved into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/dirs.hpp"
#include "util/result.hpp"

namespace tolvane::exporter {

// The payload of "preview-progress"; `pct` is none when the source's length is unknown.
std::string preview_progress_json(const std::string& path, std::optional<std::uint64_t> pct);

// Makes (or finds) the proxy of `path` and answers its full path. Blocks while ffmpeg runs.
// Failures: "File not found", "Failed to start ffmpeg: …", "cancelled", "Couldn't convert
// this video for playback", or the system's text.
Result<std::string> preview_transcode(const platform::AppDirs& dirs, const std::string& path);

// The start-up sweep: removes the work folders of transcodes whose process has ended, and the
// temporary files earlier versions left in `previews`; transcodes that go on keep theirs.
void clean_up_ended_previews(const platform::AppDirs& dirs);

}  // namespace tolvane::exporter
