#include "platform/secrets.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/keyring.hpp"

namespace tolvane::platform::secrets {
namespace {

// Runs against a real Secret Service (tests/e2e/with_keyring.sh starts a private one).
TEST(Secrets, StoreLookupAndClearInTheRealStore) {
  if (!std::getenv("TOLVANE_KEYRING")) GTEST_SKIP() << "needs the private keyring session";
  ASSERT_TRUE(store("tolvane-test", "Tolvane test", "").ok());
  auto none = lookup("tolvane-test");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store("tolvane-test", "Tolvane test", "s3cret value").ok());
  EXPECT_EQ(lookup("tolvane-test").value(), "s3cret value");
  ASSERT_TRUE(store("tolvane-test", "Tolvane test", "replaced").ok());
  EXPECT_EQ(lookup("tolvane-test").value(), "replaced");
  ASSERT_TRUE(store("tolvane-test", "Tolvane test", "").ok());
  EXPECT_FALSE(lookup("tolvane-test").value().has_value());
}

TEST(Secrets, WithoutASessionBusStoringFailsWithAClearMessage) {
  if (std::getenv("TOLVANE_KEYRING")) GTEST_SKIP();
  // Point libsecret at a bus that does not exist.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvane-bus", 1);
  auto st = store("tolvane-test", "Tolvane test", "value");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("credential store is not available"), std::string::npos) << st.error();
}

// Against a Secret Service that never answers (tests/e2e/with_silent_keyring.sh starts one).
TEST(SilentSecrets, CallsEndAtTheTimeLimitAndLaterOnesAtOnce) {
  if (!std::getenv("TOLVANE_SILENT_KEYRING")) GTEST_SKIP() << "needs the silent keyring session";
  using clock = std::chrono::steady_clock;
  const std::string silent =
      "the system's credential store is not available: it did not answer within " +
      std::to_string(kTimeLimit.count()) + " seconds";
  // Two callers at once (the start-up once hung with two threads inside the store).
  const auto t0 = clock::now();
  Result<std::optional<std::string>> a = std::optional<std::string>(), b = std::optional<std::string>();
  std::thread other([&] { b = lookup("share-secret"); });
  a = lookup("share-code");
  other.join();
  const auto took = clock::now() - t0;
  ASSERT_FALSE(a.ok());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(a.error(), silent);
  EXPECT_EQ(b.error(), silent);
  EXPECT_GE(took, kTimeLimit - std::chrono::milliseconds(100));
  EXPECT_LT(took, kTimeLimit + std::chrono::seconds(3));
  // From then on the store is not waited for again: neither the other caller nor a later store
  // sends it anything. (Counted in the stand-in's log rather than timed: on a loaded machine a
  // call that never waits can still take long.)
  const Status st = store("tolvane-test", "Tolvane test", "value");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), silent);
  std::ifstream log(std::getenv("TOLVANE_SILENT_KEYRING"));
  std::vector<std::string> calls;
  for (std::string line; std::getline(log, line);) calls.push_back(line);
  EXPECT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
}

// Against a private keyring that the test locks (tests/e2e/with_keyring.sh, no display: a prompt
// cannot be shown there and ends as if dismissed).
TEST(LockedSecrets, ALockedKeyringIsToldFromAnEmptyOneAndShowsNoPromptUnasked) {
  if (!std::getenv("TOLVANE_KEYRING")) GTEST_SKIP() << "needs the private keyring session";
  using clock = std::chrono::steady_clock;
  ASSERT_TRUE(store("tolvane-kept", "Tolvane test", "kept value", Unlock::never).ok());
  ASSERT_NO_FATAL_FAILURE(test::lock_default_keyring());
  const auto t0 = clock::now();
  auto kept = lookup("tolvane-kept", Unlock::never);
  ASSERT_FALSE(kept.ok());
  EXPECT_TRUE(is_locked(kept.error())) << kept.error();
  auto missing = lookup("tolvane-missing", Unlock::never);
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());
  for (const char* value : {"new value", ""}) {
    const Status st = store("tolvane-kept", "Tolvane test", value, Unlock::never);
    ASSERT_FALSE(st.ok()) << value;
    EXPECT_TRUE(is_locked(st.error())) << st.error();
  }
  EXPECT_LT(clock::now() - t0, std::chrono::seconds(2));

  // The user's unlock raises the prompt; it cannot be shown here, which leaves the keyring
  // locked without making the store count as silent.
  int prompts = 0;
  const std::string names[] = {"tolvane-kept"};
  const auto t1 = clock::now();
  const Status unlocked = unlock(names, [&] { ++prompts; });
  EXPECT_LT(clock::now() - t1, kTimeLimit);
  EXPECT_EQ(prompts, 1);
  ASSERT_FALSE(unlocked.ok());
  EXPECT_TRUE(is_locked(unlocked.error())) << unlocked.error();
  EXPECT_TRUE(is_locked(lookup("tolvane-kept", Unlock::never).error()));
}

}  // namespace
}  // namespace tolvane::platform::secrets
