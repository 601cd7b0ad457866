// Sharing server sign-in: the session token that the cookie carries, the cookie reader, the
// constant-time comparison, and the per-address lockout of wrong access codes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::share {

inline constexpr const char* kCookieName = "tolvane_share";
inline constexpr std::uint32_t kLockoutFailures = 8;
inline constexpr std::chrono::seconds kLockoutWindow{600};
inline constexpr std::size_t kLockoutSweepAbove = 4096;
inline constexpr std::uint64_t kCookieMaxAge = 2592000;

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex_lower(std::string_view bytes);
// SHA-256 over tag, 0, a, 0, b: the digest's 32 raw bytes.
std::string tagged_digest(std::string_view tag, std::string_view a, std::string_view b);

// 64 lower-case hexadecimal characters: the digest of the session tag, the secret and the code.
std::string session_token(std::string_view secret, std::string_view code);
// Length first, then every byte without stopping at the first difference.
bool tokens_equal(std::string_view a, std::string_view b);

// Unicode white space trimmed from both ends of UTF-8 text.
std::string trim_unicode_space(std::string_view text);
// The value of one "name=value" piece of a Cookie header when its name is `name` exactly.
std::optional<std::string> cookie_piece_value(std::string_view piece, std::string_view name);
// Whether the first session cookie piece of the Cookie headers (in order) holds the token.
bool session_cookie_valid(const std::vector<std::string>& cookie_headers, std::string_view secret,
                          std::string_view code);

// The Set-Cookie values of a login and a logout.
std::string login_cookie(std::string_view token);
std::string logout_cookie();

// Wrong-code counting per client address. The lockout check, the code comparison and the count
// happen under one lock, so parallel guesses from one address can never exceed the limit.
class LoginFailures {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { Accepted, Wrong, Locked };

  // Judges one login attempt of `address` (4 or 16 bytes) with the trimmed `submitted` code.
  Outcome attempt(const std::string& address, std::string_view submitted, std::string_view code,
                  Clock::time_point now = Clock::now());
  std::size_t size() const;
  // The count of an address (tests).
  std::optional<std::uint32_t> failures(const std::string& address) const;

 private:
  struct Entry {
    std::uint32_t failures = 0;
    Clock::time_point since;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> table_;
};

}  // namespace tolvane::share
