// The ASS script of burned-in subtitles: styles shared per size, colour and placement, scaled
// sizes and margins, colours, timestamps and cue text.
#include <gtest/gtest.h>

#include <cmath>

#include "export/subtitles.hpp"
#include "helpers/temp_dir.hpp"
#include "util/files.hpp"

namespace tolvane::exporter {
namespace {

// Expected scripts are compared whole, so this holds the exact bytes up to the point where the
// Style lines begin. PlayResX and PlayResY repeat the frame size passed to ass_script, which makes
// font sizes and margins count in frame pixels.
const char* kHeader1080 =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\nScaledBorderAndShadow: yes\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, OutlineColour, BackColour, Bold, Alignment, MarginL, MarginR, "
    "MarginV, Outline, Shadow, BorderStyle\n";
// The leading newline gives the blank line between the last Style line and the events section.
const char* kEvents = "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

TEST(AssSubtitles, WholeScriptOfOneCue) {
  const std::vector<Subtitle> cues = {{1, 3.5, "Hello\nworld", std::nullopt}};
  // The line break inside the cue has to become the two characters \N, because a raw newline would
  // end the Dialogue line.
  EXPECT_EQ(ass_script(cues, std::nullopt, 1920, 1080),
            std::string(kHeader1080) + "Style: s0,Arial,64,&H00FFFFFF,&H00000000,&H00000000,-1,2,20,20,49,2,0,1\n" +
                kEvents + "Dialogue: 0,0:00:01.00,0:00:03.50,s0,,0,0,0,,Hello\\Nworld\n");
  // With no cues the script has no Style line but keeps both sections.
  EXPECT_EQ(ass_script({}, std::nullopt, 1920, 1080), std::string(kHeader1080) + kEvents);
}

// The style line of one cue with `style` at a frame height.
std::string style_line(std::optional<SubtitleStyle> style, std::uint32_t height) {
  // One cue makes one style, s0. The width stays at 100 while the height varies, so the expected
  // lines differ only by height and style.
  const std::string s = ass_script({{0, 1, "x", std::move(style)}}, std::nullopt, 100, height);
  const auto at = s.find("Style: s0");
  // If the script held no s0, find would return npos and substr would throw std::out_of_range,
  // failing the test instead of comparing an empty string.
  return s.substr(at, s.find('\n', at) - at);
}

TEST(AssSubtitles, SizesMarginsAndFallbacks) {
  // The default size 64 is scaled by height / 1080: 64 × 720 / 1080 = 42.67 gives 43. The bottom
  // margins fit 4.5 % of the height, so 720 gives 32.4 and then 32. Both stop at 8: size 10 at
  // height 240 would be 2.2. Side margins and outline do not scale. A size of 0 or NaN falls back
  // to 64, and "Top" is not "top", so it stays at the bottom (alignment 2, not 8).
  const std::pair<std::string, std::string> cases[] = {
      {style_line(std::nullopt, 720), "Style: s0,Arial,43,&H00FFFFFF,&H00000000,&H00000000,-1,2,20,20,32,2,0,1"},
      {style_line(std::nullopt, 2160), "Style: s0,Arial,128,&H00FFFFFF,&H00000000,&H00000000,-1,2,20,20,97,2,0,1"},
      {style_line(SubtitleStyle{10, "#FF8800", "top"}, 240),
       "Style: s0,Arial,8,&H000088FF,&H00000000,&H00000000,-1,8,20,20,11,2,0,1"},
      {style_line(SubtitleStyle{0, "", ""}, 1080), "Style: s0,Arial,64,&H00FFFFFF,&H00000000,&H00000000,-1,2,20,20,49,2,0,1"},
      {style_line(SubtitleStyle{std::nan(""), "00ff00", "Top"}, 1080),
       "Style: s0,Arial,64,&H0000FF00,&H00000000,&H00000000,-1,2,20,20,49,2,0,1"},
      {style_line(std::nullopt, 100), "Style: s0,Arial,8,&H00FFFFFF,&H00000000,&H00000000,-1,2,20,20,8,2,0,1"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  // ASS writes colours as alpha, blue, green, red, so FF8800 turns into 0088FF. Leading # signs
  // are dropped, and anything but six hex digits gives white. The Ä case is six bytes long in
  // UTF-8 after its #, so a length check alone would let it through.
  const std::pair<const char*, const char*> colours[] = {
      {"#FF8800", "&H000088FF"}, {"00ff00", "&H0000FF00"}, {"##00FF00", "&H0000FF00"}, {"#0F0", "&H00FFFFFF"},
      {"#GG0000", "&H00FFFFFF"}, {"white", "&H00FFFFFF"},  {"#ÄÄÄ", "&H00FFFFFF"},
  };
  for (const auto& [in, out] : colours) EXPECT_EQ(ass_colour(in), out) << in;
}

TEST(AssSubtitles, StylesAreSharedByEqualLooks) {
  const SubtitleStyle bottom{64, "#FFFFFF", "bottom"};
  const std::vector<Subtitle> cues = {
      {5, 6, "a", std::nullopt},
      {0, 1, "b", SubtitleStyle{64, "#ffffff", "bottom"}},  // same look as the default: s0
      {2, 3, "c", SubtitleStyle{64, "#FFFFFF", "top"}},
      {3, 4, "d", std::nullopt},
  };
  // Cues without a style of their own take `bottom`. Looks are compared after colours are
  // normalised, so #ffffff and #FFFFFF share s0.
  const std::string s = ass_script(cues, bottom, 1920, 1080);
  EXPECT_NE(s.find("Style: s0,Arial,64,&H00FFFFFF,&H00000000,&H00000000,-1,2,"), std::string::npos);
  EXPECT_NE(s.find("Style: s1,Arial,64,&H00FFFFFF,&H00000000,&H00000000,-1,8,"), std::string::npos);
  EXPECT_EQ(s.find("Style: s2"), std::string::npos);
  // In the order given, not in time order.
  EXPECT_NE(s.find("Dialogue: 0,0:00:05.00,0:00:06.00,s0,,0,0,0,,a\n"
                   "Dialogue: 0,0:00:00.00,0:00:01.00,s0,,0,0,0,,b\n"
                   "Dialogue: 0,0:00:02.00,0:00:03.00,s1,,0,0,0,,c\n"
                   "Dialogue: 0,0:00:03.00,0:00:04.00,s0,,0,0,0,,d\n"),
            std::string::npos)
      << s;
}

TEST(AssSubtitles, TimestampsAndText) {
  // Times are rounded to whole hundredths before they are split into fields, so 1.996 carries over
  // to 2.00. Negative times become zero, and hours are not padded.
  const std::pair<double, const char*> times[] = {{3661.5, "1:01:01.50"}, {36000, "10:00:00.00"}, {0.004, "0:00:00.00"},
                                                  {0.005, "0:00:00.01"}, {1.996, "0:00:02.00"},   {-3, "0:00:00.00"}};
  for (const auto& [t, want] : times) EXPECT_EQ(ass_timestamp(t), want) << t;

  // Trimming covers Unicode spaces such as U+3000 and U+2029, but a carriage return inside the
  // text stays. Override tags pass through unchanged, and a cue of nothing but spaces still gets
  // its Dialogue line.
  const std::pair<const char*, const char*> texts[] = {
      {"  hi  ", "hi"},
      {"a\r\nb", "a\r\\Nb"},
      {"\u3000\u00A0テスト\u2029", "テスト"},
      {"{\\i1}שלום{\\i0}", "{\\i1}שלום{\\i0}"},
      {"\xC2\xA0", ""},
  };
  for (const auto& [in, out] : texts) {
    const std::string s = ass_script({{0, 1, in, std::nullopt}}, std::nullopt, 1920, 1080);
    EXPECT_TRUE(s.ends_with(std::string(",,0,0,0,,") + out + "\n")) << in;
  }
}

TEST(AssSubtitles, WriteFailureIsTheSystemText) {
  test::TempDir tmp;
  const auto path = tmp.path() / "subs.ass";
  ASSERT_TRUE(write_ass_subtitles({{0, 1, "x", std::nullopt}}, std::nullopt, 1920, 1080, path));
  EXPECT_TRUE(util::read_file(path).value_or("").ends_with(",,0,0,0,,x\n"));
  // The parent folder does not exist, so the file cannot be opened; the error is the bare system
  // message without the path.
  auto bad = write_ass_subtitles({}, std::nullopt, 1920, 1080, tmp.path() / "missing" / "subs.ass");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "No such file or directory");
}

}  // namespace
}  // namespace tolvane::exporter

namespace tolvane::exporter {
namespace {

TEST(SrtSidecar, TextTimestampsAndNames) {
  const std::pair<double, const char*> times[] = {{3725.5, "01:02:05,500"}, {1.9996, "00:00:02,000"}, {-1, "00:00:00,000"}};
  for (const auto& [t, want] : times) EXPECT_EQ(srt_timestamp(t), want) << t;
  // Blocks are numbered from 1 in the order given, even when a later cue starts earlier. The style
  // leaves no trace in the text, and a blank line closes each block, the last one included.
  EXPECT_EQ(srt_text({{1, 2.5, "  Hello\nworld \u3000", SubtitleStyle{10, "#000000", "top"}}, {0, 1, "你好", std::nullopt}}),
            "1\n00:00:01,000 --> 00:00:02,500\nHello\nworld\n\n2\n00:00:00,000 --> 00:00:01,000\n你好\n\n");
  EXPECT_EQ(srt_path_for("/f/film.mp4"), fs::path("/f/film.srt"));
  EXPECT_EQ(srt_path_for("/f/film"), fs::path("/f/film.srt"));
  // Inside single quotes an apostrophe cannot be escaped, so the quote is closed, an escaped
  // apostrophe added and the quote opened again.
  EXPECT_EQ(concat_list_line("/w/it's/seg_000.mp4"), "file '/w/it'\\''s/seg_000.mp4'\n");
  test::TempDir tmp;
  ASSERT_TRUE(write_srt_sidecar({{0, 1, "x", std::nullopt}}, tmp.path() / "a.srt"));
  EXPECT_EQ(util::read_file(tmp.path() / "a.srt").value_or(""), "1\n00:00:00,000 --> 00:00:01,000\nx\n\n");
}

}  // namespace
}  // namespace tolvane::exporter
