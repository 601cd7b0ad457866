// Fuzz target of the HTTP-date reader of the sharing server's conditional requests. A date it
// reads is written back as the same text (the day name aside), and every time of the years
// 0000 to 9999 reads back from its own text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "share/http_readers.hpp"

using namespace tolvane::share;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = parse_http_date(text)) {
    if (http_date(*t).substr(3) != text.substr(3)) __builtin_trap();
  }
  if (size >= 8) {
    std::int64_t raw = 0;
    std::memcpy(&raw, data, 8);
    constexpr std::int64_t kFirst = -62167219200, kLast = 253402300799;  // 0000-01-01, 9999-12-31 23:59:59
    const std::uint64_t span = static_cast<std::uint64_t>(kLast - kFirst) + 1;
    const auto t = static_cast<std::time_t>(kFirst + static_cast<std::int64_t>(static_cast<std::uint64_t>(raw) % span));
    const auto back = parse_http_date(http_date(t));
    if (!back || *back != t) __builtin_trap();
  }
  return 0;
}
