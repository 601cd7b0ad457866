// The system's credential store (Secret Service through libsecret). There is no clear-text
// fallback: without a reachable store, saving fails with a message that says so.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tolvane::platform::secrets {

// The stored secret named `name`, or nothing when there is none.
Result<std::optional<std::string>> lookup(std::string_view name);
// Stores (or replaces) the secret; an empty value removes it.
Status store(std::string_view name, std::string_view label, std::string_view value);

}  // namespace tolvane::platform::secrets
