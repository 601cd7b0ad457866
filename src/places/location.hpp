// Where a file was shot, read from its own metadata: EXIF GPS of photos; for videos the
// container's location tags, a telemetry subtitle file beside the video, binary telemetry
// streams and subtitle tracks, in that order. The first source that yields a position decides.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "places/telemetry.hpp"
#include "media/media.hpp"

namespace tolvane::places::location {

using places::Location;

// The version written into every entry; files probed by older versions without a position are
// probed again.
inline constexpr std::uint32_t kProbeReader = 2;

struct ProbeItem {
  std::string path;
  std::string kind;  // "image" is a photo, anything else a video
  double mtime = 0;
};

// The automatic location entry of a file.
struct AutoEntry {
  double mtime = 0;
  std::optional<Location> gps;
  std::uint32_t reader = kProbeReader;
};

struct ProbedItem {
  std::string path;
  AutoEntry entry;
  // Not empty: why the file could not be read now (a helper program that could not start or
  // was stopped by its time limit); the entry then says nothing of the file.
  std::string unread;
};

// Readers of binary telemetry streams, given the stream's first packets back to back. An empty
// reader skips its streams without running ffmpeg.
struct BinaryTelemetryReaders {
  // Streams tagged "djmd" (protocol-buffer style).
  std::function<std::optional<Location>(std::string_view bytes)> djmd;
  // Streams tagged "gpmd" (GPMF).
  std::function<std::optional<Location>(std::string_view bytes)> gpmf;
};

struct ProbeEnv {
  media::MediaTools tools = media::default_media_tools();
  BinaryTelemetryReaders binary;
};

// The GPS position in a photo's EXIF data (degrees, minutes, seconds as unsigned rationals;
// S and W references negate), unvalidated; none without both coordinates.
std::optional<Location> exif_gps(const std::string& path);

// One file's validated position; none for every failure. When a helper program could not start
// or was stopped by its time limit, `unread` (when given) gets why.
std::optional<Location> probe_location(const ProbeItem& item, const ProbeEnv& env, std::string* unread = nullptr);

// Every item's entry, in input order, probed in parallel on the data-parallel pool. Never fails.
std::vector<ProbedItem> probe_locations(const std::vector<ProbeItem>& items, const ProbeEnv& env = {});

}  // namespace tolvane::places::location
