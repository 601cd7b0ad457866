// Editing-program project files: the timeline's clips back to back on one picture track, as an
// FCPXML 1.10 document or a CMX-style edit decision list, each clip pointing at its source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "export/compose.hpp"
#include "util/result.hpp"

namespace tolvane::exporter {

// "&", "<", ">" and '"' as entities; apostrophes stay.
std::string xml_escape(std::string_view text);

// The file URL of a clip path: "\" becomes "/", "file://" is put before it ("file:///" when it
// does not begin with "/"), and "%", "#", "?" and spaces are percent-encoded.
std::string file_url(std::string_view path);

// FCPXML time value of `seconds` on the grid of rate `r`: round(seconds × r) × N + "/" + D + "s".
std::string fcpxml_time(double seconds, double r);
// Non-drop-frame timecode hh:mm:ss:ff of `seconds` at rate `r` (base round(r)).
std::string edl_timecode(double seconds, double r);
// The same of a frame count at rate `r`.
std::string edl_frame_timecode(std::int64_t frames, double r);

// Writes the project file of `req` to `req.out` and answers `req.out`. Fails with "时间线为空"
// for no clips, with a clear text for a frame rate below 0.5 (or not a number) and for an
// output that is one of the sources, and with the system's text when the file cannot be
// written; an earlier file at `out` is then left as it was.
Result<std::string> write_nle_project(const NleRequest& req);

}  // namespace tolvane::exporter
