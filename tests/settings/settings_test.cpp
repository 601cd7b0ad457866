#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "helpers/temp_dir.hpp"
#include "settings/app_state.hpp"
#include "settings/fake_key_store.hpp"
#include "search/query.hpp"
#include "util/files.hpp"

namespace tolvane::settings {
namespace {

namespace fs = std::filesystem;
using test::FakeKeyStore;
using util::json;

struct SettingsFixture : ::testing::Test {
  test::TempDir tmp;
  platform::AppDirs dirs = platform::AppDirs::rooted(tmp.path());
  FakeKeyStore keys;
  settings::AppState state;
  fs::path data() { return *dirs.app_data(); }
  void write(const std::string& name, const std::string& text) { ASSERT_TRUE(util::write_file(data() / name, text).ok()); }
  std::string read(const std::string& name) { return util::read_file(data() / name).value_or(std::string("<missing>")); }
  int damaged_copies() {
    int n = 0;
    for (auto& e : fs::directory_iterator(data())) n += e.path().filename().string().find(".damaged-") != std::string::npos;
    return n;
  }
};

TEST_F(SettingsFixture, MissingFileAnswersDefaultsCompactInRecordOrder) {
  EXPECT_EQ(get_settings(dirs, keys),
            R"({"onboarded":false,"model_id":"siglip-b16","language":"","chat_mode":"","chat_base_url":"",)"
            R"("chat_api_key":"","chat_model":"","voice_id":"aria"})");
}

TEST_F(SettingsFixture, FileContentsTable) {
  struct Case {
    std::string text;
    bool onboarded;
    const char* model;
    bool damaged;
  } cases[] = {
      {R"({"onboarded": true})", true, "siglip-b16", false},
      {R"({"onboarded": true, "extra": [1], "model_id": "mobileclip-s2"})", true, "mobileclip-s2", false},
      {R"({"onboarded": true, "model_id": null})", false, "siglip-b16", true},
      {R"({"onboarded": true} trailing)", false, "siglip-b16", true},
      {R"({"onboarded": true, "onboarded": true})", false, "siglip-b16", true},
      {R"("just text")", false, "siglip-b16", true},
      {R"({"onboarded": "yes"})", false, "siglip-b16", true},
      // Keys repeated inside a value the reader skips are none of its business.
      {R"({"onboarded": true, "extra": {"a": 1, "a": 2}, "extra": 3})", true, "siglip-b16", false},
      {R"({"onboarded": true, "x": [{"k": 1, "k": 1}], "model_id": "mobileclip-s2"})", true, "mobileclip-s2", false},
      // Numbers that do not fit are damage, wherever they stand.
      {R"({"onboarded": true, "extra": 1e400})", false, "siglip-b16", true},
      {std::string(R"({"onboarded": true, "extra": )") + std::string(5000, '7') + "}", false, "siglip-b16", true},
      // The id names a folder: only catalogue ids are taken, the rest of the file stays.
      {R"({"onboarded": true, "model_id": "../../../../tmp/evil"})", true, "siglip-b16", false},
      {R"({"onboarded": true, "model_id": "siglip-b16/../../x"})", true, "siglip-b16", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write("settings.json", c.text);
    const int before = damaged_copies();
    Settings s = load_settings(dirs, keys);
    EXPECT_EQ(s.onboarded, c.onboarded);
    EXPECT_EQ(s.model_id, c.model);
    EXPECT_EQ(s.voice_id, "aria");
    EXPECT_EQ(damaged_copies() - before, c.damaged ? 1 : 0);
    EXPECT_EQ(fs::exists(data() / "settings.json"), !c.damaged);
  }
}

TEST_F(SettingsFixture, SaveWritesTheExactFileAndKeepsTheKeyInTheStoreOnly) {
  json in = {{"onboarded", true}, {"model_id", "mobileclip-s2"}, {"language", "zh-CN"}, {"chat_mode", "openai"},
             {"chat_base_url", "https://chat.example/v1"}, {"chat_api_key", "sk-secret-0123456789"},
             {"chat_model", "small"}, {"unknown", 1}};
  ASSERT_TRUE(save_settings(dirs, state, in, keys).ok());
  EXPECT_EQ(read("settings.json"), util::read_file(std::string(TOLVANE_TEST_DATA) + "/settings/settings_saved.json").value());
  EXPECT_EQ(keys.key, "sk-secret-0123456789");
  EXPECT_EQ(load_settings(dirs, keys).chat_api_key, "sk-secret-0123456789");

  // The page sees a mask; sending the mask back keeps the stored key.
  auto shown = util::parse_json(get_settings(dirs, keys)).value();
  const std::string mask = shown["chat_api_key"];
  EXPECT_EQ(mask.find("sk-secret"), std::string::npos);
  EXPECT_TRUE(mask.ends_with("6789"));
  shown["voice_id"] = "ben";
  ASSERT_TRUE(save_settings(dirs, state, shown, keys).ok());
  EXPECT_EQ(keys.key, "sk-secret-0123456789");
  EXPECT_EQ(load_settings(dirs, keys).voice_id, "ben");

  // An empty key clears the entry.
  shown["chat_api_key"] = "";
  ASSERT_TRUE(save_settings(dirs, state, shown, keys).ok());
  EXPECT_EQ(keys.key, std::nullopt);
}

TEST_F(SettingsFixture, ModelChangeDropsCachesAndLibraryFiles) {
  // What the layers above keep with the state hears of each change.
  struct Probe final : AttachedState {
    int changes = 0;
    void model_changed() override { ++changes; }
  };
  const Probe& probe = state.attached<Probe>();
  auto prime = [&] {
    write("session.json", "{}");
    write("sources.json", "[]");
  };
  prime();
  // Same as the default: nothing is dropped.
  ASSERT_TRUE(save_settings(dirs, state, json{{"model_id", "siglip-b16"}}, keys).ok());
  EXPECT_TRUE(fs::exists(data() / "session.json"));
  EXPECT_EQ(probe.changes, 0);

  // Differs only in case: not a catalogue id, so refused, and nothing changes.
  EXPECT_FALSE(save_settings(dirs, state, json{{"model_id", "SigLIP-b16"}}, keys).ok());
  EXPECT_FALSE(save_settings(dirs, state, json{{"model_id", "../../../../tmp/evil"}}, keys).ok());
  EXPECT_TRUE(fs::exists(data() / "session.json"));
  EXPECT_EQ(probe.changes, 0);
  EXPECT_EQ(load_settings(dirs, keys).model_id, "siglip-b16");

  // Another catalogue id: a change.
  ASSERT_TRUE(save_settings(dirs, state, json{{"model_id", "mobileclip-s2"}}, keys).ok());
  EXPECT_FALSE(fs::exists(data() / "session.json"));
  EXPECT_FALSE(fs::exists(data() / "sources.json"));
  EXPECT_EQ(probe.changes, 1);
  EXPECT_EQ(&state.attached<Probe>(), &probe);  // one per state
}

TEST_F(SettingsFixture, ParseFailuresNeverQuoteTheFile) {
  // A damaged file from an older version that kept the key in it: the failure text (which goes
  // into the log) gives position and reason only.
  for (std::string_view text : {R"({"chat_api_key": "sk-live-0123456789abcdef" x})",
                                 R"({"chat_api_key": sk-live-0123456789abcdef})",
                                 R"({"chat_api_key": "sk-live-0123456789abcdef", "n": 1e999})",
                                 "{\"chat_api_key\": \"sk-live-0123456789abcdef\n\"}"}) {
    auto r = read_settings_text(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().find("sk-live"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("0123456789"), std::string::npos) << r.error();
  }
}

TEST_F(SettingsFixture, TornFileIsSetAsideAndDefaultsAnswer) {
  ASSERT_TRUE(save_settings(dirs, state, json{{"onboarded", true}, {"model_id", "mobileclip-s2"}}, keys).ok());
  const std::string full = read("settings.json");
  write("settings.json", full.substr(0, full.size() / 2));
  EXPECT_EQ(load_settings(dirs, keys).model_id, "siglip-b16");
  EXPECT_EQ(damaged_copies(), 1);
  // The damaged copy holds the bytes that were there.
  for (auto& e : fs::directory_iterator(data())) {
    if (e.path().filename().string().find(".damaged-") != std::string::npos) {
      EXPECT_EQ(util::read_file(e.path()).value(), full.substr(0, full.size() / 2));
    }
  }
}

TEST_F(SettingsFixture, WithoutACredentialStoreKeysFailClearlyAndNothingIsWrittenInTheClear) {
  keys.available = false;
  auto st = save_settings(dirs, state, json{{"chat_api_key", "sk-new"}}, keys);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("credential store"), std::string::npos);
  EXPECT_FALSE(fs::exists(data() / "settings.json"));
  // Everything else can still be saved.
  ASSERT_TRUE(save_settings(dirs, state, json{{"onboarded", true}}, keys).ok());
  EXPECT_TRUE(load_settings(dirs, keys).onboarded);
}

TEST_F(SettingsFixture, KeyLeftInAnOldFileIsReadAndMovedToTheStoreOnSave) {
  write("settings.json", R"({"chat_api_key": "sk-old-file-key-1234", "chat_mode": "openai"})");
  EXPECT_EQ(load_settings(dirs, keys).chat_api_key, "sk-old-file-key-1234");
  auto shown = util::parse_json(get_settings(dirs, keys)).value();
  ASSERT_TRUE(save_settings(dirs, state, shown, keys).ok());
  EXPECT_EQ(keys.key, "sk-old-file-key-1234");
  EXPECT_EQ(read("settings.json").find("sk-old"), std::string::npos);
  EXPECT_EQ(load_settings(dirs, keys).chat_api_key, "sk-old-file-key-1234");
}

TEST(SettingsPaths, UnresolvableFolderFailsSaveWithItsText) {
  auto dirs = platform::AppDirs::unresolvable("no home");
  FakeKeyStore keys;
  settings::AppState state;
  auto st = save_settings(dirs, state, json::object(), keys);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "无法定位配置目录");
  EXPECT_EQ(load_settings(dirs, keys), Settings{});
}

TEST_F(SettingsFixture, TheSettingsPageAsksTheStoreOnlyWhenTheChatServiceIsSelected) {
  keys.key = "sk-stored-0123456789";
  struct Case {
    std::string file;
    int loads;
  } cases[] = {
      {R"({"onboarded": true})", 0},
      {R"({"chat_mode": "", "chat_base_url": "http://127.0.0.1:1", "chat_model": "m"})", 0},
      {R"({"chat_mode": "openai"})", 1},
  };
  for (const auto& c : cases) {
    write("settings.json", c.file);
    keys.loads = 0;
    const json shown = util::parse_json(get_settings(dirs, keys)).value();
    EXPECT_EQ(keys.loads, c.loads) << c.file;
    EXPECT_EQ(shown["chat_api_key"] != "", c.loads == 1) << c.file;
    // Saving other settings while the service is off keeps the stored key.
    ASSERT_TRUE(save_settings(dirs, state, shown, keys).ok());
    EXPECT_EQ(keys.key, "sk-stored-0123456789") << c.file;
  }
}

TEST_F(SettingsFixture, PhraseSettingsAskTheStoreOnlyWhenTheChatRoadIsSet) {
  const std::string road = R"({"chat_mode": "openai", "chat_base_url": "http://127.0.0.1:1", "chat_model": "m"})";
  struct Case {
    std::string file;
    int loads;
    const char* key;
    bool locked = false;
    KeyPrompt prompt = KeyPrompt::never;
    bool user_unlocks = true;
    int prompts = 0;
  } cases[] = {
      {R"({"onboarded": true})", 0, ""},
      {R"({"chat_mode": "openai", "chat_base_url": "http://127.0.0.1:1"})", 0, ""},
      {R"({"chat_mode": "off", "chat_base_url": "http://127.0.0.1:1", "chat_model": "m"})", 0, ""},
      {road, 1, "sk-stored"},
      {R"({"chat_mode": "openai", "chat_base_url": "http://127.0.0.1:1", "chat_model": "m", "chat_api_key": "sk-file"})",
       0, "sk-file"},
      // A key in a locked keyring: a guest's search never makes the keyring ask, the user's
      // does and takes the key once it is unlocked; dismissed, the local split answers.
      {road, 1, "", true, KeyPrompt::never},
      {road, 1, "sk-stored", true, KeyPrompt::user, true, 1},
      {road, 1, "", true, KeyPrompt::user, false, 1},
      // Off, nothing is asked even for the user.
      {R"({"onboarded": true})", 0, "", true, KeyPrompt::user, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write("settings.json", c.file);
    keys = FakeKeyStore{};
    keys.key = "sk-stored";
    keys.locked = c.locked;
    keys.user_unlocks = c.user_unlocks;
    const Settings s = search::phrase_settings(dirs, c.prompt, keys);
    EXPECT_EQ(keys.loads, c.loads);
    EXPECT_EQ(keys.prompts, c.prompts);
    EXPECT_EQ(s.chat_api_key, c.key);
    EXPECT_EQ(search::chat_configured(s), std::string(c.key) != "");
  }
}

// The key kept in a locked keyring: reading the settings shows no prompt and keeps showing that a
// key is kept; a save that leaves the key alone keeps it without a prompt; a save that changes or
// clears it asks the user, and when the keyring stays locked it fails, writing nothing.
TEST_F(SettingsFixture, ALockedKeyringIsAskedOnlyBySavesThatChangeTheKeyAndLosesNothing) {
  const std::string kept = "sk-kept-0123456789";
  const std::string file = R"({"chat_mode": "openai", "chat_base_url": "u", "chat_model": "m", "voice_id": "ben"})";
  auto fresh = [&](bool user_unlocks, bool locked = true) {
    write("settings.json", file);
    keys = FakeKeyStore{};
    keys.key = kept;
    keys.locked = locked;
    keys.user_unlocks = user_unlocks;
  };
  fresh(false);
  const json shown = util::parse_json(get_settings(dirs, keys)).value();
  EXPECT_EQ(keys.prompts, 0);
  const std::string dots = shown["chat_api_key"];
  EXPECT_EQ(dots, mask_key("12345678"));
  EXPECT_EQ(load_settings(dirs, keys).chat_api_key, "");
  EXPECT_EQ(keys.prompts, 0);

  const std::string locked_text = std::string("cannot save the chat service key: ") + platform::secrets::kLockedText;
  struct Case {
    const char* what;
    std::string sent;
    bool user_unlocks;
    int prompts;
    std::string error;  // empty: saved
    std::optional<std::string> key_after;
    bool locked = true;
  } cases[] = {
      {"the page's mask", dots, false, 0, "", kept},
      {"the mask of an unlocked read", mask_key(kept), false, 0, "", kept},
      {"a stale mask of another key", mask_key("sk-other-key-9999"), false, 0, "", kept},
      {"a new key, dismissed", "sk-new-0123456789", false, 1, locked_text, kept},
      {"a cleared key, dismissed", "", false, 1, locked_text, kept},
      {"a new key, unlocked", "sk-new-0123456789", true, 1, "", "sk-new-0123456789"},
      {"a cleared key, unlocked", "", true, 1, "", std::nullopt},
      // A mask is never taken for a key, also where the keyring is open.
      {"a stale mask, keyring open", mask_key("sk-other-key-9999"), false, 0, "", kept, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh(c.user_unlocks, c.locked);
    json next = shown;
    next["chat_api_key"] = c.sent;
    next["voice_id"] = "clone";
    const Status st = save_settings(dirs, state, next, keys);
    EXPECT_EQ(st.ok() ? "" : st.error(), c.error);
    EXPECT_EQ(keys.prompts, c.prompts);
    EXPECT_EQ(keys.key, c.key_after);
    EXPECT_EQ(load_file_settings(dirs).voice_id, c.error.empty() ? "clone" : "ben");
    EXPECT_EQ(read("settings.json").find("sk-"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvane::settings
