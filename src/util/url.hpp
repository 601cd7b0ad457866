// Percent-decoding of URL parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::util {

// The bytes a percent-encoded text stands for; nothing for a broken escape. With
// `plus_is_space` (form fields and query strings), "+" is a space.
std::optional<std::string> percent_decode_bytes(std::string_view s, bool plus_is_space = false);

}  // namespace tolvane::util
