// Project files for editing programs: the FCPXML document and the EDL event lines, the time
// grids, file URLs, and the command `export_nle` through the dispatcher on media made here.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <numeric>
#include <regex>

#include "export/nle.hpp"
#include "fixtures/media_fixtures.hpp"
#include "helpers/temp_dir.hpp"
#include "app/commands.hpp"
#include "util/files.hpp"
#include "helpers/dispatch.hpp"

namespace tolvane::exporter {
namespace {

using util::json;

Result<json> call(const std::string& name, json payload) { return test::dispatch_json(name, std::move(payload)); }

// A failed read becomes a marker text, so a comparison fails and shows it instead of stopping the
// test.
std::string slurp(const fs::path& p) { return util::read_file(p).value_or(std::string("<unreadable>")); }

bool have_xmllint() {
  // getenv gives null when PATH is unset, and a null pointer must not reach the string parameter.
  const char* path = ::getenv("PATH");
  return platform::find_program("xmllint", path ? path : "").has_value();
}

// xmllint's answer: the XPath value, or "<invalid>" when the file is not well-formed.
std::string xpath(const fs::path& file, const std::string& expr) {
  // The queries below use string() and count(), which have a value even when no node matches. A
  // bare path without a match makes xmllint exit with an error, which would read here as
  // "<invalid>".
  auto out = platform::run_process({{"xmllint", "--noout", "--xpath", expr, file.string()}, {}, {}, {}});
  if (!out || !out->success()) return "<invalid>";
  // xmllint ends its answer with a line feed, which would spoil the exact comparisons.
  std::string s = out->out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// At 25 fps the first clip is 2.5 s, or 62.5 frames, and rounds to 63. The second is 0.05 s, below
// the 0.1 s minimum, so the film ends at 2.6 s, frame 65, and that clip gets 65 - 63 = 2 frames.
// The space in its name exercises the URL escaping.
NleRequest two_clips(const fs::path& out, std::string format) {
  NleRequest r;
  r.clips = {{"/v/a.mp4", 1, 3.5, std::nullopt}, {"/v/b c.mp4", 0, 0.05, std::nullopt}};
  r.out = out.string();
  r.format = std::move(format);
  r.fps = 25;
  return r;
}

TEST(NleWriter, FcpxmlDocumentOfTwoClips) {
  test::TempDir tmp;
  // A format that is not known, or is empty, gives the same FCPXML document as "fcpxml" does.
  for (const char* format : {"fcpxml", "xml", "mov", ""}) {
    const fs::path out = tmp.path() / "p.fcpxml";
    auto written = write_nle_project(two_clips(out, format));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, out.string());
    // The sources do not exist: each asset lasts its clip's end + 1 s.
    EXPECT_EQ(slurp(out), R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE fcpxml>
<fcpxml version="1.10">
<resources>
<format id="r1" name="FFVideoFormat1080p" frameDuration="1/25s" width="1920" height="1080"/>
    <asset id="r2" name="a.mp4" start="0s" hasVideo="1" hasAudio="1" format="r1" duration="113/25s">
      <media-rep kind="original-media" src="file:///v/a.mp4"/>
    </asset>
    <asset id="r3" name="b c.mp4" start="0s" hasVideo="1" hasAudio="1" format="r1" duration="26/25s">
      <media-rep kind="original-media" src="file:///v/b%20c.mp4"/>
    </asset>
  </resources>
<library>
<event name="Tolvane">
<project name="Tolvane Cut">
<sequence format="r1" tcStart="0s" tcFormat="NDF">
<spine>
          <asset-clip ref="r2" name="a.mp4" offset="0/25s" start="25/25s" duration="63/25s"/>
          <asset-clip ref="r3" name="b c.mp4" offset="63/25s" start="0/25s" duration="2/25s"/>
          </spine>
</sequence>
</project>
</event>
</library>
</fcpxml>
)") << "format " << format;
  }
}

TEST(NleWriter, EdlColumnsOfTwoClips) {
  test::TempDir tmp;
  // The format name is matched without regard to case; a missed match would fall back to FCPXML
  // and fail the line count below.
  for (const char* format : {"edl", "EDL", "Edl"}) {
    NleRequest req = two_clips(tmp.path() / "p.edl", format);
    req.title = "Trip";
    ASSERT_TRUE(write_nle_project(req));
    const std::string text = slurp(req.out);
    std::vector<std::string> lines;
    // Splitting by hand, and not with getline, lets the test notice a last line without its line
    // feed.
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t nl = text.find('\n', pos);
      ASSERT_NE(nl, std::string::npos) << "every line ends with a line feed";
      lines.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    // Two header lines, then three lines for each of the two events: the columns, the clip name
    // and the source file.
    ASSERT_EQ(lines.size(), 8u) << text;
    EXPECT_EQ(lines[0], "TITLE: Trip");
    EXPECT_EQ(lines[1], "FCM: NON-DROP FRAME");
    struct Event {
      std::size_t line;
      const char* num;
      const char* tc[4];
      const char* name;
      const char* file;
    };
    // The four timecodes are source in, source out, record in and record out. The first clip
    // starts at frame 25 and lasts 63, so its source ends at frame 88, which is 3 s and 13 frames;
    // its record ends at frame 63, or 2 s and 13 frames.
    const Event events[] = {
        {2, "001", {"00:00:01:00", "00:00:03:13", "00:00:00:00", "00:00:02:13"}, "a.mp4", "/v/a.mp4"},
        // 0.05 s made 0.1 s: the source holds the two frames the record does.
        {5, "002", {"00:00:00:00", "00:00:00:02", "00:00:02:13", "00:00:02:15"}, "b c.mp4", "/v/b c.mp4"},
    };
    for (const auto& e : events) {
      const std::string& l = lines[e.line];
      // The width is 29 characters before the timecodes, four timecodes of 11 and three single
      // spaces: 29 + 44 + 3 = 76.
      ASSERT_EQ(l.size(), 76u) << l;
      EXPECT_EQ(l.substr(0, 3), e.num);
      EXPECT_EQ(l.substr(3, 26), "  AX       V     C        ");  // reel, channel, transition
      // A timecode and the space after it take 12 characters, so column i starts at 29 + 12 * i.
      for (int i = 0; i < 4; ++i) EXPECT_EQ(l.substr(29 + 12 * i, 11), e.tc[i]) << l << " column " << i;
      for (int i = 0; i < 3; ++i) EXPECT_EQ(l[40 + 12 * i], ' ');
      EXPECT_EQ(lines[e.line + 1], std::string("* FROM CLIP NAME: ") + e.name);
      EXPECT_EQ(lines[e.line + 2], std::string("* SOURCE FILE: ") + e.file);
    }
  }
}

TEST(NleWriter, GridsTimecodesUrlsAndNames) {
  // On an NTSC grid a frame lasts 1001 units: 2.5 s at 29.97 is 74.9 frames, rounded to 75, and 75
  // * 1001 = 75075. On a whole-frame grid the numerator is the frame count itself.
  EXPECT_EQ(fcpxml_time(2.5, 29.97), "75075/30000s");
  EXPECT_EQ(fcpxml_time(2, 25), "50/25s");
  EXPECT_EQ(fcpxml_time(1, 23.976), "24024/24000s");
  EXPECT_EQ(fcpxml_time(1, 59.94), "60060/60000s");
  EXPECT_EQ(fcpxml_time(-1, 25), "-25/25s");
  // NTSC grids only within 0.005 of 30000/1001, 24000/1001 and 60000/1001: 30, 24 and 60 fps
  // keep whole-frame grids (100 s at 30 fps stays 100 s).
  const std::pair<double, const char*> grids[] = {
      {30, "3000/30s"},
      {29.98, "2998/30s"},
      {24, "2400/24s"},
      {60, "6000/60s"},
      {30000.0 / 1001, "2999997/30000s"},
      {29.975, "3000998/30000s"},
      {23.976, "2400398/24000s"},
      {59.94, "5999994/60000s"},
  };
  for (const auto& [rate, want] : grids) EXPECT_EQ(fcpxml_time(100, rate), want) << rate;
  // The timecode counts 75 frames on a base of 30, without drop-frame: 2 s and 15 frames.
  EXPECT_EQ(edl_timecode(2.5, 29.97), "00:00:02:15");
  // 3725.5 s is 93137.5 frames and rounds up to 93138, which is 13 past the 93125 frames of
  // 01:02:05.
  EXPECT_EQ(edl_timecode(3725.5, 25), "01:02:05:13");

  // Backslashes become slashes, and a drive path gains the leading slash that a file URL needs.
  // The two slashes of a share stay in the path, which makes four after "file:". The percent sign
  // must be escaped too, or a reader would decode it as the start of an escape; "&" stays, as XML
  // escaping is a separate step.
  const std::pair<const char*, const char*> urls[] = {
      {"/Volumes/x.mov", "file:///Volumes/x.mov"},
      {"\\\\srv\\share\\x.mp4", "file:////srv/share/x.mp4"},
      {"C:\\My Clips\\a&b.mp4", "file:///C:/My%20Clips/a&b.mp4"},
      {"/m/100% #1?.mp4", "file:///m/100%25%20%231%3F.mp4"},
      {"", "file:///"},
  };
  for (const auto& [path, url] : urls) EXPECT_EQ(file_url(path), url) << path;
  // The apostrophe may stay as it is because the document puts its attributes in double quotes.
  EXPECT_EQ(xml_escape(R"(A & <B> "C" 'D')"), "A &amp; &lt;B&gt; &quot;C&quot; 'D'");

  // Titles and names: escaped in FCPXML, as given in the EDL; nameless paths get "clip" + k.
  test::TempDir tmp;
  NleRequest req = two_clips(tmp.path() / "t.fcpxml", "fcpxml");
  // This path has no usable file name. Its index from 0 gives "clip2" and, since r1 is the format,
  // its asset is r4.
  req.clips.push_back({"/v/..", 0, 1, std::nullopt});
  req.title = "A & B";
  ASSERT_TRUE(write_nle_project(req));
  const std::string fcp = slurp(req.out);
  EXPECT_NE(fcp.find(R"(<project name="A &amp; B">)"), std::string::npos);
  EXPECT_NE(fcp.find(R"(<asset-clip ref="r4" name="clip2")"), std::string::npos);
  req.format = "edl";
  req.out = (tmp.path() / "t.edl").string();
  ASSERT_TRUE(write_nle_project(req));
  const std::string edl = slurp(req.out);
  EXPECT_TRUE(edl.starts_with("TITLE: A & B\n"));
  EXPECT_NE(edl.find("* FROM CLIP NAME: \n* SOURCE FILE: /v/..\n"), std::string::npos);
  // An empty title still leaves the TITLE line in place, so the header keeps its two lines.
  req.title = "";
  ASSERT_TRUE(write_nle_project(req));
  EXPECT_TRUE(slurp(req.out).starts_with("TITLE: \n"));
}

TEST(NleWriter, ClipsFollowOneAnotherOnTheCumulativeFrameGrid) {
  // Lengths and offsets in frames, each clip starting where the one before it ends.
  struct Case {
    std::vector<double> lengths;
    double fps;
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;  // (offset, duration) in frames
  };
  // Clip ends are rounded, not lengths. Three clips of 0.1 s at 25 fps end at 2.5, 5 and 7.5
  // frames, rounded to 3, 5 and 8, so they last 3, 2 and 3 frames. Rounding each length to 3 would
  // give 9 frames and drift further with more clips.
  const Case cases[] = {
      {{0.1, 0.1, 0.1}, 25, {{0, 3}, {3, 2}, {5, 3}}},
      {{0.5, 0.5, 0.5, 0.5}, 25, {{0, 13}, {13, 12}, {25, 13}, {38, 12}}},
      {{0.5, 0.5}, 29.97, {{0, 15}, {15, 15}}},
  };
  test::TempDir tmp;
  for (const Case& c : cases) {
    NleRequest req;
    // Starting at 1 s keeps the source position apart from the timeline offset, so a mix-up of the
    // two would show.
    for (double d : c.lengths) req.clips.push_back({"/v/a.mp4", 1, 1 + d, std::nullopt});
    req.out = (tmp.path() / "grid.fcpxml").string();
    req.fps = c.fps;
    ASSERT_TRUE(write_nle_project(req));
    const std::string doc = slurp(req.out);
    std::size_t pos = 0;
    for (const auto& [offset, duration] : c.spans) {
      pos = doc.find("<asset-clip ", pos);
      ASSERT_NE(pos, std::string::npos);
      const std::string line = doc.substr(pos, doc.find('\n', pos) - pos);
      EXPECT_NE(line.find("offset=\"" + fcpxml_time(offset / c.fps, c.fps) + "\""), std::string::npos) << line;
      EXPECT_NE(line.find("duration=\"" + fcpxml_time(duration / c.fps, c.fps) + "\""), std::string::npos) << line;
      // Stepping past the match makes the next search find the following clip and not this one
      // again.
      ++pos;
    }
  }
}

TEST(NleWriter, RefusalsLeaveTheOutputAlone) {
  test::TempDir tmp;
  const fs::path out = tmp.path() / "keep.fcpxml";
  // This text is the witness: the refused requests aim at this file or at a missing folder, and it
  // is read back at the end.
  ASSERT_TRUE(util::write_file(out, "earlier"));
  NleRequest req = two_clips(out, "fcpxml");
  // NaN needs its own check, since a plain "less than 0.5" is false for it. Infinity passes such a
  // lower bound as well.
  for (double fps : {0.0, 0.4, -25.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    req.fps = fps;
    auto r = write_nle_project(req);
    ASSERT_FALSE(r) << fps;
    EXPECT_NE(r.error().find("at least 0.5 frames per second"), std::string::npos) << r.error();
  }
  req.fps = 0.5;  // the lowest usable rate
  // This request succeeds, so it writes to another file and leaves the witness alone.
  req.out = (tmp.path() / "slow.edl").string();
  req.format = "edl";
  EXPECT_TRUE(write_nle_project(req));

  req = two_clips(out, "fcpxml");
  req.clips.clear();
  auto empty = write_nle_project(req);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "时间线为空");

  req = two_clips(out, "fcpxml");
  req.clips[1].path = out.string();  // writing over a source would destroy it
  auto self = write_nle_project(req);
  ASSERT_FALSE(self);
  EXPECT_NE(self.error().find("one of the clips' sources"), std::string::npos);

  req = two_clips(tmp.path() / "no such folder" / "p.fcpxml", "fcpxml");
  auto missing = write_nle_project(req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The output folder does not exist: " + (tmp.path() / "no such folder").string());
  EXPECT_EQ(slurp(out), "earlier");
  // The two entries are keep.fcpxml and slow.edl. A temporary file left by a refusal, or the
  // missing folder being created, would make a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2) << "no temporary files";
}

TEST(NleCommand, ProbingTheClipsDoesNotHoldTheCommandThread) {
  // A probe that takes two seconds: the command is handed to the blocking pool at once.
  test::TempDir tmp;
  const fs::path slow = tmp.path() / "slow-ffprobe";
  // The script fails after its sleep, so this also shows that a failed probe does not stop the
  // export: the project is still written from the request's own values.
  ASSERT_TRUE(util::write_file(slow, "#!/bin/sh\nsleep 2\nexit 1\n"));
  fs::permissions(slow, fs::perms::owner_all);
  // The default tools are shared by the whole process, so they are kept here and put back for the
  // tests that follow.
  const media::MediaTools saved = media::default_media_tools();
  media::MediaTools tools = saved;
  tools.ffprobe = slow.string();
  media::set_default_media_tools(tools);
  const fs::path out = tmp.path() / "p.fcpxml";
  std::promise<Result<std::string>> p;
  auto answer = p.get_future();
  platform::shell::Invocation inv;
  inv.command = "export_nle";
  inv.payload = {{"req", {{"clips", {{{"path", "/v/a.mp4"}, {"start", 0}, {"end", 1}}}}, {"out", out.string()},
                          {"fps", 25}}}};
  // The answer comes through this callback and not as a return value; the promise lets the test
  // pick it up after the handler has returned.
  inv.respond = [&p](Result<std::string> r) { p.set_value(std::move(r)); };
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(app::invoke_handler(std::move(inv), app::CommandContext{}));
  // One second lies well below the script's two, so a handler that waited for the probe would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The tools are put back after the answer has arrived; doing it earlier could let the export run
  // the real ffprobe instead of the slow script.
  media::set_default_media_tools(saved);
  const auto r = answer.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::exists(out));
}

TEST(NleCommand, ArgumentsAreJudgedBeforeAnythingIsWritten) {
  // Decoding comes before the content check: the second case has no clips, yet the missing `out`
  // is what gets reported. A number given as a string is not converted. In the last case `req` is
  // an array, read by position as clips and then out, so it decodes and fails later on its empty
  // timeline.
  const std::pair<json, std::string> cases[] = {
      {json::object(), "invalid args `req` for command `export_nle`: command export_nle missing required key req"},
      {{{"req", {{"clips", json::array()}}}}, "invalid args `req` for command `export_nle`: missing field `out`"},
      {{{"req", {{"clips", json::array()}, {"out", "x"}, {"fps", "25"}}}},
       "invalid args `req` for command `export_nle`: invalid type: string \"25\", expected f64"},
      {{{"req", json::array({json::array(), "/nonexistent/x.fcpxml"})}}, "时间线为空"},
  };
  for (const auto& [payload, want] : cases) {
    auto r = call("export_nle", payload);
    ASSERT_FALSE(r) << payload.dump();
    EXPECT_EQ(r.error(), want);
  }
}

TEST(NleCommand, ProjectOfRealMediaIsWellFormed) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  if (!have_xmllint()) GTEST_SKIP() << "xmllint not installed";
  test::TempDir tmp;
  // The folder name holds characters that a URL must escape, and the video's "&" is one that XML
  // must escape.
  const fs::path dir = tmp.path() / "my clips #1? 100%";
  fs::create_directories(dir);
  const fs::path video = dir / "a&b.mp4";
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=30000/1001:duration=2", "-c:v",
                                "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", media::ffmpeg_input(video)}));
  const fs::path photo = dir / "still.jpg";
  ASSERT_TRUE(test::make_photo(photo));
  const fs::path out = dir / "cut.fcpxml";
  const json clips = json::array({{{"path", video.string()}, {"start", 1}, {"end", 1.5}},
                                  {{"path", photo.string()}, {"start", 0}, {"end", 3}}});
  // No fps is given, so the rate has to come from probing the media.
  auto answer = call("export_nle", {{"req", {{"clips", clips}, {"out", out.string()}, {"format", "xml"}, {"title", "<Trip>"}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, out.string());

  // Rate from the first clip's probe (29.97 on the NTSC grid); the video's own length.
  EXPECT_EQ(xpath(out, "string(/fcpxml/resources/format/@frameDuration)"), "1001/30000s");
  EXPECT_EQ(xpath(out, "string(/fcpxml/@version)"), "1.10");
  EXPECT_EQ(xpath(out, "count(/fcpxml/resources/asset)"), "2");
  // Two seconds are 60 frames of 1001 units. This is the file's own length; the fallback for an
  // unreadable source, clip end plus 1 s, would be 2.5 s.
  EXPECT_EQ(xpath(out, "string(//asset[@id='r2']/@duration)"), "60060/30000s");
  EXPECT_EQ(xpath(out, "string(//asset[@id='r2']/@hasAudio)"), "0");  // the video has no sound
  EXPECT_EQ(xpath(out, "string(//asset[@id='r3']/@hasAudio)"), "0");
  // xmllint hands back decoded attributes, so "&amp;" in the file reads as "&" here; the same
  // holds for the title below.
  EXPECT_EQ(xpath(out, "string(//asset[@id='r2']/@name)"), "a&b.mp4");
  EXPECT_EQ(xpath(out, "string(//asset[@id='r2']/media-rep/@src)"),
            "file://" + tmp.path().string() + "/my%20clips%20%231%3F%20100%25/a&b.mp4");
  EXPECT_EQ(xpath(out, "string(//project/@name)"), "<Trip>");
  // The start is 30 frames into the source, 30 * 1001. The photo's offset below is the first
  // clip's 0.5 s, 15 * 1001.
  EXPECT_EQ(xpath(out, "string(//spine/asset-clip[1]/@start)"), "30030/30000s");
  EXPECT_EQ(xpath(out, "string(//spine/asset-clip[2]/@offset)"), "15015/30000s");
  EXPECT_EQ(xpath(out, "count(/fcpxml/library/event/project/sequence/spine/asset-clip[@ref and @offset and @duration])"), "2");

  // The source itself is never the output.
  const std::string before = slurp(video);
  // The EDL format is used here, so the refusal is shown to cover both writers.
  auto self = call("export_nle", {{"req", {{"clips", clips}, {"out", video.string()}, {"format", "edl"}}}});
  ASSERT_FALSE(self);
  EXPECT_EQ(slurp(video), before);
}

// A photo first: the rate comes from the first video, the photo's asset lasts its clip, and
// only files with an audio stream claim sound.
TEST(NleCommand, StillsFirstAndFilesWithoutSound) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  if (!have_xmllint()) GTEST_SKIP() << "xmllint not installed";
  test::TempDir tmp;
  const fs::path jpeg = tmp.path() / "IMG_0001.JPG", gif = tmp.path() / "a.gif", talk = tmp.path() / "talk.mp4",
                 quiet = tmp.path() / "quiet.mp4";
  ASSERT_TRUE(test::make_photo(jpeg));
  // The GIF has a rate of its own, 10 fps, and stands before the videos, so taking the rate from
  // the first moving file would give the wrong grid. It is also shorter than the 2 s its clip asks
  // for.
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=10:duration=0.3", media::ffmpeg_input(gif)}));
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=30000/1001:duration=2", "-f", "lavfi", "-i",
                                "sine=duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
                                "aac", media::ffmpeg_input(talk)}));
  // At 30 fps, this video would give a 1/30s frame if the last video set the rate instead of the
  // first.
  ASSERT_TRUE(test::make_video(quiet, {.seconds = 1.0, .rate = 30}));
  const fs::path out = tmp.path() / "cut.fcpxml";
  const json clips = json::array({{{"path", jpeg.string()}, {"start", 0}, {"end", 3}},
                                  {{"path", gif.string()}, {"start", 0}, {"end", 2}},
                                  {{"path", talk.string()}, {"start", 1}, {"end", 1.5}},
                                  {{"path", quiet.string()}, {"start", 0}, {"end", 1}}});
  auto answer = call("export_nle", {{"req", {{"clips", clips}, {"out", out.string()}, {"format", "fcpxml"}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(xpath(out, "string(/fcpxml/resources/format/@frameDuration)"), "1001/30000s");
  EXPECT_EQ(xpath(out, "string(//asset[@id='r2']/@duration)"), "90090/30000s");  // 3 s
  EXPECT_EQ(xpath(out, "string(//asset[@id='r3']/@duration)"), "60060/30000s");  // 2 s
  std::string sound;
  // Asset ids start at r2 because r1 is the format. The digits follow the clip order, so the
  // single 1 belongs to the third, talk.mp4.
  for (int k = 2; k <= 5; ++k) sound += xpath(out, "string(//asset[@id='r" + std::to_string(k) + "']/@hasAudio)");
  EXPECT_EQ(sound, "0010");
}

// Frames of an FCPXML time "a/Ds" on the grid whose frame lasts N/D seconds; -1 off the grid.
std::int64_t grid_frames(const std::string& t, std::int64_t n, std::int64_t d) {
  // Zero may be written without a denominator, so it is accepted on every grid.
  if (t == "0s") return 0;
  const auto slash = t.find('/');
  // The text between the slash and the final "s" must equal the denominator exactly: an equal time
  // on another grid counts as off the grid.
  if (slash == std::string::npos || t.back() != 's' || t.substr(slash + 1, t.size() - slash - 2) != std::to_string(d)) return -1;
  const std::int64_t a = std::stoll(t.substr(0, slash));
  // With n = 1001, 15015 is 15 frames, while 15000 falls between two frames and gives -1.
  return a % n == 0 ? a / n : -1;
}

// Frames of an EDL timecode at base b.
std::int64_t timecode_frames(const std::string& tc, std::int64_t b) {
  // The fields start at 0, 3, 6 and 9. At base 25, "00:00:03:13" is 3 * 25 + 13 = 88 frames.
  return ((std::stoll(tc.substr(0, 2)) * 60 + std::stoll(tc.substr(3, 2))) * 60 + std::stoll(tc.substr(6, 2))) * b +
         std::stoll(tc.substr(9, 2));
}

// Clips that end at their file's end, a clip of a one-frame file under the 0.1 s minimum, at the
// media's own rate and at others: every clip ends on the grid inside its asset, the spine holds
// the film's frames back to back, and the EDL's source and record agree with the FCPXML.
TEST(NleCommand, ClipsEndOnTheGridInsideTheirMediaAndTheEdlAgrees) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  if (!have_xmllint()) GTEST_SKIP() << "xmllint not installed";
  test::TempDir tmp;
  const fs::path v25 = tmp.path() / "v25.mp4", webm = tmp.path() / "short.webm", one = tmp.path() / "one.mp4";
  ASSERT_TRUE(test::make_video(v25, {.seconds = 4.0, .rate = 25}));
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=30:duration=0.3", "-c:v", "libvpx",
                                media::ffmpeg_input(webm)}));
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=30", "-frames:v", "1", "-c:v", "libx264",
                                "-pix_fmt", "yuv420p", media::ffmpeg_input(one)}));
  // The starts at 0.5 s and 1.02 s fall halfway between frames at 25 fps, 12.5 and 25.5, so
  // rounding the start up and keeping the full length would run past the end of the file. The
  // one-frame file lasts 1/30 s but its clip needs 0.1 s, which leaves time that its media cannot
  // fill.
  const json clips = json::array({{{"path", v25.string()}, {"start", 0.5}, {"end", 4.0}},
                                  {{"path", webm.string()}, {"start", 0.1}, {"end", 0.3}},
                                  {{"path", one.string()}, {"start", 0}, {"end", 0.1}},
                                  {{"path", v25.string()}, {"start", 1.02}, {"end", 4.0}}});
  std::vector<double> lengths;
  // The lengths follow the same 0.1 s minimum as the export, since they feed the expected frame
  // plan below.
  for (const auto& c : clips) lengths.push_back(std::max(c["end"].get<double>() - c["start"].get<double>(), 0.1));
  struct Rate {
    std::optional<double> fps;
    double r;
    std::int64_t n, d;
  };
  // The first case sends no rate and expects the 25 fps of the first clip's file. The other two
  // force NTSC grids on media of 25 and 30 fps, where file ends no longer fall on whole frames.
  for (const Rate& rate : {Rate{std::nullopt, 25, 1, 25}, Rate{29.97, 29.97, 1001, 30000}, Rate{59.94, 59.94, 1001, 60000}}) {
    const std::string label = "at " + std::to_string(rate.r);
    json req = {{"clips", clips}, {"out", (tmp.path() / "cut.fcpxml").string()}, {"format", "fcpxml"}};
    if (rate.fps) req["fps"] = *rate.fps;
    ASSERT_TRUE(call("export_nle", {{"req", req}})) << label;
    const fs::path fcpxml = req["out"].get<std::string>();
    req["format"] = "edl";
    req["out"] = (tmp.path() / "cut.edl").string();
    ASSERT_TRUE(call("export_nle", {{"req", req}})) << label;

    // The spine, item by item, and the assets' lengths.
    ASSERT_EQ(xpath(fcpxml, "count(//spine/*)"), std::to_string(clips.size() + 1)) << label << ": one gap";
    const std::string doc = slurp(fcpxml);
    // The check is an EXPECT because a fatal assertion cannot be used in a lambda that returns a
    // value; the -1 then goes on into the checks below.
    auto frames = [&](const std::string& t) {
      const std::int64_t f = grid_frames(t, rate.n, rate.d);
      EXPECT_GE(f, 0) << label << ": " << t << " is off the grid";
      return f;
    };
    std::map<std::string, std::int64_t> assets;
    // The pattern stays inside one tag, so a duration cannot be taken from a later element.
    const std::regex asset(R"re(<asset id="(r\d+)"[^>]* duration="([^"]+)">)re");
    for (std::sregex_iterator m(doc.begin(), doc.end(), asset), end; m != end; ++m) assets[(*m)[1]] = frames((*m)[2]);
    struct Item {
      std::string kind;
      std::int64_t offset, start, duration, media;
    };
    std::vector<Item> spine;
    // A gap has no ref, so that group is optional and stays empty for it.
    const std::regex item(
        R"re(<(asset-clip|gap) (?:ref="(r\d+)" )?name="[^"]*" offset="([^"]+)" start="([^"]+)" duration="([^"]+)"/>)re");
    for (std::sregex_iterator m(doc.begin(), doc.end(), item), end; m != end; ++m) {
      // A gap has no media behind it: its start is not checked against the grid, and its media
      // length stays 0.
      const bool clip_item = (*m)[1] == "asset-clip";
      // at() throws for a ref without an asset, so a dangling reference fails the test instead of
      // counting as length 0.
      spine.push_back({(*m)[1], frames((*m)[3]), clip_item ? frames((*m)[4]) : 0, frames((*m)[5]),
                       clip_item ? assets.at((*m)[2]) : 0});
    }
    ASSERT_EQ(spine.size(), clips.size() + 1) << label << "\n" << doc;
    std::int64_t at = 0;
    // The pointers lead into the spine vector, which must not grow from here on.
    std::vector<const Item*> placed;
    for (const Item& it : spine) {
      // An item must start exactly where the one before it ended; a gap moves this position on
      // just as a clip does.
      EXPECT_EQ(it.offset, at) << label << ": the spine has a hole or an overlap";
      at += it.duration;
      if (it.kind != "asset-clip") continue;
      placed.push_back(&it);
      EXPECT_GT(it.duration, 0) << label;
      EXPECT_LE(it.start + it.duration, it.media) << label << ": a clip runs past its asset";
    }
    // The clips and the gap together must fill the planned frames: a clip cut short by its media
    // must not shorten the film. The four lengths add up to 6.78 s, about 203 frames at 29.97.
    const std::vector<std::int64_t> planned = timeline_frames(lengths, rate.r);
    EXPECT_EQ(at, std::accumulate(planned.begin(), planned.end(), std::int64_t{0})) << label;
    ASSERT_EQ(placed.size(), clips.size()) << label;

    // The EDL holds the same frames.
    const std::string edl = slurp(req["out"].get<std::string>());
    // Timecode counts on a whole base, 30 for 29.97 and 60 for 59.94, so both formats can be
    // compared in frames.
    const std::int64_t b = std::llround(rate.r);
    std::size_t k = 0;
    // Event lines are found by their number, which starts with "00" for these few clips; the
    // header and comment lines start otherwise.
    for (std::size_t pos = edl.find("\n00"); pos != std::string::npos; pos = edl.find("\n00", pos + 1), ++k) {
      const std::string line = edl.substr(pos + 1, edl.find('\n', pos + 1) - pos - 1);
      // This stops the test before an extra event would read past the placed clips.
      ASSERT_LT(k, placed.size()) << line;
      std::int64_t tc[4];
      for (int i = 0; i < 4; ++i) tc[i] = timecode_frames(line.substr(29 + 12 * i, 11), b);
      // The gap shows in the EDL as a jump between record times, not as an event, so each event
      // must have equal source and record lengths.
      EXPECT_EQ(tc[1] - tc[0], tc[3] - tc[2]) << label << ": source and record differ in " << line;
      EXPECT_EQ(tc[0], placed[k]->start) << label << " " << line;
      EXPECT_EQ(tc[2], placed[k]->offset) << label << " " << line;
      EXPECT_EQ(tc[3] - tc[2], placed[k]->duration) << label << " " << line;
    }
    // Without this count, an EDL with too few events would pass, as the loop checks just the lines
    // it finds.
    EXPECT_EQ(k, clips.size()) << label << "\n" << edl;
  }
}

}  // namespace
}  // namespace tolvane::exporter
