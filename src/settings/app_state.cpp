#include "settings/app_state.hpp"

namespace tolvane::settings {

std::shared_ptr<AppState> new_app_state() { return std::make_shared<AppState>(); }

void AppState::model_changed() {
  // Attached states live as long as this one: they are told without the lock held.
  std::vector<AttachedState*> told;
  {
    std::lock_guard l(attached_mu_);
    for (auto& entry : attached_) told.push_back(entry.second.get());
  }
  for (AttachedState* s : told) s->model_changed();
}

}  // namespace tolvane::settings
