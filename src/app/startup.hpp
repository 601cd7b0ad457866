// Start-up of the desktop program: `run_app` and the handlers it gives the shell.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "settings/db.hpp"
#include "app/context.hpp"
#include "app/launch.hpp"
#include "platform/dirs.hpp"

namespace tolvane::app {

// Installs the panic hook, reads the command line, builds the application context on a
// helper thread, registers the shell's services and runs the event loop. Never returns.
[[noreturn]] void run_app(int argc, char** argv);

// Runs `build` on a thread with an 8 MiB stack and joins it at once. A build that fails ends
// the process with status 101 after a line on standard error.
AppContext build_context_on_big_stack(AppContext (*build)());

// The setup step: called once on the GUI thread after the main window exists (hidden); starts
// the local HTTP API on `state` before the start-up log line.
void app_setup(const LaunchArgs& args, const std::shared_ptr<settings::AppState>& state);

// A second start's argument list (program path first), in the running instance.
void on_second_instance(const std::vector<std::string>& argv);

// The event loop has ended: deletes `api.json` (every failure ignored).
void on_exit_event();

// The start-up sweep, before anything new starts: removes what exports, clip tools and playback
// proxies of killed earlier runs left behind in `dirs`; work of runs that go on stays.
void clean_up_ended_runs(const platform::AppDirs& dirs);

// "Tolvane <version> starting: os=linux <os> (x86_64), cpu=<brand> x<count>, ram=<GiB> GB,
// model=<model>".
std::string startup_line(std::string_view version, std::string_view os_name, std::span<const std::string> cpus,
                         std::uint64_t memory_bytes, std::string_view model);

}  // namespace tolvane::app
