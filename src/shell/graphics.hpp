// How the web view renders. WebKit's accelerated compositing drives the page through OpenGL; on
// a software rasteriser (Mesa's llvmpipe, softpipe or swrast, as on machines and VMs without a
// GPU) that path is slow and crashes the page process, so there the page is painted without
// it. Where a real GPU answers, hardware acceleration stays on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform::shell {

// Whether a GL_RENDERER text names a software rasteriser.
bool is_software_renderer(std::string_view gl_renderer);

// Whether the web view should paint without hardware acceleration, given the renderer a probe
// found (nullopt: no GL context could be made, which leaves nothing to accelerate with).
inline bool web_view_needs_safe_rendering(const std::optional<std::string>& gl_renderer) {
  return !gl_renderer || is_software_renderer(*gl_renderer);
}

}  // namespace tolvane::platform::shell
