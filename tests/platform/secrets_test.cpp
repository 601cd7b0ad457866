#include "platform/secrets.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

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
  // From then on the store is not waited for again.
  const auto t1 = clock::now();
  const Status st = store("tolvane-test", "Tolvane test", "value");
  EXPECT_LT(clock::now() - t1, std::chrono::milliseconds(500));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), silent);
}

}  // namespace
}  // namespace tolvane::platform::secrets
