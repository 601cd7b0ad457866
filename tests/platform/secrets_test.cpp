#include "platform/secrets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
}  // namespace tolvane::platform::secrets
