/*
 * Checks where the position of a photo or video comes from. Photos are read from their Exif GPS
 * tags; videos from the container's location tag, then a sidecar subtitle file, then binary
 * telemetry tracks. Two tests write real media into a temporary folder and call probe_locations on
 * a list, and they are skipped without ffmpeg. The third answers ffprobe and ffmpeg from a script,
 * so that it can watch which telemetry reader is asked, with which bytes and in what order.
 */
#include "places/location.hpp"

#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>

#include <atomic>
#include <map>

#include "fixtures/media_fixtures.hpp"
#include "helpers/temp_dir.hpp"
#include "util/files.hpp"

namespace tolvane::places::location {
namespace {

namespace fs = std::filesystem;

// Returns false on any exception, so that the caller's assertion can name the photo that failed.
bool set_exif(const fs::path& photo, const std::map<std::string, std::string>& values) {
  try {
    auto image = Exiv2::ImageFactory::open(photo.string(), false);
    // The existing metadata is loaded first because writeMetadata stores the image's whole set,
    // not only the changed keys.
    image->readMetadata();
    for (const auto& [k, v] : values) image->exifData()[k] = v;
    image->writeMetadata();
    return true;
  } catch (...) {
    return false;
  }
}

void expect_near(const std::optional<Location>& got, std::optional<Location> want, const std::string& what) {
  ASSERT_EQ(got.has_value(), want.has_value()) << what;
  if (!want) return;
  EXPECT_NEAR(got->first, want->first, 1e-6) << what;
  EXPECT_NEAR(got->second, want->second, 1e-6) << what;
}

TEST(LocationProbe, PhotosFromExifGps) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not found";
  test::TempDir tmp;
  // Degrees, minutes and seconds as fractions: 48 + 51/60 + 29.64/3600 = 48.858233, and 2 + 17/60
  // + 40.18/3600 = 2.294494.
  const std::string lat = "48/1 51/1 2964/100", lon = "2/1 17/1 4018/100";
  struct Case {
    std::string name;
    std::map<std::string, std::string> exif;
    std::optional<Location> want;
  };
  // Missing minutes or seconds count as zero, so 70/1 30/1 is 70.5. A reference letter may be
  // lower case, and without one the value stays positive. Latitude alone, or 0,0, gives no
  // position.
  const std::vector<Case> cases{
      {"paris", {{"Exif.GPSInfo.GPSLatitudeRef", "N"}, {"Exif.GPSInfo.GPSLatitude", lat},
                 {"Exif.GPSInfo.GPSLongitudeRef", "E"}, {"Exif.GPSInfo.GPSLongitude", lon}},
       Location{48.858233333, 2.294494444}},
      {"south-west", {{"Exif.GPSInfo.GPSLatitudeRef", "s"}, {"Exif.GPSInfo.GPSLatitude", "33/1"},
                      {"Exif.GPSInfo.GPSLongitudeRef", "W"}, {"Exif.GPSInfo.GPSLongitude", "70/1 30/1"}},
       Location{-33.0, -70.5}},
      {"no-longitude", {{"Exif.GPSInfo.GPSLatitude", lat}}, std::nullopt},
      {"null-island", {{"Exif.GPSInfo.GPSLatitude", "0/1"}, {"Exif.GPSInfo.GPSLongitude", "0/1"}}, std::nullopt},
      {"no-gps", {{"Exif.Image.Make", "Cam"}}, std::nullopt},
      // Stored under its lossy text, read through its real name.
      {"caf\xE9", {{"Exif.GPSInfo.GPSLatitude", "33/1"}, {"Exif.GPSInfo.GPSLongitude", "70/1 30/1"}},
       Location{33.0, 70.5}},
  };
  std::vector<ProbeItem> items;
  for (const auto& c : cases) {
    const auto p = tmp.path() / (c.name + ".jpg");
    ASSERT_TRUE(test::make_photo(p));
    ASSERT_TRUE(set_exif(p, c.exif)) << c.name;
    items.push_back({media::lossy_utf8(p.native()), "image", 5.0});
  }
  items.push_back({(tmp.path() / "gone.jpg").string(), "image", 7.5});
  const auto out = probe_locations(items);
  ASSERT_EQ(out.size(), items.size());
  // Answers keep the order of the items; the extra last item has no case and is checked below.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(out[i].path, items[i].path);
    expect_near(out[i].entry.gps, cases[i].want, cases[i].name);
  }
  EXPECT_FALSE(out.back().entry.gps);
  // A file that is gone still gets an entry with its mtime and reader number, the values
  // needs_location_read later compares.
  EXPECT_EQ(out.back().entry.mtime, 7.5);
  EXPECT_EQ(out.back().entry.reader, 2u);
}

TEST(LocationProbe, VideosFromTagsThenSidecarFiles) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not found";
  test::TempDir tmp;
  const auto tagged = tmp.path() / "tagged.mp4", plain = tmp.path() / "-plain.mp4";
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x36:d=0.3", "-c:v", "libx264", "-preset",
                                "ultrafast", "-metadata", "location=+48.8566+002.3522/", "file:" + tagged.string()}));
  ASSERT_TRUE(test::make_video(plain));
  // A sidecar beside the tagged file is never read: the tag decides.
  ASSERT_TRUE(util::write_file(tmp.path() / "tagged.SRT", "latitude: 10.0 longitude: 10.0\n").ok());
  // The sidecar shares the video's stem and is found with its extension in capitals.
  ASSERT_TRUE(util::write_file(tmp.path() / "-plain.SRT",
                               "1\n00:00:00,000 --> 00:00:00,033\n[latitude: 22.543210] [longitude: 114.052345]\n")
                  .ok());
  const auto out = probe_locations({{tagged.string(), "clip", 1}, {plain.string(), "clip", 2},
                                    {(tmp.path() / "gone.mp4").string(), "clip", 3}});
  ASSERT_EQ(out.size(), 3u);
  expect_near(out[0].entry.gps, Location{48.8566, 2.3522}, "tag");
  expect_near(out[1].entry.gps, Location{22.54321, 114.052345}, "sidecar");
  EXPECT_FALSE(out[2].entry.gps);
  EXPECT_EQ(out[2].entry.mtime, 3);
}

// ffprobe and ffmpeg answered from tables: binary telemetry streams go to the reader installed
// for their codec tag, in stream order, after the tags and sidecar files gave nothing.
class ScriptedRunner : public platform::ProcessRunner {
 public:
  explicit ScriptedRunner(std::string probe_json) : probe_(std::move(probe_json)) {}
  Result<platform::ProcessOutput> run(const platform::ProcessOptions& o) override {
    platform::ProcessOutput out;
    out.exit_code = 0;
    if (o.argv.front() == "ffprobe") {
      out.out = probe_;
    } else {
      // Needs a -map argument followed by its value. Echoing the value, as in "bytes of 0:2",
      // tells the test which stream was copied out.
      const std::string map = o.argv[std::find(o.argv.begin(), o.argv.end(), "-map") - o.argv.begin() + 1];
      out.out = "bytes of " + map;
      ++extractions;
    }
    return out;
  }
  std::string probe_;
  std::atomic<int> extractions{0};
};

TEST(LocationProbe, BinaryTelemetryReadersAreASeamTriedInOrder) {
  // The 0,0 location tag counts as no position, so the probe goes on to the data streams. GPMD in
  // capitals must still reach the gpmf reader.
  ScriptedRunner runner(R"({"format":{"tags":{"location":"+00.0000+000.0000/","title":"x"}},"streams":[
      {"index":0,"codec_type":"video","codec_tag_string":"avc1"},
      {"index":1,"codec_type":"data","codec_tag_string":"GPMD"},
      {"index":2,"codec_type":"data","codec_tag_string":"djmd"}]})");
  ProbeEnv env;
  env.tools.runner = &runner;
  env.tools.ffprobe = "ffprobe";
  env.tools.ffmpeg = "ffmpeg";
  std::vector<std::string> seen;
  std::mutex mu;
  auto reader = [&](std::string name, std::optional<Location> answer) {
    // The name and the answer are copied because they are gone once the factory returns; seen and
    // mu are shared by reference.
    return [&, name, answer](std::string_view bytes) {
      std::lock_guard l(mu);
      seen.push_back(name + ":" + std::string(bytes));
      return answer;
    };
  };
  const ProbeItem item{"/nowhere/clip.mp4", "clip", 1};
  // Without readers no stream is copied out.
  EXPECT_FALSE(probe_location(item, env));
  EXPECT_EQ(runner.extractions, 0);

  env.binary.djmd = reader("djmd", std::nullopt);
  env.binary.gpmf = reader("gpmf", Location{47.1, 8.5});
  expect_near(probe_location(item, env), Location{47.1, 8.5}, "gpmf");
  // The djmd track is asked first although its index is higher, and its empty answer passes the
  // turn to gpmf.
  EXPECT_EQ(seen, (std::vector<std::string>{"djmd:bytes of 0:2", "gpmf:bytes of 0:1"}));

  // An implausible answer of a reader ends the probe without a position.
  env.binary.djmd = reader("djmd", Location{95.0, 8.5});
  // The gpmf reader still holds a good answer, which must not be used after the bad one.
  EXPECT_FALSE(probe_location(item, env));
}

}  // namespace
}  // namespace tolvane::places::location
