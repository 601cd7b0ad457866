// The system's credential store (Secret Service through libsecret). Every call is bounded: a
// store that does not answer (a silent service, an unlock prompt nobody answers) fails the call
// after `kTimeLimit` with a message that says so, and from then on every call of this process
// fails at once with that message, so no caller waits on it twice.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tolvane::platform::secrets {

inline constexpr std::chrono::seconds kTimeLimit{4};

// The stored secret named `name`, or nothing when there is none.
Result<std::optional<std::string>> lookup(std::string_view name);
// Stores (or replaces) the secret; an empty value removes it.
Status store(std::string_view name, std::string_view label, std::string_view value);

}  // namespace tolvane::platform::secrets
