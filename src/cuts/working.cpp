/*
 * Saves one JSON object as a file in the app data folder and loads, deletes or looks for it again.
 * All four functions get the path from working_file. Saving and deleting hold g_mu around the file
 * change; loading and the presence test take no lock.
 */
#include "cuts/working.hpp"

#include <filesystem>
#include <mutex>

#include "settings/store.hpp"

namespace tolvane::cuts {
namespace fs = std::filesystem;

namespace {

// A keep and a drop never cross: the later one decides what stands.
std::mutex g_mu;

Result<fs::path> working_file(const platform::AppDirs& dirs) {
  TOLVANE_TRY_ASSIGN(auto dir, dirs.app_data());
  return dir / "working.json";
}

}  // namespace

Status keep_working_state(const platform::AppDirs& dirs, const util::json& state) {
  if (!state.is_object()) return fail("the working state must be an object");
  TOLVANE_TRY_ASSIGN(auto path, working_file(dirs));
  std::lock_guard lock(g_mu);
  return settings::write_bookkeeping(path, util::dump_compact(state));
}

util::json load_working_state(const platform::AppDirs& dirs) {
  auto path = working_file(dirs);
  if (!path) return nullptr;
  auto text = settings::read_bookkeeping(*path);
  if (!text) return nullptr;
  auto v = util::parse_json(*text);
  if (!v || !v->is_object()) {
    settings::set_aside_damaged(*path, v ? "not an object" : v.error());
    return nullptr;
  }
  return std::move(*v);
}

Status drop_working_state(const platform::AppDirs& dirs) {
  TOLVANE_TRY_ASSIGN(auto path, working_file(dirs));
  std::lock_guard lock(g_mu);
  std::error_code ec;
  // remove answers false with no error when the file is already gone, so dropping twice succeeds;
  // a false together with an error code is the failure.
  if (!fs::remove(path, ec) && ec) return fail(path.string() + ": " + ec.message());
  return {};
}

bool working_state_kept(const platform::AppDirs& dirs) {
  auto path = working_file(dirs);
  std::error_code ec;
  return path && fs::exists(*path, ec);
}

}  // namespace tolvane::cuts
