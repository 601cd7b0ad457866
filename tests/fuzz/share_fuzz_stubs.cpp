// The fuzz build links the sharing server's readers without the process and model modules: clip
// cuts, the only users of these, are never run by the fuzz targets.
#include "inference/models.hpp"
#include "platform/process.hpp"

namespace tolvane {
namespace inference::models {
platform::ProcessOptions sidecar_command(std::string_view name) { return {{std::string(name)}}; }
}  // namespace inference::models
namespace platform {
Result<ProcessOutput> run_process(const ProcessOptions&) { return fail("no processes in the fuzz build"); }
std::string timed_out_text(const ProcessOptions&, std::string_view) { return {}; }
}  // namespace platform
}  // namespace tolvane
