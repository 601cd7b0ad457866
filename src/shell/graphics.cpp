/*
 * Recognises software rasterisers by searching the renderer text for their known names, ignoring
 * case.
 */
#include "shell/graphics.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tolvane::platform::shell {

bool is_software_renderer(std::string_view gl_renderer) {
  std::string lower(gl_renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // An empty answer comes from a context that cannot really render either.
  if (lower.find_first_not_of(" \t") == std::string::npos) return true;
  // Entries must be lower case, as they are sought in the lowered text; a match anywhere counts,
  // so "llvmpipe (LLVM 15, 256 bits)" is found by the first.
  static constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "swrast",
                                                               "software rasterizer", "lavapipe"};
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

}  // namespace tolvane::platform::shell
