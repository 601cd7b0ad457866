// Clip filter text: the letterbox and reframe chains, crop sizes, keyframe expressions, the
// encoder settings and the failure summary of a helper's error output.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "export/filters.hpp"

namespace tolvane::exporter {
namespace {

// The length is cut down to an even number and held between 2 and the even part of the limit: 500
// within 101 gives 100. Negative and NaN lengths end at 2.
TEST(ClipFilters, CropSizes) {
  const std::tuple<double, std::uint32_t, std::uint32_t> cases[] = {
      {324.3, 1081, 324}, {150, 100, 100}, {2.6, 100, 2}, {-5, 100, 2}, {500, 101, 100},
      {std::nan(""), 100, 2}, {1e300, 640, 640}, {2, 2, 2},
  };
  for (const auto& [len, limit, want] : cases) {
    auto got = even_crop_size(len, limit);
    ASSERT_TRUE(got) << len;
    EXPECT_EQ(*got, want) << len << " within " << limit;
  }
  // No even size of at least 2 fits these limits, so the answer is an error and not a size.
  for (std::uint32_t limit : {0u, 1u}) {
    auto bad = even_crop_size(10, limit);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("too small for a crop window"), std::string::npos);
  }
}

TEST(ClipFilters, KeyframeExpressions) {
  using K = std::vector<std::pair<double, double>>;
  // The end values hold outside the keys, with straight lines between. A change of 0.4 collapses
  // to a constant, and a key 0.0000001 s after another is dropped, so 99 is absent. Keys are not
  // sorted: a backward step divides by 0.001.
  const std::pair<K, std::string> cases[] = {
      {{{0, 100}, {2, 120}, {4, 80}},
       "if(lt(t,0.000),100.0,if(lt(t,2.000),100.0+(20.0)*(t-0.000)/2.000,if(lt(t,4.000),120.0+(-40.0)*(t-2.000)/2.000,80.0)))"},
      {{{0, 100}, {3, 100.4}}, "100.0"},
      {{}, "0"},
      {{{1, 10}, {1.0000001, 99}, {2, 20}}, "if(lt(t,1.000),10.0,if(lt(t,2.000),10.0+(10.0)*(t-1.000)/1.000,20.0))"},
      {{{2, 0}, {1, 10}}, "if(lt(t,2.000),0.0,if(lt(t,1.000),0.0+(10.0)*(t-2.000)/0.001,10.0))"},
  };
  for (const auto& [keys, want] : cases) EXPECT_EQ(keyframe_expression(keys), want);
}

TEST(ClipFilters, Chains) {
  const std::string letterbox =
      "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1,fps=29.97,format=yuv420p";
  const ClipReframe full{{{0, 0.5, 0.5}}, 0.999, 0.999};
  const ClipReframe keyless{{}, 0.5, 0.5};
  const ClipReframe moving{{{0, 0.25, 0.5}, {2, 0.75, 0.5}}, 0.5625, 1.0};
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  // The moving crop is 0.5625 * 1920 = 1080 wide. A centre at 0.25 puts its left edge at 480 - 540
  // = -60, held to 0; at 0.75 it is 900, held to 1920 - 1080 = 840.
  const std::tuple<Size, std::optional<ClipReframe>, std::string> cases[] = {
      {Size{{1920, 1080}}, std::nullopt, letterbox},
      {Size{{1920, 1080}}, full, letterbox},
      {Size{{1920, 1080}}, keyless, letterbox},
      {std::nullopt, moving, letterbox},
      {Size{{0, 1080}}, moving, letterbox},
      {Size{{1920, 1080}}, moving,
       "crop=1080:1080:x='if(lt(t,0.000),0.0,if(lt(t,2.000),0.0+(840.0)*(t-0.000)/2.000,840.0))':y='0.0',"
       "scale=1920:1080,setsar=1,fps=29.97,format=yuv420p"},
  };
  for (const auto& [source, reframe, want] : cases) {
    auto got = clip_video_filter(1920, 1080, 29.97, source, reframe);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want);
  }
  // A width of 1 is a known size with no room for a crop, so it fails, while a width of 0 falls
  // back to the letterbox.
  EXPECT_FALSE(clip_video_filter(1920, 1080, 30, Size{{1, 1080}}, moving));
  EXPECT_EQ(rate_text(30), "30");
  EXPECT_EQ(rate_text(23.976), "23.976");
}

TEST(ClipFilters, EncoderArgsAndErrorTail) {
  EXPECT_EQ(encode_video_args(true),
            (std::vector<std::string>{"-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p"}));
  EXPECT_EQ(encode_video_args(false)[5], "23");
  // Blank lines go, U+3000 included, and the last four others are joined with their inner spaces
  // kept.
  const std::pair<std::string, std::string> tails[] = {
      {"", "未知错误"},
      {" \n\t\n\u3000\n", "未知错误"},
      {"a\r\nb\n\nc\nd\ne\n", "b | c | d | e"},
      {"  one  \nbad \xFF byte", "  one   | bad \uFFFD byte"},
  };
  for (const auto& [err, want] : tails) EXPECT_EQ(stderr_tail(err), want);
}

}  // namespace
}  // namespace tolvane::exporter
