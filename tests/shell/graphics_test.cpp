/*
 * Checks how a renderer string is judged: the names of software rasterizers and blank strings
 * count as software, and the decision on safe rendering follows that answer, with a missing
 * renderer treated the same way.
 */
#include "shell/graphics.hpp"

#include <gtest/gtest.h>

namespace tolvane::platform::shell {
namespace {

TEST(Graphics, SoftwareRenderersAreTold) {
  struct Case {
    const char* renderer;
    bool software;
  };
  // The word LLVM alone must not decide: the radeonsi string holds it too and yet counts as
  // hardware.
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"Gallium 0.4 on softpipe", true},
      {"Mesa DRI swrast", true},
      {"Software Rasterizer", true},
      {"  ", true},
      {"", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"virgl (Intel(R) UHD Graphics)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.renderer;
}

TEST(Graphics, NoContextMeansSafeRendering) {
  EXPECT_TRUE(web_view_needs_safe_rendering(std::nullopt));
  EXPECT_TRUE(web_view_needs_safe_rendering(std::string("llvmpipe (LLVM 15.0.6, 256 bits)")));
  EXPECT_FALSE(web_view_needs_safe_rendering(std::string("Mesa Intel(R) Xe Graphics (TGL GT2)")));
}

}  // namespace
}  // namespace tolvane::platform::shell
