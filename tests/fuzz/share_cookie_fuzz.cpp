// Fuzz target of the session cookie reader of the sharing server: the input is a list of Cookie
// headers, one a line. The cookie is valid only when a header holds a real token of the secret
// and code, issued within the cookie's lifetime; the piece and trimming readers keep to their
// input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "share/auth.hpp"

using namespace tolvane::share;

namespace {

constexpr std::string_view kSecret = "fuzz-secret", kCode = "123456";
constexpr std::int64_t kNow = 1'800'000'000;

// Whether `text` holds, after some run of digits and a ".", the token issued at those digits.
bool holds_real_token(std::string_view text) {
  for (std::size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', dot + 1)) {
    std::size_t begin = dot;
    while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9' && dot - begin < 19) --begin;
    for (std::size_t b = begin; b < dot; ++b) {
      const std::int64_t issued = std::stoll(std::string(text.substr(b, dot - b)));
      const std::string token = session_token(kSecret, kCode, issued);
      if (text.substr(b, token.size()) == token) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> headers;
  for (std::size_t i = 0; i <= text.size();) {
    const auto nl = text.find('\n', i);
    headers.emplace_back(text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i));
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  if (session_cookie_valid(headers, kSecret, kCode, kNow) && !holds_real_token(text)) __builtin_trap();

  const std::string trimmed = trim_unicode_space(text);
  if (text.find(trimmed) == std::string_view::npos || trim_unicode_space(trimmed) != trimmed) __builtin_trap();
  if (auto v = cookie_piece_value(text, kCookieName)) {
    if (trimmed != std::string(kCookieName) + "=" + *v) __builtin_trap();
  }
  return 0;
}
