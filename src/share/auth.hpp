// Sharing server sign-in: the session token that the cookie carries, the cookie reader, the
// constant-time comparison, and the per-address lockout of wrong access codes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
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
inline constexpr std::chrono::seconds kLockoutSweepEvery{30};
inline constexpr std::uint64_t kCookieMaxAge = 2592000;
// A session token names when it was issued; one from further ahead than this is refused.
inline constexpr std::int64_t kCookieClockSkew = 300;
// Wrong codes from all addresses together: once this many were judged within the window, no
// code is judged until the oldest of them is older than the window.
inline constexpr std::size_t kGlobalWrongLimit = 64;
inline constexpr std::chrono::seconds kGlobalWrongWindow{60};

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex_lower(std::string_view bytes);
// SHA-256 over tag, 0, a, 0, b: the digest's 32 raw bytes.
std::string tagged_digest(std::string_view tag, std::string_view a, std::string_view b);

// The session token issued at `issued` (seconds since 1970): that number in decimal, ".", and
// 64 lower-case hexadecimal characters of an HMAC-SHA-256 keyed with the secret over the session
// tag, the code and the issue time.
std::string session_token(std::string_view secret, std::string_view code, std::int64_t issued);
// Seconds since 1970 now.
std::int64_t unix_seconds_now();
// Length first, then every byte without stopping at the first difference.
bool tokens_equal(std::string_view a, std::string_view b);

// Unicode white space trimmed from both ends of UTF-8 text.
std::string trim_unicode_space(std::string_view text);
// The value of one "name=value" piece of a Cookie header when its name is `name` exactly.
std::optional<std::string> cookie_piece_value(std::string_view piece, std::string_view name);
// Whether the first session cookie piece of the Cookie headers (in order) holds a token of this
// secret and code issued no more than the cookie's lifetime before `now` (seconds since 1970).
bool session_cookie_valid(const std::vector<std::string>& cookie_headers, std::string_view secret,
                          std::string_view code, std::int64_t now = unix_seconds_now());

// The Set-Cookie values of a login and a logout.
std::string login_cookie(std::string_view token);
std::string logout_cookie();

// Wrong-code counting per client address, and of all addresses together. The lockout check,
// the code comparison and the count happen under one lock, so parallel guesses can never exceed
// either bound. Every wrong code counts in the global bound, the first one of a new address too:
// once kGlobalWrongLimit were judged within kGlobalWrongWindow, every attempt is held off (Busy,
// its code not judged, nothing counted), so all addresses together get at most that many
// guesses a window however many addresses they use; a minute after the guessing stops, codes
// are judged again, a user's right code included.
class LoginFailures {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { Accepted, Wrong, Locked, Busy };

  // Judges one login attempt of `address` (4 or 16 bytes) with the trimmed `submitted` code.
  Outcome attempt(const std::string& address, std::string_view submitted, std::string_view code,
                  Clock::time_point now = Clock::now());
  // Drops the entries whose window expired; run from a timer, never by a login.
  void sweep(Clock::time_point now = Clock::now());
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
  std::deque<Clock::time_point> recent_;  // wrong codes of all addresses in the window, oldest first
};

}  // namespace tolvane::share
