// Fuzz target of the telemetry readers: the GPMF and protocol-buffer readers get the raw
// input; the SRT reader gets it as text. Any answer must be a plausible position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "places/binary_telemetry.hpp"
#include "places/telemetry.hpp"

using namespace tolvane::places;

namespace {
void check(const std::optional<Location>& loc) {
  if (loc && !is_plausible_location(loc->first, loc->second)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(parse_gpmf_gps(bytes));
  check(parse_binary_telemetry_gps(bytes, 0));
  check(parse_srt_telemetry(bytes));
  std::size_t pos = 0;
  while (pos < bytes.size() && read_varint(bytes, pos)) {
  }
  return 0;
}
