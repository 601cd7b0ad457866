// SipHash-c-d (Aumasson & Bernstein). path_id uses SipHash-1-3 with zero keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvane::util {

// SipHash with `c` compression and `d` finalisation rounds over the bytes of `data`.
std::uint64_t siphash(std::string_view data, std::uint64_t k0, std::uint64_t k1, int c, int d);

inline std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  return siphash(data, k0, k1, 1, 3);
}

}  // namespace tolvane::util
