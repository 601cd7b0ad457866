// The composer of a film and its final mix.
#include <string>

#include "export/compose.hpp"

namespace tolvane::exporter {

std::string subtitle_filter(const fs::path&) { return {}; }

std::optional<std::string> final_audio_graph(const std::optional<AudioTrack>&, const std::vector<NarrationClip>&, bool) {
  return std::nullopt;
}

std::vector<std::string> final_mix_args(const fs::path&, const fs::path&, const std::optional<AudioTrack>&,
                                        const std::optional<fs::path>&, const std::vector<NarrationClip>&, bool) {
  return {};
}

Status build_audio_graph(const fs::path&, const fs::path&, const std::optional<AudioTrack>&,
                         const std::optional<fs::path>&, const std::vector<NarrationClip>&, bool) {
  return fail("not available yet: build_audio_graph");
}

Result<std::string> compose_timeline(const platform::AppDirs&, ExportRequest) {
  return fail("not available yet: export_timeline");
}

Result<std::string> export_timeline(const platform::AppDirs& dirs, const json& req) {
  auto r = read_ExportRequest(req);
  if (!r) return fail("invalid args `req` for command `export_timeline`: " + r.error());
  return compose_timeline(dirs, std::move(*r));
}

}  // namespace tolvane::exporter
