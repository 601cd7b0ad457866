#pragma once

#include "settings/settings.hpp"

namespace tolvane::test {

// A credential store in memory; `available` false behaves like a machine without one.
class FakeKeyStore final : public settings::KeyStore {
 public:
  std::optional<std::string> key;
  bool available = true;
  int saves = 0;
  int loads = 0;

  Result<std::optional<std::string>> load() override {
    ++loads;
    if (!available) return fail("the system's credential store is not available");
    return key;
  }
  Status save(const std::string& k) override {
    ++saves;
    if (!available) return fail("cannot save the chat service key: the system's credential store is not available");
    key = k.empty() ? std::nullopt : std::optional<std::string>(k);
    return {};
  }
};

}  // namespace tolvane::test
