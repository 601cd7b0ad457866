// Fuzz target of the download names of the sharing server: whatever bytes a file name holds and
// whatever times a cut asks for, the Content-Disposition value is one line of visible ASCII,
// its plain name stays inside its quotes and its encoded name decodes to the name exactly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "share/files.hpp"
#include "util/url.hpp"

using namespace tolvane::share;

namespace {

void check_disposition(const std::string& name) {
  const std::string v = content_disposition(name);
  for (unsigned char c : v) {
    if (c < 0x20 || c > 0x7E) __builtin_trap();
  }
  constexpr std::string_view kHead = "attachment; filename=\"", kMid = "\"; filename*=UTF-8''";
  if (!std::string_view(v).starts_with(kHead)) __builtin_trap();
  // The plain name holds no quote, so the first one after the head closes it.
  const auto mid = v.find('"', kHead.size());
  if (mid == std::string::npos || v.compare(mid, kMid.size(), kMid) != 0) __builtin_trap();
  if (std::string_view(v).substr(kHead.size(), mid - kHead.size()).find('\\') != std::string_view::npos) __builtin_trap();
  const auto decoded = tolvane::util::percent_decode_bytes(std::string_view(v).substr(mid + kMid.size()));
  if (!decoded || *decoded != name) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16) return 0;
  double start = 0, end = 0;
  std::memcpy(&start, data, 8);
  std::memcpy(&end, data + 8, 8);
  const std::string name(reinterpret_cast<const char*>(data) + 16, size - 16);
  check_disposition(name);
  if (name.find('\0') != std::string::npos) return 0;  // no file name holds one
  const fs::path source(name);
  check_disposition(whole_download_name(source));
  const std::string clip = clip_download_name(source, start, end);
  if (clip.find('/') != std::string::npos) __builtin_trap();
  check_disposition(clip);
  return 0;
}
