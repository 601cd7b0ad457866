// Fuzz target of the URL readers of the sharing server: the percent-decoding of keys and query
// parts, the route path and the download query. A decoded text is written back by encoding it
// again; a route's key is one segment of the path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "share/http_readers.hpp"
#include "util/url.hpp"

using namespace tolvane;

namespace {

std::string encode_all(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (bool plus : {false, true}) {
    if (auto d = util::percent_decode_bytes(text, plus)) {
      if (d->size() > text.size()) __builtin_trap();
      if (util::percent_decode_bytes(encode_all(*d), plus) != *d) __builtin_trap();
      if (!plus && util::percent_decode_keeping_broken(text) != *d) __builtin_trap();
    }
  }
  (void)util::percent_decode_keeping_broken(text);

  const std::string_view path = text.substr(0, text.find('?'));
  for (const char* pattern : {"/t/{key}", "/m/{key}", "/d/{key}", "/api/search", "/"}) {
    std::string key;
    if (!share::route_fits(pattern, path, key)) continue;
    const std::string_view p(pattern);
    const auto brace = p.find("{key}");
    if (brace == std::string_view::npos) {
      if (path != p || !key.empty()) __builtin_trap();
    } else if (key.empty() || key.find('/') != std::string::npos || std::string(p.substr(0, brace)) + key != path) {
      __builtin_trap();
    }
  }

  if (const auto q = text.find('?'); q != std::string_view::npos) (void)share::read_stretch(text.substr(q + 1));
  (void)share::read_stretch(text);
  return 0;
}
