/*
 * Makes and checks the signed session cookie of the sharing server, and limits how often access
 * codes can be guessed. session_token() derives a token from secret, code and issue time;
 * session_cookie_valid() finds the cookie, reads the time back out of it and has the whole token
 * computed again for comparison. No list of sessions is needed, and a changed code or secret ends
 * the sessions made with the old one. LoginFailures works apart from this, keeping its counts in
 * memory under one mutex.
 */
#include "share/auth.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>

namespace tolvane::share {
namespace {

// Names this use of the digest; fixed for good, or every cookie lapses on the next start.
constexpr std::string_view kSessionTag = "tolvane-share-session";  // 21 bytes
static_assert(kSessionTag.size() == 21);

// The code point of the UTF-8 sequence at `i` and its length; (0xFFFD, 1) for a broken one.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // A continuation byte in the lead position (80 to BF) gives 0 and is treated as broken.
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  // The mask strips the length bits of the lead byte. For E2 80 89, n is 3 and the mask 0x0F, so c
  // goes from 2 to 0x80 to 0x2009, a thin space.
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto x = static_cast<unsigned char>(s[i + k]);
    if ((x & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (x & 0x3F);
  }
  return {c, n};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned, since a negative char would index before the start of kDigits.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string tagged_digest(std::string_view tag, std::string_view a, std::string_view b) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  const unsigned char zero = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, tag.data(), tag.size());
  // The zero byte keeps the parts apart: "ab", "c" and "a", "bc" give different digests, as long
  // as the parts hold no zero byte themselves.
  EVP_DigestUpdate(ctx, &zero, 1);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, &zero, 1);
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

// The issue time stands in the clear so that the check can read it, and under the HMAC so that
// altering it invalidates the token.
std::string session_token(std::string_view secret, std::string_view code, std::int64_t issued) {
  const std::string when = std::to_string(issued);
  std::string message(kSessionTag);
  message.push_back('\0');
  message.append(code);
  message.push_back('\0');
  message += when;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  return when + "." + hex_lower(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// Wall-clock time, because issue times must stay comparable across restarts; the lockout uses the
// steady clock instead.
std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into one that stops early.
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    acc = acc | static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  }
  return acc == 0;
}

std::string trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, n] = decode_at(text, begin);
    if (!is_unicode_space(c)) break;
    begin += n;
  }
  // Scans forward, as a sequence is decoded from its lead byte, and moves end past each character
  // that is not a space. For " a b " begin is 1 and end becomes 4, giving "a b"; text of spaces
  // alone leaves end at begin, so the result is empty.
  std::size_t end = begin, i = begin;
  while (i < text.size()) {
    auto [c, n] = decode_at(text, i);
    i += n;
    if (!is_unicode_space(c)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> cookie_piece_value(std::string_view piece, std::string_view name) {
  const std::string p = trim_unicode_space(piece);
  // Splitting at the first '=' lets the value contain more of them. Space before the '=' stays
  // part of the name, which then does not match.
  const auto eq = p.find('=');
  if (eq == std::string::npos) return std::nullopt;
  if (std::string_view(p).substr(0, eq) != name) return std::nullopt;
  return p.substr(eq + 1);
}

namespace {

// Whether `value` is a token of this secret and code, issued within the cookie's lifetime.
bool token_valid(std::string_view value, std::string_view secret, std::string_view code, std::int64_t now) {
  const auto dot = value.find('.');
  // The largest 64-bit time has 19 digits. Nineteen digits can still overflow, which from_chars
  // reports below; the digit test also refuses the minus sign that from_chars would accept.
  if (dot == std::string_view::npos || dot == 0 || dot > 19) return false;
  if (!std::all_of(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(dot),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::int64_t issued = 0;
  const auto r = std::from_chars(value.data(), value.data() + dot, issued);
  if (r.ec != std::errc() || r.ptr != value.data() + dot) return false;
  // Both limits are inclusive: at now = 10000000, issue times from 7408000 to 10000300 pass.
  if (issued > now + kCookieClockSkew || now - issued > static_cast<std::int64_t>(kCookieMaxAge)) return false;
  // Comparing the whole value, time included, also refuses other spellings of the same number,
  // such as one with leading zeros.
  return tokens_equal(value, session_token(secret, code, issued));
}

}  // namespace

bool session_cookie_valid(const std::vector<std::string>& cookie_headers, std::string_view secret,
                          std::string_view code, std::int64_t now) {
  for (const auto& header : cookie_headers) {
    const bool clean = std::all_of(header.begin(), header.end(), [](char ch) {
      const auto u = static_cast<unsigned char>(ch);
      return u == '\t' || (u >= 0x20 && u <= 0x7E);
    });
    // A header with any other byte is passed over whole, but later headers are still read.
    if (!clean) continue;
    std::size_t i = 0;
    // i may equal the size after a trailing ';', which yields one last empty piece.
    while (i <= header.size()) {
      const auto j = header.find(';', i);
      const auto end = j == std::string::npos ? header.size() : j;
      if (auto v = cookie_piece_value(std::string_view(header).substr(i, end - i), kCookieName)) {
        return token_valid(*v, secret, code, now);
      }
      if (j == std::string::npos) break;
      i = j + 1;
    }
  }
  return false;
}

// Max-Age is the same constant that token_valid() applies, so browser and server agree on the
// lifetime.
std::string login_cookie(std::string_view token) {
  return std::string(kCookieName) + "=" + std::string(token) + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
         std::to_string(kCookieMaxAge);
}

// Name and Path must match those of login_cookie(), or the browser keeps the old cookie.
std::string logout_cookie() { return std::string(kCookieName) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"; }

LoginFailures::Outcome LoginFailures::attempt(const std::string& address, std::string_view submitted,
                                              std::string_view code, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (auto it = table_.find(address); it != table_.end()) {
    // The window runs from the first wrong code and is not extended by later ones. After the
    // eighth, even the right code gets Locked until more than 600 seconds have passed since that
    // first one.
    if (now - it->second.since > kLockoutWindow) {
      table_.erase(it);
    } else if (it->second.failures >= kLockoutFailures) {
      return Outcome::Locked;
    }
  }
  while (!recent_.empty() && now - recent_.front() > kGlobalWrongWindow) recent_.pop_front();
  if (recent_.size() >= kGlobalWrongLimit) return Outcome::Busy;
  if (tokens_equal(submitted, code)) {
    // A success clears this address only; its earlier wrong codes stay in recent_ and still count
    // towards the global limit.
    table_.erase(address);
    return Outcome::Accepted;
  }
  // try_emplace leaves an existing entry alone, so its since keeps the time of the first failure.
  auto it = table_.try_emplace(address, Entry{0, now}).first;
  it->second.failures += 1;
  recent_.push_back(now);
  return Outcome::Wrong;
}

void LoginFailures::sweep(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Uses the same test as attempt(), so a sweep frees memory without changing any login's outcome.
  std::erase_if(table_, [&](const auto& kv) { return now - kv.second.since > kLockoutWindow; });
}

std::size_t LoginFailures::size() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

// An expired entry still reports its count until a sweep or the next attempt removes it.
std::optional<std::uint32_t> LoginFailures::failures(const std::string& address) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(address);
  if (it == table_.end()) return std::nullopt;
  return it->second.failures;
}

}  // namespace tolvane::share
