#include "index/passes.hpp"

namespace tolvane::index {

bool start_pass(PassFlags& flags, const Spawn& spawn, std::function<void()> body) {
  flags.run_again.store(true);
  if (flags.running.exchange(true)) return false;  // the running task will see run_again
  spawn([&flags, body = std::move(body)] {
    for (;;) {
      while (flags.run_again.exchange(false)) body();
      flags.running.store(false);
      // A request that arrived after the last check but before running went false must not
      // be lost: take the pass back if nobody else did.
      if (!flags.run_again.load() || flags.running.exchange(true)) return;
    }
  });
  return true;
}

void PassRegistry::add(std::string name, Start start) {
  std::lock_guard l(mu_);
  passes_.emplace_back(std::move(name), std::move(start));
}

void PassRegistry::start_all() const {
  std::vector<std::pair<std::string, Start>> copy;
  {
    std::lock_guard l(mu_);
    copy = passes_;
  }
  for (const auto& [name, start] : copy) (void)start();  // false: it runs once more or has no model
}

std::vector<std::string> PassRegistry::names() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& p : passes_) out.push_back(p.first);
  return out;
}

PassRegistry& analysis_passes() {
  static PassRegistry registry;
  return registry;
}

}  // namespace tolvane::index
