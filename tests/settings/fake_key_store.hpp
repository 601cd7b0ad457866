#pragma once

#include "platform/secrets.hpp"
#include "settings/settings.hpp"

namespace tolvane::test {

// A credential store in memory; `available` false behaves like a machine without one, `locked`
// like a locked keyring: a call that may prompt counts the prompt and finds the keyring unlocked
// when `user_unlocks`, else locked still.
class FakeKeyStore final : public settings::KeyStore {
 public:
  std::optional<std::string> key;
  bool available = true;
  bool locked = false;
  bool user_unlocks = true;
  int saves = 0;
  int loads = 0;
  int prompts = 0;

  Result<std::optional<std::string>> load(settings::KeyPrompt prompt) override {
    ++loads;
    if (!available) return fail("the system's credential store is not available");
    // A locked keyring without the entry answers that there is none, as the real one does.
    if (key && !unlocked(prompt)) return fail(platform::secrets::kLockedText);
    return key;
  }
  Status save(const std::string& k, settings::KeyPrompt prompt) override {
    ++saves;
    if (!available) return fail("the system's credential store is not available");
    if (!unlocked(prompt)) return fail(platform::secrets::kLockedText);
    key = k.empty() ? std::nullopt : std::optional<std::string>(k);
    return {};
  }

 private:
  bool unlocked(settings::KeyPrompt prompt) {
    if (locked && prompt == settings::KeyPrompt::user) {
      ++prompts;
      locked = !user_unlocks;
    }
    return !locked;
  }
};

}  // namespace tolvane::test
