// Percent-decoding of URL parts. The decoders only turn escapes into bytes: what a caller
// refuses in the result (a NUL byte, "..", text that is not UTF-8) stays the caller's rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::util {

// The bytes a percent-encoded text stands for; nothing for a broken escape ("%", "%4", "%zz").
// With `plus_is_space` (form fields and query strings), "+" is a space.
std::optional<std::string> percent_decode_bytes(std::string_view s, bool plus_is_space = false);

// As percent_decode_bytes without "+", but a broken escape stays as it is written.
std::string percent_decode_keeping_broken(std::string_view s);

}  // namespace tolvane::util
