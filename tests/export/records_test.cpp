// The export records and requests read from JSON: defaults only for absent keys, null only for
// optional fields, the first fault in key order, positional arrays, and the reader's texts.
#include <gtest/gtest.h>

#include "export/compose.hpp"

namespace tolvane::exporter {
namespace {

using util::json;

// T is deduced from the reader's address, so one helper serves each record type. The text must be
// valid JSON, because this parse throws on a syntax error and only the record's shape may be
// wrong. A reader that accepts its input yields "<ok>", so a case that wrongly succeeds shows up
// as a plain text mismatch rather than a read of an absent error.
template <class T>
std::string error_of(Result<T> (*reader)(const json&), const char* text) {
  auto r = reader(json::parse(text));
  return r ? std::string("<ok>") : r.error();
}

TEST(ExportRecords, FailureTexts) {
  // The readers run while the table is being built, so `got` already holds the finished text when
  // the loop compares it.
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // Several rows fix which fault wins. With start "x" and end "y" both wrong, the text names "y",
  // since keys are visited in sorted order and not as written. A bad value beats an absent field:
  // aspect 5 is reported although clips and out are missing. Absent fields follow another order,
  // so a clip lacking both start and end complains of start. For resolution, 720.0 is a wrong
  // type, while -1 and 4294967296, one past the largest u32, are integers with a wrong value.
  const Case cases[] = {
      {"clip array too short", error_of(&read_ExportClip, R"(["a.mp4", 1])"),
       "invalid length 2, expected struct ExportClip with 4 elements"},
      {"clip array too long", error_of(&read_ExportClip, R"(["a.mp4", 1, 4, null, 5])"),
       "invalid length 5, expected fewer elements in array"},
      {"gain null", error_of(&read_NarrationClip, R"({"path":"n.wav","start":0,"dur":1,"gain":null})"),
       "invalid type: null, expected f64"},
      {"empty music array", error_of(&read_AudioTrack, "[]"), "invalid length 0, expected struct AudioTrack with 5 elements"},
      {"no cropH", error_of(&read_ClipReframe, R"({"keyframes":[],"cropW":0.5})"), "missing field `cropH`"},
      {"CropH misspelt", error_of(&read_ClipReframe, R"({"keyframes":[],"cropW":0.5,"CropH":0.5})"),
       "missing field `cropH`"},
      {"start as text", error_of(&read_ExportClip, R"({"path":"a","start":"1.5","end":2})"),
       "invalid type: string \"1.5\", expected f64"},
      {"path as number", error_of(&read_ExportClip, R"({"path":7,"start":1,"end":2})"),
       "invalid type: integer `7`, expected a string"},
      {"keyframes as map", error_of(&read_ClipReframe, R"({"keyframes":{},"cropW":1,"cropH":1})"),
       "invalid type: map, expected a sequence"},
      {"end sorts before start", error_of(&read_ExportClip, R"({"path":"a","start":"x","end":"y"})"),
       "invalid type: string \"y\", expected f64"},
      {"start and end missing", error_of(&read_ExportClip, R"({"path":"a"})"), "missing field `start`"},
      {"clip list element", error_of(&read_ExportRequest, R"({"out":"o","clips":[["a",0,1],["b",0,1],["c",0,1],5]})"),
       "invalid type: integer `5`, expected struct ExportClip"},
      {"resolution 720.0", error_of(&read_ExportRequest, R"({"clips":[],"out":"o","resolution":720.0})"),
       "invalid type: floating point `720.0`, expected u32"},
      {"resolution -1", error_of(&read_ExportRequest, R"({"clips":[],"out":"o","resolution":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {"resolution too large", error_of(&read_ExportRequest, R"({"clips":[],"out":"o","resolution":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"resolution null", error_of(&read_ExportRequest, R"({"clips":[],"out":"o","resolution":null})"),
       "invalid type: null, expected u32"},
      {"aspect null", error_of(&read_ExportRequest, R"({"clips":[],"out":"o","aspect":null})"),
       "invalid type: null, expected a string"},
      {"style without position", error_of(&read_ExportRequest, R"({"clips":[],"out":"o","subtitleStyle":{"size":48,"color":"#FFFFFF"}})"),
       "missing field `position`"},
      {"cue end as text", error_of(&read_Subtitle, R"({"start":1.5,"end":"3","text":"Hi"})"),
       "invalid type: string \"3\", expected f64"},
      {"values before missing fields", error_of(&read_ExportRequest, R"({"aspect":5})"),
       "invalid type: integer `5`, expected a string"},
      {"no out", error_of(&read_ExportRequest, R"({"clips":[]})"), "missing field `out`"},
      {"request array of one", error_of(&read_ExportRequest, "[[]]"),
       "invalid length 1, expected struct ExportRequest with 11 elements"},
      {"request array of twelve", error_of(&read_ExportRequest, R"([[],"o","16:9",1080,null,[],null,false,true,[],false,0])"),
       "invalid length 12, expected fewer elements in array"},
      {"burn flag as number", error_of(&read_ExportRequest, R"({"clips":[],"out":"o","burnSubtitles":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {"request as text", error_of(&read_NleRequest, R"("x")"), "invalid type: string \"x\", expected struct NleRequest"},
      {"progress without stage", error_of(&read_ExportProgressEvt, R"({"done":1,"total":2})"), "missing field `stage`"},
  };
  // `got` is a std::string, so this compares characters, not pointers. A mismatch doesn't end the
  // loop, and the remaining rows are still checked.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ExportRecords, ClipFormsAndDefaults) {
  // An absent reframe, a null one and an array that stops after three elements must all read as
  // the same clip. The length error for a shorter array still speaks of 4 elements, as it counts
  // the optional one.
  for (const char* text : {R"({"path":"a.mp4","start":1,"end":4})", R"({"path":"a.mp4","start":1,"end":4,"reframe":null})",
                           R"(["a.mp4",1,4])"}) {
    auto c = read_ExportClip(json::parse(text));
    ASSERT_TRUE(c) << text << ": " << c.error();
    EXPECT_EQ(c->path, "a.mp4");
    EXPECT_EQ(c->start, 1.0);
    EXPECT_EQ(c->end, 4.0);
    EXPECT_FALSE(c->reframe);
  }
  // The keyframe times run 2 then 1, so a reader that sorted them would fail here. One is an
  // object and the other an array, which shows that both forms can mix in a list; [1,0.3,0.4]
  // fills t, cx and cy in that order.
  auto framed = read_ExportClip(json::parse(
      R"({"path":"a","start":0,"end":2,"reframe":{"cropW":0.5,"cropH":1,"keyframes":[{"t":2,"cx":0.1,"cy":0.2},[1,0.3,0.4]]}})"));
  ASSERT_TRUE(framed) << framed.error();
  ASSERT_TRUE(framed->reframe);
  ASSERT_EQ(framed->reframe->keyframes.size(), 2u);  // kept in the order given
  EXPECT_EQ(framed->reframe->keyframes[0].t, 2.0);
  EXPECT_EQ(framed->reframe->keyframes[1].cy, 0.4);
  EXPECT_EQ(framed->reframe->crop_w, 0.5);

  // Only the path is required, in either form, so an array of one passes where an empty array is
  // refused.
  for (const char* text : {R"({"path":"m.mp3"})", R"(["m.mp3"])"}) {
    auto a = read_AudioTrack(json::parse(text));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->gain, 1.0);
    EXPECT_EQ(a->in_point, 0.0);
    EXPECT_EQ(a->offset, 0.0);
    // An unset length stays distinct from a length of zero, unlike the in point and offset, which
    // fall back to 0.
    EXPECT_FALSE(a->dur);
  }
  // The parser has already merged the repeated key, so the reader sees a single gain of 0.25.
  auto n = read_NarrationClip(json::parse(R"({"path":"n.wav","start":2,"dur":1,"gain":0.5,"gain":0.25})"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->gain, 0.25);  // the later of two equal keys
  auto n2 = read_NarrationClip(json::parse(R"(["n.wav",2,1])"));
  ASSERT_TRUE(n2);
  EXPECT_EQ(n2->gain, 1.0);
  // Here an absent in point stays unset, whereas an audio track's becomes 0.
  EXPECT_FALSE(n2->in_point);
  auto trimmed = read_NarrationClip(json::parse(R"({"path":"v.wav","start":2,"dur":1,"inPoint":1.5})"));
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->in_point, 1.5);
  EXPECT_TRUE(trimmed->duck);
  // Ducking defaults to true for a narration clip, so only an explicit false proves that the key
  // is read.
  auto music = read_NarrationClip(json::parse(R"({"path":"m.mp3","start":0,"dur":9,"duck":false})"));
  ASSERT_TRUE(music);
  EXPECT_FALSE(music->duck);
}

TEST(ExportRecords, RequestDefaults) {
  // voiceId is not a field of the request; unknown keys are ignored rather than refused.
  auto r = read_ExportRequest(json::parse(R"({"clips":[],"out":"film.mp4","voiceId":"x"})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->aspect, "16:9");
  EXPECT_EQ(r->resolution, 1080u);
  EXPECT_FALSE(r->audio);
  EXPECT_TRUE(r->subtitles.empty());
  EXPECT_FALSE(r->subtitle_style);
  EXPECT_FALSE(r->burn_subtitles);
  EXPECT_TRUE(r->keep_source_audio);
  EXPECT_TRUE(r->narration.empty());
  // The request's own duck flag defaults to false, the opposite of the flag on each narration
  // clip.
  EXPECT_FALSE(r->duck);

  // These values differ from the defaults, so a reader that skipped a key would be caught. Null
  // passes for audio and for a cue's style because both are optional; for resolution or aspect it
  // is an error.
  auto flags = read_ExportRequest(
      json::parse(R"({"clips":[],"out":"a","keepSourceAudio":false,"audio":null,"resolution":720,"subtitles":[{"start":1.5,"end":3,"text":"Hi","style":null}]})"));
  ASSERT_TRUE(flags) << flags.error();
  EXPECT_FALSE(flags->keep_source_audio);
  EXPECT_FALSE(flags->audio);
  EXPECT_EQ(flags->resolution, 720u);
  ASSERT_EQ(flags->subtitles.size(), 1u);
  EXPECT_FALSE(flags->subtitles[0].style);

  // Clips and out come first in the array and are enough; the other nine fields take the same
  // defaults as absent keys.
  auto positional = read_ExportRequest(json::parse(R"([[],"out.mp4"])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->out, "out.mp4");
  EXPECT_TRUE(positional->keep_source_audio);

  auto nle = read_NleRequest(json::parse(R"({"clips":[],"out":"p.fcpxml"})"));
  ASSERT_TRUE(nle);
  EXPECT_EQ(nle->format, "");
  EXPECT_FALSE(nle->fps);
  EXPECT_FALSE(nle->title);

  // The record goes to text, back through the reader and to text again. Comparing exact text also
  // fixes the key order as done, total, stage, which is not alphabetical.
  auto evt = read_ExportProgressEvt(json::parse(util::dump_compact(to_json({2, 5, "trim"}))));
  ASSERT_TRUE(evt);
  EXPECT_EQ(util::dump_compact(to_json(*evt)), R"({"done":2,"total":5,"stage":"trim"})");
}

TEST(ExportRecords, FrameSizes) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  // The number given is the shorter side, so 9:16 swaps the pair instead of shrinking the height
  // to 1080.
  EXPECT_EQ(frame_size_for_aspect("16:9", 1080), (P{1920, 1080}));
  EXPECT_EQ(frame_size_for_aspect("9:16", 1080), (P{1080, 1920}));
  EXPECT_EQ(frame_size_for_aspect("1:1", 1080), (P{1080, 1080}));
  // An aspect of 4:3 gets the 16:9 frame: 720 gives a width of 1280, not 960.
  EXPECT_EQ(frame_size_for_aspect("4:3", 720), (P{1280, 720}));
  // 240 × 16 / 9 is about 426.7, and the width comes out as 428: even, and rounded up rather than
  // to the nearer 426.
  EXPECT_EQ(frame_size_for_aspect("16:9", 240), (P{428, 240}));
  EXPECT_EQ(frame_size_for_aspect("16:9", 4320), (P{7680, 4320}));
  // Values outside 240 to 4320 move to the nearer limit instead of failing.
  EXPECT_EQ(clamp_resolution(100), 240u);
  EXPECT_EQ(clamp_resolution(8000), 4320u);
}

}  // namespace
}  // namespace tolvane::exporter
