// Readers of positions in binary telemetry tracks: GPMF ("gpmd" streams) and protocol-buffer
// style messages ("djmd" streams). Pure functions of the stream's bytes; truncated or foreign
// data gives none, never a read past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "places/telemetry.hpp"

namespace tolvane::places {

// A base-128 varint of at most 10 bytes at `pos`, which it advances; none when the data ends
// inside it or it runs past 10 bytes.
std::optional<std::uint64_t> read_varint(std::string_view bytes, std::size_t& pos);

// The first plausible GPS5/GPS9 sample of a GPMF stream, scaled by its container's SCAL.
std::optional<Location> parse_gpmf_gps(std::string_view bytes);

// The first plausible position message (field 2 latitude, field 3 longitude as doubles in
// degrees, optional field 1 of 0 or 1), searched through nested messages up to 10 levels deep.
std::optional<Location> parse_binary_telemetry_gps(std::string_view bytes, unsigned depth = 0);

}  // namespace tolvane::places
