// Sharing settings, sign-in pieces, byte ranges and download names, without a server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "helpers/log_capture.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/secrets.hpp"
#include "share/auth.hpp"
#include "share/files.hpp"
#include "share/http_readers.hpp"
#include "share/control.hpp"
#include "settings/session.hpp"
#include "share/server.hpp"
#include "util/files.hpp"

namespace tolvane::share {
namespace {

namespace fs = std::filesystem;

// A credential store in memory; `usable` false makes every call fail as a silent one, `locked`
// as a locked keyring does (what it keeps is there but cannot be read, nothing can be written).
struct MemoryStore {
  // Tests seed and inspect this map directly, without going through the lambdas, so looking at it
  // does not change `calls`.
  std::map<std::string, std::string> entries;
  bool usable = true;
  bool locked = false;
  // Counted on entry to both lambdas, before the checks for `usable` and `locked`, so a refused
  // call counts too. A value of 0 therefore proves the store was not even asked.
  int calls = 0;
  // Both lambdas capture `this`: the MemoryStore has to outlive the Credentials, and flipping
  // `usable` or `locked` later also affects Credentials handed out earlier.
  Credentials credentials() {
    return Credentials{[this](std::string_view n) -> Result<std::optional<std::string>> {
                         ++calls;
                         if (!usable) return fail("the system's credential store is not available: locked");
                         auto it = entries.find(std::string(n));
                         // An absent name is a success holding no value, and it is tested before
                         // `locked`. A locked store can thus still tell "nothing kept" from "kept
                         // but unreadable", which the locked keyring test depends on.
                         if (it == entries.end()) return std::optional<std::string>();
                         if (locked) return fail(platform::secrets::kLockedText);
                         return std::optional<std::string>(it->second);
                       },
                       [this](std::string_view n, std::string_view v) -> Status {
                         ++calls;
                         if (!usable) return fail("the system's credential store is not available: locked");
                         // Refused before the map is touched, so a locked store keeps its old
                         // value under that name.
                         if (locked) return fail(platform::secrets::kLockedText);
                         entries[std::string(n)] = std::string(v);
                         return {};
                       }};
  }
};

// Lowercase digits only: an uppercase hex string of the right length fails.
bool is_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class ShareConfigTest : public ::testing::Test {
 protected:
  // Built afresh on each call, but over the same folder and the same `store_`, so two loads in one
  // test behave like two starts of the program on one machine.
  ShareEnv env() { return ShareEnv{platform::AppDirs::rooted(tmp_.path()), store_.credentials()}; }
  fs::path file() { return *share_config_path(env()); }
  void write(const std::string& text) {
    fs::create_directories(file().parent_path());
    ASSERT_TRUE(util::write_file(file(), text).ok());
  }
  std::string read() { return util::read_file(file()).value_or("<none>"); }
  test::TempDir tmp_;
  MemoryStore store_;
};

TEST_F(ShareConfigTest, FreshInstallMakesCodeAndSecretAndWritesOnlyEnabledAndPort) {
  const ShareConfig c = load_share_config(env());
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.port, 7319);
  EXPECT_EQ(c.code.size(), 6u);
  EXPECT_EQ(c.code.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_TRUE(is_hex64(c.secret));
  // The whole text is compared, so indentation, key order and the missing final newline are part
  // of the check, and so is the absence of the code and the secret.
  EXPECT_EQ(read(), "{\n  \"enabled\": false,\n  \"port\": 7319\n}");
  EXPECT_EQ(store_.entries["share-code"], c.code);
  EXPECT_EQ(store_.entries["share-secret"], c.secret);
  // A lost file keeps the stored code and secret.
  fs::remove(file());
  // With the file gone the store is the one source left, so equal values here show that a load
  // looks there before making new ones.
  const ShareConfig again = load_share_config(env());
  EXPECT_EQ(again.code, c.code);
  EXPECT_EQ(again.secret, c.secret);
}

TEST_F(ShareConfigTest, CodeAndSecretInTheFileMoveIntoTheStore) {
  // 32 characters are long enough to be kept; a secret of 31 is replaced, as
  // AFileThatNeedsNothingIsLeftAlone shows.
  const std::string secret(32, 's');
  write(R"({"enabled": true, "port": 8080, "code": "1234", "secret": ")" + secret + R"("})");
  const ShareConfig c = load_share_config(env());
  EXPECT_EQ(c, (ShareConfig{true, 8080, "1234", secret}));
  EXPECT_EQ(store_.entries["share-code"], "1234");
  // The rewrite drops both moved keys but carries over the user's own choices, enabled and 8080.
  EXPECT_EQ(read(), "{\n  \"enabled\": true,\n  \"port\": 8080\n}");
}

TEST_F(ShareConfigTest, RepairsAndMalformedFiles) {
  struct Case {
    std::string text;
    // True when the whole file is given up for the defaults; false when at most a single value is
    // repaired.
    bool malformed;
    std::uint16_t port;
  };
  // Port 80 is well formed but out of range, so just the port falls back to 7319, while 1024 is
  // accepted. 70000, -1, 7319.5 and 1e4 are malformed. A known key given twice is malformed, an
  // unknown one given twice is ignored. An array is read by position, enabled then port, and five
  // elements are too many.
  const Case cases[] = {
      {R"({"port": 80})", false, 7319},        {R"({"port": 1024})", false, 1024},
      {R"({"port": 70000})", true, 7319},      {R"({"port": -1})", true, 7319},
      {R"({"port": 7319.5})", true, 7319},     {R"({"port": 1e4})", true, 7319},
      {R"({"code": null})", true, 7319},       {R"({"enabled": "yes"})", true, 7319},
      {R"({"port": 2000, "port": 2001})", true, 7319},
      {R"({"port": 2000} x)", true, 7319},     {R"({"x": 1, "x": 2, "port": 2000})", false, 2000},
      {R"([true, 4000])", false, 4000},        {R"([true, 4000, "abcd", "s", 5])", true, 7319},
      {R"("text")", true, 7319},
  };
  for (const auto& c : cases) {
    // Without this, the secret stored by the previous case would be found again and the hex check
    // below would say nothing about the current text.
    store_.entries.clear();
    write(c.text);
    const ShareConfig got = load_share_config(env());
    EXPECT_EQ(got.port, c.port) << c.text;
    // Checked for malformed texts alone, since a well-formed one such as [true, 4000] may switch
    // sharing on.
    if (c.malformed) {
      EXPECT_FALSE(got.enabled) << c.text;
    }
    EXPECT_TRUE(is_hex64(got.secret)) << c.text;
  }
}

TEST_F(ShareConfigTest, AFileThatNeedsNothingIsLeftAlone) {
  // The minimum length of a code is counted in characters, not bytes, and both values here sit at
  // their minimum: four characters and 32 bytes.
  store_.entries = {{"share-code", "\u00e9\u00e9\u00e9\u00e9"}, {"share-secret", std::string(32, 'a')}};
  write(R"({"enabled": true, "port": 9000, "extra": [1]})");
  const ShareConfig c = load_share_config(env());
  EXPECT_EQ(c.code, "\u00e9\u00e9\u00e9\u00e9");  // four characters, eight bytes
  // The compact layout and the unknown key "extra" survive, which shows the file was not
  // rewritten: a rewrite would have produced the indented two-key form.
  EXPECT_EQ(read(), R"({"enabled": true, "port": 9000, "extra": [1]})");
  // Both values are now one short of their minimum, so each is replaced. That load does rewrite
  // the file, which loses "extra" and takes the standard layout.
  store_.entries["share-code"] = "abc";
  store_.entries["share-secret"] = std::string(31, 'a');
  const ShareConfig r = load_share_config(env());
  EXPECT_EQ(r.code.size(), 6u);
  EXPECT_TRUE(is_hex64(r.secret));
  EXPECT_EQ(read(), "{\n  \"enabled\": true,\n  \"port\": 9000\n}");
}

TEST(ShareAuth, CookiePieces) {
  const std::string token = session_token("secret-secret-secret-secret-1234", "123456", unix_seconds_now());
  // A token is the issue time in seconds, a dot and 64 further characters: with a ten-digit time,
  // 10 + 1 + 64 = 75.
  ASSERT_EQ(token.size(), 64u + 1 + std::to_string(unix_seconds_now()).size());
  struct Case {
    std::vector<std::string> headers;
    bool valid;
  };
  // Digits and the dot have no uppercase form, so this differs from the token just in its hex
  // letters and shows that they are compared case-sensitively. The cast to unsigned char is needed
  // because toupper is undefined for negative values.
  const std::string upper = [&] {
    std::string u = token;
    for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  // The first cookie with the right name decides, so a wrong one ahead of the valid one fails. A
  // later header is still searched when the earlier one lacks the name. A header with bytes
  // outside ASCII is refused even though a valid cookie follows in it.
  const Case cases[] = {
      {{"other=1; tolvane_share=" + token}, true},
      {{"tolvane_share =" + token}, false},
      {{" tolvane_share=" + token + " "}, true},  // the piece is trimmed
      {{"tolvane_share= " + token}, false},       // the value after "=" is not
      {{"tolvane_share=\"" + token + "\""}, false},
      {{"tolvane_share=wrong; tolvane_share=" + token}, false},
      {{"other=1", "tolvane_share=" + token}, true},
      {{"x=\xC3\xA9; tolvane_share=" + token}, false},
      {{"tolvane_share=" + upper}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_cookie_valid(c.headers, "secret-secret-secret-secret-1234", "123456"), c.valid)
        << (c.headers.empty() ? "" : c.headers.back());
  }
  // The access code is part of what the token proves, so changing the code ends the sessions
  // opened with the old one.
  EXPECT_FALSE(session_cookie_valid({"tolvane_share=" + token}, "secret-secret-secret-secret-1234", "654321"));
  // Equal empty strings match, and a common prefix is not enough when the lengths differ.
  EXPECT_TRUE(tokens_equal("", ""));
  EXPECT_FALSE(tokens_equal("abc", "abd"));
  EXPECT_FALSE(tokens_equal("abc", "abcd"));
  // Max-Age is in seconds: 2592000 / 86400 = 30 days.
  EXPECT_EQ(login_cookie(token), "tolvane_share=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000");
}

TEST(ShareAuth, LockoutWindowIsFixedAtTheFirstWrongCode) {
  LoginFailures table;
  using O = LoginFailures::Outcome;
  // Times are passed in rather than read from a clock, so windows of many minutes are tested
  // without waiting.
  const auto t0 = LoginFailures::Clock::time_point{} + std::chrono::hours(1);
  const std::string a = "\x7f\x00\x00\x01", b = "\x0a\x00\x00\x02";
  // Seven is one below the limit of eight, so the right code on the next line is still judged. Had
  // it not cleared the count, the eight wrong codes that follow could not all be answered Wrong.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(table.attempt(a, "x", "1234", t0), O::Wrong);
  EXPECT_EQ(table.attempt(a, "1234", "1234", t0), O::Accepted);  // clears the entry
  EXPECT_FALSE(table.failures(a));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(table.attempt(a, "x", "1234", t0 + std::chrono::seconds(i)), O::Wrong);
  // Even the right code is refused while the address is locked, and the boundary itself still
  // belongs to the window.
  EXPECT_EQ(table.attempt(a, "1234", "1234", t0 + std::chrono::seconds(600)), O::Locked);  // exactly 600 s
  EXPECT_EQ(table.failures(a), 8u);
  EXPECT_EQ(table.attempt(b, "1234", "1234", t0), O::Accepted);  // another address is not affected
  // The wrong codes came at t0 to t0 + 7 s. If each one restarted the window, the lock would last
  // until t0 + 607 s; being Wrong at 601 s shows it runs from the first. The count then starts
  // over at 1.
  EXPECT_EQ(table.attempt(a, "x", "1234", t0 + std::chrono::seconds(601)), O::Wrong);
  EXPECT_EQ(table.failures(a), 1u);
}

TEST(ShareAuth, WrongCodesOfAllAddressesTogetherAreBounded) {
  using namespace std::chrono_literals;
  LoginFailures table;
  using O = LoginFailures::Outcome;
  const auto t0 = LoginFailures::Clock::time_point{} + 1h;
  // Four raw bytes, 10 followed by the low 24 bits of `i`, so each `i` used here gives a different
  // address. The braces build the string byte by byte, so zero bytes are kept.
  auto addr = [](int i) { return std::string{10, static_cast<char>(i >> 16), static_cast<char>(i >> 8), static_cast<char>(i)}; };
  // 3,000 new addresses with one guess each: the first guess of an address counts like any.
  std::map<O, int> burst;
  // All 3,000 guesses fall within three seconds, hence within one global window, and no address
  // comes twice, so the limit per address plays no part.
  for (int i = 0; i < 3000; ++i) burst[table.attempt(addr(i), "x", "1234", t0 + i * 1ms)]++;
  EXPECT_EQ(burst, (std::map<O, int>{{O::Wrong, static_cast<int>(kGlobalWrongLimit)}, {O::Busy, 3000 - static_cast<int>(kGlobalWrongLimit)}}));
  EXPECT_FALSE(table.failures(addr(2999)));  // held off, not counted
  EXPECT_EQ(table.attempt(addr(5000), "1234", "1234", t0 + 3s), O::Busy);  // nothing is judged
  // Ten minutes of two guesses a second from new addresses, a user who mistyped once among
  // them: at most the bound's worth judged in any window.
  const auto t1 = t0 + 10min;
  // By now the burst has left the global window, so this guess is judged. It puts one failure on
  // the address whose right code is tried again below.
  EXPECT_EQ(table.attempt(addr(6000), "1243", "1234", t1), O::Wrong);
  // Times of the guesses that were really compared with the code; those answered Busy are left
  // out.
  std::vector<LoginFailures::Clock::time_point> judged;
  for (int i = 0; i < 1200; ++i) {
    const auto at = t1 + 1s + i * 500ms;
    if (table.attempt(addr(7000 + i), "x", "1234", at) == O::Wrong) judged.push_back(at);
    // Every 50 seconds the right code is tried too, and it is held off as long as the guessing
    // keeps the global bound used up.
    if (i % 100 == 99) {
      EXPECT_EQ(table.attempt(addr(6000), "1234", "1234", at), O::Busy) << i;
    }
  }
  // Compares each judged guess with the one kGlobalWrongLimit places before it. If those two are
  // more than a window apart, no window can hold more than the limit.
  for (std::size_t k = kGlobalWrongLimit; k < judged.size(); ++k) {
    EXPECT_GT(judged[k] - judged[k - kGlobalWrongLimit], kGlobalWrongWindow);
  }
  // The opposite check: guesses answered Busy must not prolong the hold, or far fewer than nine
  // limits' worth would be judged in these ten minutes.
  EXPECT_GE(judged.size(), 9 * kGlobalWrongLimit);
  // A minute after the guessing stopped the user's right code gets in.
  const auto end = t1 + 1s + 1199 * 500ms;
  EXPECT_EQ(table.attempt(addr(6000), "1234", "1234", end + kGlobalWrongWindow + 1s), O::Accepted);
}

TEST(ShareAuth, ExpiredEntriesGoOnlyWithTheSweep) {
  using namespace std::chrono_literals;
  LoginFailures table;
  const auto t0 = LoginFailures::Clock::time_point{} + 1h;
  // Eight minutes of as many wrong codes from new addresses as the global bound lets in.
  const auto minute = kGlobalWrongWindow + 1s;
  for (int m = 0; m < 8; ++m) {
    for (int k = 0; k < static_cast<int>(kGlobalWrongLimit); ++k) {
      // Rounds are spaced 64 apart, which keeps their addresses distinct as long as
      // kGlobalWrongLimit is at most 64. With a higher limit the rounds would overlap and `made`
      // would no longer match the table's size.
      const int i = m * 64 + k;
      const std::string a{10, 1, static_cast<char>(i >> 8), static_cast<char>(i & 255)};
      ASSERT_EQ(table.attempt(a, "x", "1234", t0 + m * minute), LoginFailures::Outcome::Wrong);
    }
  }
  const std::size_t made = 8 * kGlobalWrongLimit;
  ASSERT_EQ(table.size(), made);
  // A wrong code long after the window leaves the other entries to the sweep.
  const auto last = t0 + 7 * minute;
  // At this time the earlier entries have all run out, yet the size grows by exactly one: an
  // attempt does not clean up after other addresses.
  table.attempt(std::string{10, 2, 0, 0}, "x", "1234", last + kLockoutWindow + 1s);
  EXPECT_EQ(table.size(), made + 1);
  table.sweep(last + kLockoutWindow);  // exactly the window: the last minute's still count
  // What remains is the last round, exactly at the edge of its window, plus the address added just
  // above.
  EXPECT_EQ(table.size(), kGlobalWrongLimit + 1);
  // One second later the last round has lapsed as well, and the entry made at this very moment
  // stays.
  table.sweep(last + kLockoutWindow + 1s);
  EXPECT_EQ(table.size(), 1u);
}

TEST(ShareAuth, SessionTokensLapseWithTheirIssueTime) {
  const std::string secret = "secret-secret-secret-secret-1234", code = "123456";
  // A fixed present, handed to the check as its fourth argument, so the age limits can be hit to
  // the second.
  const std::int64_t now = 1'800'000'000;
  const std::int64_t max_age = static_cast<std::int64_t>(kCookieMaxAge);
  struct Case {
    std::string value;
    bool valid;
  };
  const std::string fresh = session_token(secret, code, now);
  // Both ends are inclusive: a token aged exactly kCookieMaxAge, or issued exactly
  // kCookieClockSkew ahead, still counts, and one second more does not. The part after the dot
  // covers the issue time, so changing the time alone invalidates the token. A leading sign or a
  // missing time is refused too.
  const Case cases[] = {
      {fresh, true},
      {session_token(secret, code, now - max_age), true},
      {session_token(secret, code, now - max_age - 1), false},
      {session_token(secret, code, now + kCookieClockSkew), true},
      {session_token(secret, code, now + kCookieClockSkew + 1), false},
      {session_token(secret, "654321", now), false},
      {session_token("another-secret", code, now), false},
      {std::to_string(now - 1) + fresh.substr(fresh.find('.')), false},  // a moved issue time
      {"+" + fresh, false},
      {fresh.substr(fresh.find('.')), false},
      {fresh.substr(fresh.find('.') + 1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_cookie_valid({"tolvane_share=" + c.value}, secret, code, now), c.valid) << c.value;
  }
}

TEST(ShareFiles, CutRoomBoundsGuestsAndBytes) {
  test::TempDir tmp;
  CutRoom room;
  // The values are the total room (8 MiB), the disk space that has to stay free (none) and the
  // number of cuts per guest.
  room.set_bounds({8u << 20, 0, 2});
  // The returned handles have to be kept: a guest's place and reserved bytes last as long as its
  // handle, and reset() gives them back.
  auto a1 = room.enter("a"), a2 = room.enter("a");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(room.enter("a"));  // waiting, running or being sent: two per guest
  auto b1 = room.enter("b");
  ASSERT_TRUE(b1);
  // Each budget is at most half the room; the room shrinks by what the others hold.
  EXPECT_EQ(room.reserve(a1, tmp.path(), tmp.path() / "a1.mp4"), 4u << 20);
  EXPECT_EQ(room.reserve(a2, tmp.path(), tmp.path() / "a2.mp4"), 4u << 20);
  EXPECT_EQ(room.reserve(b1, tmp.path(), tmp.path() / "b1.mp4"), 0u);
  room.settle(a1, 1u << 20);  // a1 is cut: it holds its size
  // a1 now holds 1 MiB instead of 4 and a2 still holds 4, so 8 - 5 = 3 MiB are left, below the cap
  // of half the room.
  EXPECT_EQ(room.reserve(b1, tmp.path(), tmp.path() / "b1.mp4"), 3u << 20);
  a1.reset();  // sent
  EXPECT_TRUE(room.enter("a"));
  // A file nobody holds counts; the free space bounds every budget.
  ASSERT_TRUE(util::write_file(tmp.path() / "left.mkv", std::string(3u << 20, 'x')).ok());
  auto c1 = room.enter("c");
  // a2 holds 4 MiB, b1 holds 3 and the stray file takes 3: 10 of 8 MiB, so nothing is left. Had
  // the file not counted, 1 MiB would have been offered.
  EXPECT_EQ(room.reserve(c1, tmp.path(), tmp.path() / "c1.mp4"), 0u);
  // The room is now huge, but no disk has 2^62 bytes to spare, so the demand for free space alone
  // brings the budget to 0.
  room.set_bounds({1ull << 40, 1ull << 62, 2});
  EXPECT_EQ(room.reserve(c1, tmp.path(), tmp.path() / "c1.mp4"), 0u);
}

TEST(ShareServerPieces, HttpDatesAreReadInTheirOneFormOnly) {
  struct Case {
    std::string text;
    std::optional<std::time_t> time;
  };
  // 29 February passes because 2024 is a leap year, while 31 February is refused rather than
  // rolled over into March. The older dash-separated and asctime forms give no value, nor does an
  // unknown day name.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},  // the day name is not checked against the date
      {"Sat, 31 Feb 2024 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, -6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.time) << c.text;
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(ShareServerPieces, SessionFoldersAreReadAgainOnlyWhenTheFileChanges) {
  test::TempDir tmp;
  const auto dirs = platform::AppDirs::rooted(tmp.path());
  const fs::path file = *dirs.app_data() / "session.json";
  ASSERT_TRUE(util::write_file(file, R"({"sources":["/v/one"],"items":[{"id":"x"}]})").ok());
  SessionFolders folders(dirs);
  // Three calls, one read: the first fills the cache and the others find the file unchanged.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(folders.get(), std::vector<fs::path>{"/v/one"});
  EXPECT_EQ(folders.reads(), 1u);
  // A session the program writes itself is known without reading the file (a large library's
  // item list costs a pass over its text).
  ASSERT_TRUE(settings::write_session(dirs, {"/v/two", "/v/three"}, util::json::array()).ok());
  EXPECT_EQ(folders.get(), (std::vector<fs::path>{"/v/two", "/v/three"}));
  // Still one read, although the file on disk is new: write_session made the folders known
  // directly.
  EXPECT_EQ(folders.reads(), 1u);
  // Written again from outside: read again.
  ASSERT_TRUE(util::write_file(file, R"({"sources":["/v/six","/v/ten"],"items":[]})").ok());
  EXPECT_EQ(folders.get(), (std::vector<fs::path>{"/v/six", "/v/ten"}));
  EXPECT_EQ(folders.reads(), 2u);
  // A vanished file empties the list instead of leaving the last known folders in use. Asking
  // twice checks that this answer is stable as well.
  fs::remove(file);
  EXPECT_TRUE(folders.get().empty());
  EXPECT_TRUE(folders.get().empty());
}

TEST(ShareAuth, ParallelWrongGuessesNeverPassTheLimit) {
  LoginFailures table;
  // Atomic because 64 threads increment them. `locked` collects each outcome other than Wrong, so
  // the two must add up to 640.
  std::atomic<int> wrong{0}, locked{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) {
    // The lambda works on this function's locals by reference, so the threads must be joined
    // before the counters are read or go out of scope.
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k) {
        (table.attempt("\x01\x02\x03\x04", "guess", "1234") == LoginFailures::Outcome::Wrong ? wrong : locked)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Exactly eight, not about eight: checking the limit and counting the failure have to be one
  // step, or two threads could both see seven failures and both be judged.
  EXPECT_EQ(wrong.load(), 8);
  EXPECT_EQ(locked.load(), 640 - 8);
}

TEST(ShareFiles, ByteRanges) {
  struct Case {
    std::optional<std::string> header;
    RangeAnswer::Kind kind;
    // Both positions are inclusive, as in the header itself: 0 to 999 is a whole file of 1000
    // bytes.
    std::uint64_t first, last;
  };
  // A thousand single-byte ranges, 0-0, 2-2, 4-4 and so on, none overlapping. The list is still
  // answered Unsatisfiable, unlike the two ranges of the Multiple case.
  std::string thousand = "bytes=";
  for (int i = 0; i < 1000; ++i) thousand += std::to_string(i * 2) + "-" + std::to_string(i * 2) + ",";
  // Drops the last comma, so the list is not refused merely for ending in an empty range.
  thousand.pop_back();
  using K = RangeAnswer::Kind;
  // For a file of 1000 bytes, "-100" means the last hundred, 900 to 999, and an end past the file
  // is cut to 999. "-5000" covers everything but remains Partial. Reversed or overlapping ranges,
  // signs, leading zeros, other units and numbers too large for 64 bits are all Unsatisfiable.
  const Case cases[] = {
      {std::nullopt, K::Whole, 0, 0},        {"bytes=0-", K::Partial, 0, 999},
      {"bytes=-100", K::Partial, 900, 999},  {"bytes=10-5000", K::Partial, 10, 999},
      {"bytes=-5000", K::Partial, 0, 999},   {"bytes=0-1,5-9", K::Multiple, 0, 0},
      {"bytes=2000-", K::Unsatisfiable, 0, 0}, {"bytes=abc", K::Unsatisfiable, 0, 0},
      {"bytes=9-1", K::Unsatisfiable, 0, 0},  {"bytes=0-5,3-8", K::Unsatisfiable, 0, 0},
      {"bytes=-0", K::Unsatisfiable, 0, 0},   {"bytes=+1-2", K::Unsatisfiable, 0, 0},
      {"bytes=01-2", K::Unsatisfiable, 0, 0}, {"items=0-1", K::Unsatisfiable, 0, 0},
      {"bytes=99999999999999999999-", K::Unsatisfiable, 0, 0}, {thousand, K::Unsatisfiable, 0, 0},
  };
  for (const auto& c : cases) {
    const RangeAnswer r = judge_range(c.header, 1000);
    // The message is cut to 40 characters because the header of a thousand ranges would flood the
    // output.
    EXPECT_EQ(r.kind, c.kind) << c.header.value_or("(none)").substr(0, 40);
    if (c.kind == K::Partial) {
      EXPECT_EQ(std::make_pair(r.first, r.last), std::make_pair(c.first, c.last));
    }
  }
  // An empty file has no byte 0, so even an open range from the start cannot be met.
  EXPECT_EQ(judge_range("bytes=0-", 0).kind, K::Unsatisfiable);
}

TEST(ShareFiles, NamesTypesAndCutArguments) {
  // Fractions of a second are dropped, negative times become 0, and minutes do not roll over into
  // hours: 3725 = 62 * 60 + 5.
  EXPECT_EQ(clip_time_label(65.4), "1m05s");
  EXPECT_EQ(clip_time_label(-3), "0m00s");
  EXPECT_EQ(clip_time_label(3725), "62m05s");
  // A cut gets a lowercase extension, and .avi turns into .mkv. A whole file is sent under its own
  // name, with the extension's case untouched.
  EXPECT_EQ(clip_download_name("/v/Trip.MOV", 10, 25), "Trip_0m10s-0m25s.mov");
  EXPECT_EQ(clip_download_name("/v/clip.avi", 2, 8), "clip_0m02s-0m08s.mkv");
  EXPECT_EQ(whole_download_name("/v/Trip.MOV"), "Trip.MOV");
  EXPECT_EQ(content_type_for_name("CLIP.MP4"), "video/mp4");
  EXPECT_EQ(content_type_for_name("noext"), "application/octet-stream");
  EXPECT_EQ(content_type_for_name("a.mkv"), "video/x-matroska");
  // The plain filename replaces the accented letter and the quotes with underscores, since a quote
  // would end the quoted string. The real name travels percent-encoded as UTF-8 in filename*.
  EXPECT_EQ(content_disposition("Caf\u00e9 \"1\".mp4"),
            "attachment; filename=\"Caf_ _1_.mp4\"; filename*=UTF-8''Caf%C3%A9%20%221%22.mp4");
  // A start of -3 is raised to 0 before the length is computed, so -t is 4.000 and not 7. The
  // "file:" prefix keeps ffmpeg from reading a path as an option or another protocol, and "0:a?"
  // lets a video without sound through.
  const auto args = cut_arguments("/v/a.mp4", "/t/o.mp4", -3, 4);
  const std::vector<std::string> expected = {"-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist", "file",
                                             "-ss", "0.000", "-i", "file:/v/a.mp4", "-t", "4.000", "-map", "0:v:0",
                                             "-map", "0:a?", "-c", "copy", "-avoid_negative_ts", "make_zero",
                                             "file:/t/o.mp4"};
  EXPECT_EQ(args, expected);
  // Element 11 is the value after -t. The requested 0.05 s is raised to a minimum of 0.1 s.
  EXPECT_EQ(cut_arguments("/v/a.mp4", "/t/o.mp4", 1, 1.05)[11], "0.100");
}

TEST(ShareFiles, KeysStayInsideTheRoots) {
  test::TempDir tmp;
  const fs::path lib = tmp.path() / "lib", out = tmp.path() / "out";
  fs::create_directories(lib / "sub");
  fs::create_directories(out);
  ASSERT_TRUE(util::write_file(lib / "sub" / "a.mp4", "x").ok());
  ASSERT_TRUE(util::write_file(out / "secret.txt", "x").ok());
  // Both links lie inside the library but lead out of it, so a check on the path's text alone
  // would accept them.
  fs::create_symlink(out / "secret.txt", lib / "link.mp4");
  fs::create_symlink(out, lib / "dirlink");
  const std::vector<fs::path> roots = {lib};
  EXPECT_TRUE(inside_roots(lib / "sub" / "a.mp4", roots));
  // A ".." is not refused as such; what counts is where the path ends up.
  EXPECT_TRUE(inside_roots(lib / "sub" / ".." / "sub" / "a.mp4", roots));
  // Folders are refused even inside the root, and so is the root itself: a key has to name a file.
  // The last path is a real file's name followed by a zero byte, which system calls would take as
  // the end of the name.
  for (const fs::path& p : {lib / "link.mp4", lib / "dirlink" / "secret.txt", lib / ".." / "out" / "secret.txt",
                            lib / "sub", lib, fs::path((lib / "sub" / "a.mp4").string() + std::string(1, '\0'))}) {
    EXPECT_FALSE(inside_roots(p, roots)) << p;
  }
  // A sibling whose name starts like the root is outside it.
  fs::create_directories(tmp.path() / "lib2");
  ASSERT_TRUE(util::write_file(tmp.path() / "lib2" / "b.mp4", "x").ok());
  EXPECT_FALSE(inside_roots(tmp.path() / "lib2" / "b.mp4", roots));

  FileTable table;
  // The key depends on the secret and the path, so recording the same path again yields the same
  // key and adds no entry. An empty path gets no key and is not stored.
  const std::string k = table.record("s", "/v/a.mp4");
  EXPECT_EQ(k.size(), 24u);
  EXPECT_EQ(table.record("s", "/v/a.mp4"), k);
  EXPECT_EQ(table.record("s", ""), "");
  EXPECT_EQ(table.size(), 1u);
  // Under another secret the same path has another key, so keys given out before the secret
  // changed no longer match.
  EXPECT_NE(file_key("t", "/v/a.mp4"), k);
}

TEST(ShareServerPieces, ErrorBodyAndPermits) {
  const ShareResponse r = share_error_json(404, "not_found", "Unknown file. Search again.");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"code":"not_found","error":"Unknown file. Search again."})");
  EXPECT_EQ(r.headers.at(0), (std::pair<std::string, std::string>{"Content-Type", "application/json"}));

  // The counter is shared by the whole process and other tests may have raised it, so the check is
  // relative to its present value.
  const auto before = share_generation().load();
  auto a = share_router(api::ApiApp{}, "1234", std::string(32, 's'));
  auto b = share_router(api::ApiApp{}, "1234", std::string(32, 's'));
  EXPECT_EQ(b->generation, a->generation + 1);
  EXPECT_EQ(a->generation, before + 1);
}

TEST(ShareServerPieces, SearchAnswersAreKeptForTheirLifetimeAndBounded) {
  using namespace std::chrono_literals;
  // The key follows what the search itself reads: the trimmed query, the limit in its range.
  EXPECT_EQ(SearchAnswers::key(" a dog\u3000", 40), SearchAnswers::key("a dog", 40));
  EXPECT_EQ(SearchAnswers::key("a dog", 0), SearchAnswers::key("a dog", 1));
  EXPECT_EQ(SearchAnswers::key("a dog", 100), SearchAnswers::key("a dog", 60));
  EXPECT_NE(SearchAnswers::key("a dog", 40), SearchAnswers::key("a dog", 41));
  EXPECT_NE(SearchAnswers::key("a dog", 40), SearchAnswers::key("A dog", 40));

  SearchAnswers answers;
  answers.set_lifetime(1000ms);
  const auto t0 = SearchAnswers::Clock::time_point{} + 1h;
  // Comparing the pointers below shows that the cache returns the very same object and not a copy.
  auto hits = std::make_shared<const api::Shots>(api::Shots(2));
  answers.put("q", hits, t0);
  EXPECT_EQ(answers.find("q", t0 + 999ms), hits);
  EXPECT_EQ(answers.find("q", t0 + 1000ms), nullptr);  // expired, and dropped
  // Asked with the earlier time again, at which the answer would still be valid: finding nothing
  // proves it was removed, not just skipped.
  EXPECT_EQ(answers.find("q", t0), nullptr);
  EXPECT_EQ(answers.find("other", t0), nullptr);

  // Full: the expired answers go first, then all of them.
  for (std::size_t i = 0; i < SearchAnswers::kMax; ++i) answers.put("old" + std::to_string(i), hits, t0);
  // With a lifetime of one second, all the answers from t0 have expired by now, so dropping them
  // makes enough room.
  answers.put("fresh", hits, t0 + 2s);
  EXPECT_EQ(answers.find("fresh", t0 + 2s), hits);
  // At t0 + 500 ms "old0" would still be within its lifetime, so its absence means it was thrown
  // out.
  EXPECT_EQ(answers.find("old0", t0 + 500ms), nullptr);
  // Starts at 1 because "fresh" already takes one place: together they fill the table exactly,
  // with nothing expired. The next put therefore has to clear everything, "fresh" included.
  for (std::size_t i = 1; i < SearchAnswers::kMax; ++i) answers.put("new" + std::to_string(i), hits, t0 + 2s);
  answers.put("last", hits, t0 + 2s);
  EXPECT_EQ(answers.find("last", t0 + 2s), hits);
  EXPECT_EQ(answers.find("fresh", t0 + 2s), nullptr);

  // A lifetime of zero switches keeping off: the answer is not found even at the moment it was put
  // in.
  answers.set_lifetime(0ms);
  answers.put("q", hits, t0);
  EXPECT_EQ(answers.find("q", t0), nullptr);
}

TEST_F(ShareConfigTest, WithSharingOffOnlyTheFileIsRead) {
  store_.entries = {{"share-code", "1234"}, {"share-secret", std::string(32, 'a')}};
  struct Case {
    std::optional<std::string> file;
    std::uint16_t port;
    std::string code;
  };
  // Port 80 is reported as 7319 but not repaired on disk. A code still in the file is reported as
  // it stands, without being moved to the store.
  const Case cases[] = {
      {std::nullopt, 7319, ""},
      {R"({"enabled": false, "port": 9000})", 9000, ""},
      {R"({"enabled": false, "port": 80})", 7319, ""},
      {R"({"enabled": false, "code": "5678", "secret": "s"})", 7319, "5678"},
      {"not json", 7319, ""},
  };
  for (const auto& c : cases) {
    fs::remove(file());
    if (c.file) write(*c.file);
    // Reset for each case, so the count covers just the call to current_share_config below.
    store_.calls = 0;
    const ShareConfig got = current_share_config(env());
    EXPECT_EQ(store_.calls, 0) << c.file.value_or("<none>");
    EXPECT_FALSE(got.enabled);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(read(), c.file.value_or("<none>"));  // nothing written either
  }
  // Once the file says enabled, the stored code is needed, so this time the credential store is
  // consulted.
  write(R"({"enabled": true})");
  EXPECT_EQ(current_share_config(env()).code, "1234");
  EXPECT_GT(store_.calls, 0);
}

TEST_F(ShareConfigTest, WithoutAUsableStoreTheOwnerOnlyFileKeepsCodeAndSecret) {
  test::LogCapture log("tolvane_lib::share");
  store_.usable = false;
  write(R"({"enabled": true, "port": 9000})");
  const ShareConfig first = load_share_config(env());
  EXPECT_EQ(first.code.size(), 6u);
  EXPECT_TRUE(is_hex64(first.secret));
  // Code and secret follow enabled and port in the same layout, so the file has four keys while
  // the store cannot be used and two otherwise.
  EXPECT_EQ(read(), "{\n  \"enabled\": true,\n  \"port\": 9000,\n  \"code\": \"" + first.code +
                        "\",\n  \"secret\": \"" + first.secret + "\"\n}");
  // Exactly read and write for the owner: since the file now holds the secret, any permission for
  // group or others would fail this check.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The next start reads the same code; one warning for the file however often it is saved.
  EXPECT_EQ(load_share_config(env()), first);
  ASSERT_TRUE(save_share_config(env(), first).ok());
  // Two loads and one save have gone by, and the warning is still logged once.
  EXPECT_EQ(log.count_containing("share: the access code and secret are kept in " + file().string()), 1);
  // The warning may name the file but not reveal what is in it, so each captured line is searched
  // for the secret.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(first.secret), std::string::npos) << line;

  // A store that works again takes them over, unchanged, and the file drops them.
  store_.usable = true;
  EXPECT_EQ(load_share_config(env()), first);
  EXPECT_EQ(store_.entries["share-code"], first.code);
  EXPECT_EQ(store_.entries["share-secret"], first.secret);
  EXPECT_EQ(read(), "{\n  \"enabled\": true,\n  \"port\": 9000\n}");
}

TEST_F(ShareConfigTest, KeptCodesAreTrimmedAndShortOnesReplacedWithAReason) {
  struct Case {
    bool in_file;      // kept in lan_share.json, else in the credential store
    std::string kept;
    std::string used;  // empty: a new six-digit code
  };
  // Spaces at both ends are removed, including U+3000 and U+00A0, but one inside the code stays.
  // The length is checked after trimming: "  ab  " has six characters as kept but two that count,
  // so it is replaced.
  const Case cases[] = {
      {true, " 2468 ", "2468"},
      {true, "\u3000" "2468\u00a0", "2468"},
      {false, " 2468 ", "2468"},
      {true, "my code", "my code"},
      {true, "\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9"},
      {true, "abc", ""},
      {true, "  ab  ", ""},
      {false, "ab", ""},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the counts below do not include warnings from earlier ones.
    test::LogCapture log("tolvane_lib::share");
    // The secret is valid from the start, leaving the code as the one value that may need
    // replacing.
    store_.entries = {{"share-secret", std::string(32, 'a')}};
    if (c.in_file) {
      // Going through json().dump() quotes and escapes the code, so that unusual characters still
      // give a well-formed file.
      write(R"({"enabled": true, "port": 9000, "code": )" + util::json(c.kept).dump() + "}");
    } else {
      store_.entries["share-code"] = c.kept;
      write(R"({"enabled": true, "port": 9000})");
    }
    const ShareConfig got = load_share_config(env());
    const std::string why = std::string("share: the access code kept in ") +
                            (c.in_file ? "lan_share.json" : "the credential store") + " has fewer than 4 characters";
    if (c.used.empty()) {
      EXPECT_EQ(got.code.size(), 6u) << c.kept;
      EXPECT_EQ(got.code.find_first_not_of("0123456789"), std::string::npos) << c.kept;
      EXPECT_EQ(log.count_containing(why), 1) << c.kept;
    } else {
      EXPECT_EQ(got.code, c.used) << c.kept;
      EXPECT_EQ(log.count_containing("fewer than 4 characters"), 0) << c.kept;
    }
    // What is used is what is kept from now on.
    EXPECT_EQ(store_.entries["share-code"], got.code) << c.kept;
    EXPECT_EQ(read(), "{\n  \"enabled\": true,\n  \"port\": 9000\n}") << c.kept;
    // A second load gives the same code, so a replacement is made once and not again at each
    // start.
    EXPECT_EQ(load_share_config(env()).code, got.code) << c.kept;
  }
}

TEST_F(ShareConfigTest, ACodeKeptInALockedKeyringIsNeitherReadNorReplaced) {
  const std::string secret(64, 'b');
  store_.entries = {{"share-code", "135790"}, {"share-secret", secret}};
  store_.locked = true;
  const std::string text = R"({"enabled": true, "port": 9000})";
  write(text);
  // Done twice, because a first load that stored or wrote something would show up in the second.
  for (int i = 0; i < 2; ++i) {
    const ShareConfig c = load_share_config(env());
    // Sharing stays on with an empty code and secret: making new ones would replace values that
    // still exist behind the lock.
    EXPECT_EQ(c, (ShareConfig{true, 9000, "", ""}));
    EXPECT_EQ(current_share_config(env()), c);
  }
  EXPECT_EQ(read(), text);
  EXPECT_EQ(store_.entries.at("share-code"), "135790");
  // Unlocked, the kept code and secret come back unchanged.
  store_.locked = false;
  EXPECT_EQ(load_share_config(env()), (ShareConfig{true, 9000, "135790", secret}));

  // A locked keyring that keeps no code yet: the new one waits in the owner-only file, stays the
  // same while the keyring is locked, and moves into it once it is not.
  store_.entries.clear();
  // With the map empty, a lookup succeeds and finds nothing while storing still fails. That is
  // what separates this from the case above and allows a new code to be made.
  store_.locked = true;
  const ShareConfig made = load_share_config(env());
  EXPECT_EQ(made.code.size(), 6u);
  // The file is the one place that can hold the new code for now; without it the next load would
  // make up a different one.
  EXPECT_NE(read().find(made.code), std::string::npos);
  EXPECT_EQ(load_share_config(env()), made);
  store_.locked = false;
  EXPECT_EQ(load_share_config(env()), made);
  EXPECT_EQ(store_.entries["share-code"], made.code);
  EXPECT_EQ(read(), "{\n  \"enabled\": true,\n  \"port\": 9000\n}");
}

}  // namespace
}  // namespace tolvane::share

namespace tolvane::platform::secrets {
namespace {

// The sharing settings against a real Secret Service (tests/e2e/with_keyring.sh starts one).
TEST(Secrets, SharingCodeAndSecretLiveInTheCredentialStore) {
  // Skipped unless the variable is set, so an ordinary run does not write to the keyring of
  // whoever runs the tests.
  if (!std::getenv("TOLVANE_KEYRING")) GTEST_SKIP() << "needs the private keyring session";
  test::TempDir tmp;
  const share::ShareEnv env{AppDirs::rooted(tmp.path()), share::Credentials::system()};
  // Overwrites whatever an earlier run left under these two names, so the load below does not
  // start from old values.
  ASSERT_TRUE(store("share-code", "t", "").ok());
  ASSERT_TRUE(store("share-secret", "t", "").ok());
  const share::ShareConfig first = share::load_share_config(env);
  EXPECT_EQ(lookup("share-code").value(), first.code);
  EXPECT_EQ(lookup("share-secret").value(), first.secret);
  const std::string text = util::read_file(*share::share_config_path(env)).value();
  // The file is searched for the values themselves and not for key names, so a leak under any key
  // would be found.
  EXPECT_EQ(text.find(first.code), std::string::npos);
  EXPECT_EQ(text.find(first.secret), std::string::npos);
  EXPECT_EQ(share::load_share_config(env), first);
}

}  // namespace
}  // namespace tolvane::platform::secrets
