/*
 * Checks how coordinates are read from ISO 6709 tags and from subtitle text, and how a subtitle
 * stream is pulled out of a media file. The two parsers run over tables of input and expected
 * location, where nullopt means the input must be refused. The last test builds a small video with
 * ffmpeg, extracts its subtitle stream and feeds the bytes to the same subtitle parser, so
 * extraction and parsing are checked together.
 */
#include "places/telemetry.hpp"

#include <gtest/gtest.h>

#include "fixtures/media_fixtures.hpp"
#include "helpers/temp_dir.hpp"
#include "util/files.hpp"

namespace tolvane::places {
namespace {

void expect_location(const std::optional<Location>& got, std::optional<Location> want, const std::string& what) {
  // A failed ASSERT returns from this helper only, so the calling table goes on to its next case.
  // It also keeps the dereferences below from touching an empty got.
  ASSERT_EQ(got.has_value(), want.has_value()) << what;
  if (!want) return;
  EXPECT_NEAR(got->first, want->first, 1e-9) << what;
  EXPECT_NEAR(got->second, want->second, 1e-9) << what;
}

// Key and value both decide. An unrelated key, a JSON number, a missing leading sign, the point
// 0,0 and a latitude of 91 all give nullopt, while key case, outer blanks, a trailing altitude and
// a comma between the numbers are tolerated.
TEST(Iso6709, Table) {
  struct Case {
    std::string key;
    util::json value;
    std::optional<Location> want;
  };
  const std::vector<Case> cases{
      {"location", "+48.8566+002.3522/", Location{48.8566, 2.3522}},
      {"com.apple.quicktime.LOCATION.ISO6709", " +37.7749-122.4194+010.000/ ", Location{37.7749, -122.4194}},
      {"location", 48.8, std::nullopt},
      {"title", "+48.8566+002.3522/", std::nullopt},
      {"location", "+00.0000+000.0000/", std::nullopt},
      {"location", "+3746.494-12225.164/", std::nullopt},
      {"location", "37.7749-122.4194", std::nullopt},
      {"location", "+37.7749, -122.4194", Location{37.7749, -122.4194}},
      {"location", "+91.0+010.0/", std::nullopt},
      {"location", "+-10+10", std::nullopt},
      {"location", "+1.2.3+10", std::nullopt},
  };
  for (const auto& c : cases) expect_location(parse_iso6709(c.key, c.value), c.want, c.key + " " + c.value.dump());
}

// GPS(...) lists longitude first, so the expected pairs are swapped against the text, and it wins
// over labelled values in the same text. In the multi-line case 0,0 and latitude 91 are passed
// over until 48.1, 11.5 fits. A latitude without a longitude gives nothing.
TEST(SrtTelemetry, Table) {
  struct Case {
    std::string text;
    std::optional<Location> want;
  };
  const std::vector<Case> cases{
      {"[latitude: 22.543210] [longitude: 114.052345] [rel_alt: 1.2]", Location{22.54321, 114.052345}},
      {"[Latitude : 22.5432] [LONGTITUDE : 114.0523]\r\n", Location{22.5432, 114.0523}},
      {"GPS(114.0523,22.5432,15)", Location{22.5432, 114.0523}},
      {"GPS (114.0523, 22.5432)", Location{22.5432, 114.0523}},
      {"latitude=22.5 longitude=114.0 GPS(114.1, 22.6)", Location{22.6, 114.1}},
      {"1\n00:00:00,000 --> 00:00:01,000\nlatitude: 0.0 longitude: 0.0\nlatitude: 91.0 longitude: 10.0\n"
       "latitude: 48.1 longitude: 11.5\n",
       Location{48.1, 11.5}},
      {"latitude: 48.1\nno numbers here", std::nullopt},
  };
  for (const auto& c : cases) expect_location(parse_srt_telemetry(c.text), c.want, c.text);
  // Blanks after the colon and a unit after the number are skipped over; a label followed by no
  // digits gives an empty result.
  EXPECT_EQ(parse_labelled_number("alt:  -12.5m", "alt"), -12.5);
  EXPECT_FALSE(parse_labelled_number("alt: m", "alt"));
}

TEST(ExtractTelemetryStream, SubtitleCuesAsSrtAndNothingFromAnUnreadableFile) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not found";
  test::TempDir tmp;
  const auto tools = media::MediaTools::from_path();
  EXPECT_FALSE(extract_telemetry_stream(tools, tmp.path() / "missing.mkv", 0, "srt"));
  const auto srt = tmp.path() / "t.srt", mkv = tmp.path() / "-t.mkv";
  ASSERT_TRUE(util::write_file(srt, "1\n00:00:00,000 --> 00:00:00,400\nGPS(114.0523, 22.5432, 15)\n\n").ok());
  // The file: prefix makes ffmpeg take the rest as a plain path. The half-second picture outlasts
  // the cue, which ends at 0.4 s.
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x36:d=0.5", "-i", "file:" + srt.string(), "-c:v",
                                "libx264", "-preset", "ultrafast", "-c:s", "srt", "file:" + mkv.string()}));
  // ffmpeg writes the video as stream 0, so the subtitles are stream 1.
  auto bytes = extract_telemetry_stream(tools, mkv, 1, "srt");
  ASSERT_TRUE(bytes);
  expect_location(parse_srt_telemetry(*bytes), Location{22.5432, 114.0523}, *bytes);
}

}  // namespace
}  // namespace tolvane::places
