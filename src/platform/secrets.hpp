// The system's credential store (Secret Service through libsecret). Every call is bounded: a
// store that does not answer fails the call after `kTimeLimit` with a message that says so, and
// from then on every call of this process fails at once with that message, so no caller waits
// on it twice. A keyring's unlock prompt is a wait of its own: it never counts as silence.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tolvane::platform::secrets {

inline constexpr std::chrono::seconds kTimeLimit{4};
// How long an unlock prompt that the user's own action raised stays on screen.
inline constexpr std::chrono::minutes kPromptLimit{5};

// What a call does when the keyring it needs is locked, or none is set up yet.
enum class Unlock {
  never,     // fails at once with `kLockedText`; nothing is shown
  for_user,  // for the user's own action: the keyring's own prompt, up to `kPromptLimit`
};

// The failure of a call that would need a locked keyring (or a new one) while no prompt may be
// shown, or whose prompt was dismissed or ran out of time.
inline constexpr const char* kLockedText = "the system's keyring is locked";
bool is_locked(const std::string& error);

// The stored secret named `name`, or nothing when there is none. A secret kept in a locked
// keyring is not "none": with `Unlock::never` that is `kLockedText`.
Result<std::optional<std::string>> lookup(std::string_view name, Unlock unlock = Unlock::never);
// Stores (or replaces) the secret in the default keyring; an empty value removes it.
Status store(std::string_view name, std::string_view label, std::string_view value,
             Unlock unlock = Unlock::never);
// Unlocks what reading and writing the entries `names` needs (their keyrings and the default
// one; a default keyring is made first where there is none), with the keyring's own prompt,
// which stays up to `kPromptLimit` for the user. `on_prompt` is called just before a prompt is
// shown. Succeeds when nothing of it is locked any more; `kLockedText` when the prompt was
// dismissed or ran out of time. While the prompt is up, every other call fails at once with
// `kLockedText`.
Status unlock(std::span<const std::string> names, const std::function<void()>& on_prompt = {});

}  // namespace tolvane::platform::secrets
