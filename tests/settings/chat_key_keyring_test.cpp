// The chat service's key in the real credential store, locked after it was saved.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "helpers/keyring.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/secrets.hpp"
#include "search/query.hpp"
#include "settings/app_state.hpp"
#include "settings/settings.hpp"
#include "util/files.hpp"

namespace tolvane::settings {
namespace {

using util::json;

// Against a private keyring that the test locks (tests/e2e/with_keyring.sh, no display: a prompt
// cannot be shown there and ends as if dismissed).
TEST(LockedChatKey, ReadsShowNoPromptAndTheLockedKeyringKeepsTheKey) {
  if (!std::getenv("TOLVANE_KEYRING")) GTEST_SKIP() << "needs the private keyring session";
  using clock = std::chrono::steady_clock;
  test::TempDir tmp;
  const auto dirs = platform::AppDirs::rooted(tmp.path());
  AppState state;
  KeyStore& keys = system_key_store();
  const json saved = {{"chat_mode", "openai"}, {"chat_base_url", "http://127.0.0.1:1"}, {"chat_model", "m"},
                      {"chat_api_key", "sk-kept-0123456789"}};
  ASSERT_TRUE(save_settings(dirs, state, saved, keys).ok());
  ASSERT_EQ(load_settings(dirs, keys).chat_api_key, "sk-kept-0123456789");
  ASSERT_NO_FATAL_FAILURE(test::lock_default_keyring());

  const auto t0 = clock::now();
  json shown = util::parse_json(get_settings(dirs, keys)).value();
  EXPECT_EQ(shown["chat_api_key"], mask_key("12345678"));
  EXPECT_EQ(search::phrase_settings(dirs, KeyPrompt::never, keys).chat_api_key, "");
  // A save that leaves the key alone writes the other settings.
  shown["voice_id"] = "ben";
  ASSERT_TRUE(save_settings(dirs, state, shown, keys).ok());
  EXPECT_LT(clock::now() - t0, std::chrono::seconds(2));

  // A new key or a cleared one asks the user; unanswered, the save fails and changes nothing.
  for (const char* key : {"sk-new-0123456789", ""}) {
    json next = shown;
    next["chat_api_key"] = key;
    next["voice_id"] = "clone";
    const Status st = save_settings(dirs, state, next, keys);
    ASSERT_FALSE(st.ok()) << key;
    EXPECT_EQ(st.error(), std::string("cannot save the chat service key: ") + platform::secrets::kLockedText);
  }
  EXPECT_EQ(load_file_settings(dirs).voice_id, "ben");
  // The user's own expansion asks too; unanswered, the text is split locally.
  EXPECT_EQ(search::expand_query(dirs, "A dog. A cat.", keys), R"(["a dog","a cat"])");
  EXPECT_LT(clock::now() - t0, platform::secrets::kTimeLimit);
  // The key is still kept, locked.
  auto left = keys.load(KeyPrompt::never);
  ASSERT_FALSE(left.ok());
  EXPECT_TRUE(platform::secrets::is_locked(left.error())) << left.error();
}

}  // namespace
}  // namespace tolvane::settings
