#include <gtest/gtest.h>

#include <map>

#include "settings/db.hpp"
#include "search/text_search.hpp"
#include "index/text.hpp"

namespace tolvane::search {
namespace {

using Words = std::vector<std::string>;

settings::SpeechRow speech(const char* path, double start, double end, const char* text) {
  return {path, "name-of-" + std::string(path), text, index::normalize_search_text(text), start, end};
}
settings::TextRow frame_text(const char* path, double t, const char* text) {
  return {path, "name", text, index::normalize_search_text(text), t};
}

// A library of frames at 0, 5, 10 … for every path asked for.
index::FrameMap frames_every_5s(const std::vector<std::string>& paths) {
  index::FrameMap m;
  for (const auto& p : paths) {
    auto& f = m[p];
    f.kind = p.ends_with(".jpg") ? "image" : "clip";
    if (f.frames.empty())
      for (int i = 0; i < 5; ++i) f.frames.push_back({i * 5.0, p + "#" + std::to_string(i * 5)});
  }
  return m;
}

TextSearchSources sources(std::vector<settings::SpeechRow> sp = {}, std::vector<settings::TextRow> cap = {}, std::vector<settings::TextRow> ocr = {}) {
  TextSearchSources s;
  auto spp = std::make_shared<const std::vector<settings::SpeechRow>>(std::move(sp));
  auto capp = std::make_shared<const std::vector<settings::TextRow>>(std::move(cap));
  auto ocrp = std::make_shared<const std::vector<settings::TextRow>>(std::move(ocr));
  s.speech_rows = [spp] { return Result<std::shared_ptr<const std::vector<settings::SpeechRow>>>(spp); };
  s.caption_rows = [capp] { return Result<std::shared_ptr<const std::vector<settings::TextRow>>>(capp); };
  s.ocr_rows = [ocrp] { return Result<std::shared_ptr<const std::vector<settings::TextRow>>>(ocrp); };
  s.frames_of_paths = [](const std::vector<std::string>& p) { return Result<index::FrameMap>(frames_every_5s(p)); };
  return s;
}

TEST(QueryWordsOfText, Table) {
  EXPECT_EQ(query_words("the people talking"), (Words{"the", "people", "talking"}));
  EXPECT_EQ(query_words("red red car"), (Words{"red", "car"}));
  EXPECT_EQ(query_words("red car red"), (Words{"red", "car", "red"}));
  EXPECT_EQ(query_words("海边散步"), (Words{"海边", "边散", "散步"}));
  EXPECT_EQ(query_words("海"), (Words{"海"}));
  EXPECT_EQ(query_words(""), Words{});
  EXPECT_EQ(file_stem("/a/b/clip.final.mp4"), "clip.final");
  EXPECT_EQ(file_stem("/a/.hidden"), ".hidden");
  EXPECT_EQ(file_stem("/a/"), "");
}

TEST(TextSearch, TranscriptRowsMergeIntoSegmentsWithTheNearestFrame) {
  auto src = sources({speech("/v/a.mp4", 10, 12, "the red car"), speech("/v/a.mp4", 13.5, 15, "red car again"),
                      speech("/v/a.mp4", 13.6, 14, "red car"), speech("/v/a.mp4", 30, 31, "a red car"),
                      speech("/v/b.mp4", 10, 12, "blue bus")});
  auto hits = text_search("red car", 40, std::nullopt, src);
  ASSERT_TRUE(hits.ok()) << hits.error();
  ASSERT_EQ(hits->size(), 2u);
  const index::Shot& first = (*hits)[0];
  EXPECT_EQ(first.start, 10);
  EXPECT_EQ(first.end, 15);
  EXPECT_EQ(first.speech, "the red car red car again");  // "red car" is already contained
  EXPECT_EQ(first.thumb, "/v/a.mp4#10");
  EXPECT_EQ(first.source, "name-of-/v/a.mp4");
  EXPECT_EQ(first.id, "sp_" + settings::path_id("/v/a.mp4") + "_1000");
  EXPECT_FLOAT_EQ(first.score, 1.0f);
  EXPECT_EQ((*hits)[1].start, 30);
}

TEST(TextSearch, CaptionsKeepTheBestTextAndOnscreenWordsDropSignWords) {
  auto src = sources({}, {frame_text("/v/a.mp4", 4, "a dog on the grass"), frame_text("/v/a.mp4", 5, "a dog running on grass")},
                     {frame_text("/v/c.mp4", 0.999, "OPEN 24 HOURS")});
  // 2 of 3 words (0.53) at 4 s, 3 of 3 (0.8) at 5 s: one segment with the better text.
  auto hits = text_search("dog grass running", 40, std::nullopt, src);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].start, 4);
  EXPECT_EQ((*hits)[0].end, 7);
  EXPECT_FLOAT_EQ((*hits)[0].score, 0.8f);
  EXPECT_EQ((*hits)[0].caption, "a dog running on grass");

  auto sign = text_search("sign that says open", 40, std::nullopt, src);
  ASSERT_TRUE(sign.ok());
  ASSERT_EQ(sign->size(), 1u);
  EXPECT_EQ((*sign)[0].onscreen, "OPEN 24 HOURS");
  EXPECT_EQ((*sign)[0].id, "ocr_" + settings::path_id("/v/c.mp4") + "_99");
}

TEST(TextSearch, PlacesTitlesFolderAndTopK) {
  auto src = sources({speech("/m/Footage2/a.mp4", 0, 1, "paris at night")});
  src.places = [] {
    return Result<std::vector<PlaceName>>(std::vector<PlaceName>{
        {"/m/Footage/p.mp4", std::array<std::string, 3>{"Paris", "Île-de-France", "FR"}},
        {"/m/Footage/none.mp4", std::nullopt}});
  };
  src.titles = [] { return std::unordered_map<std::string, std::string>{{"/m/Footage/p.mp4", "Paris trip"}}; };
  auto hits = text_search("sunset in paris", 40, std::string("/m/Footage"), src);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);  // one hit for place and title; the Footage2 transcript is outside the folder
  EXPECT_EQ((*hits)[0].id, "pl_" + settings::path_id("/m/Footage/p.mp4"));
  EXPECT_EQ((*hits)[0].start, 0);
  EXPECT_EQ((*hits)[0].end, 22);
  EXPECT_EQ((*hits)[0].thumb, "/m/Footage/p.mp4#10");
  EXPECT_EQ((*hits)[0].source, "p");

  // Whole words only for places; titles must contain the query.
  EXPECT_TRUE(text_search("parisian cafe", 40, std::nullopt, src)->empty());
  EXPECT_EQ(text_search("paris tr", 40, std::nullopt, src)->size(), 1u);
  EXPECT_TRUE(text_search("sunset in paris", 0, std::nullopt, src)->empty());
}

TEST(TextSearch, HitsEndWhereTheirFileEnds) {
  // On-screen words at 1.392 s and 4.176 s of a 5.568 s file, a place of a 4 s file (frames to
  // 3 s), a person seen until 3 s in a 4 s file and a photo: each hit ends inside its file.
  auto src = sources({}, {}, {frame_text("/m/sign.mp4", 1.392, "harbour ferry"), frame_text("/m/sign.mp4", 4.176, "harbour ferry")});
  src.places = [] {
    return Result<std::vector<PlaceName>>(std::vector<PlaceName>{
        {"/m/place.mp4", std::array<std::string, 3>{"Harbour", "Region", "XX"}},
        {"/m/photo.jpg", std::array<std::string, 3>{"Harbour", "Region", "XX"}}});
  };
  src.people_hits = [](std::string_view) {
    index::Shot s;
    s.id = "pp_1";
    s.path = "/m/person.mp4";
    s.kind = "clip";
    s.start = 1;
    s.end = 5;
    return std::vector<index::Shot>{s};
  };
  const std::map<std::string, double> lengths = {{"/m/sign.mp4", 5.568}, {"/m/place.mp4", 4}, {"/m/person.mp4", 4}};
  int reads = 0;
  src.frames_of_paths = [&](const std::vector<std::string>& paths) {
    ++reads;
    index::FrameMap m;
    for (const auto& p : paths) {
      auto& f = m[p];
      f.kind = p.ends_with(".jpg") ? "image" : "clip";
      f.frames = {{0.0, p + "#0"}, {3.0, p + "#3"}};
      if (auto it = lengths.find(p); it != lengths.end()) f.dur = it->second;
    }
    return Result<index::FrameMap>(m);
  };
  auto hits = text_search("harbour ferry", 40, std::nullopt, src);
  ASSERT_TRUE(hits.ok()) << hits.error();
  std::map<std::string, std::pair<double, double>> span;
  for (const auto& h : *hits) span[h.path] = {h.start, h.end};
  const std::map<std::string, std::pair<double, double>> want = {{"/m/sign.mp4", {1.392, 5.568}},
                                                                  {"/m/place.mp4", {0, 4}},
                                                                  {"/m/person.mp4", {1, 4}},
                                                                  {"/m/photo.jpg", {0, 5}}};
  EXPECT_EQ(span, want);
  EXPECT_EQ(reads, 3);  // names, words, then the people's files once
}

TEST(TextSearch, FailuresOfRowSourcesEndTheSearchAndEmptyQueriesFindNothing) {
  auto src = sources();
  src.caption_rows = [] { return Result<std::shared_ptr<const std::vector<settings::TextRow>>>(fail("captions unreadable")); };
  auto r = text_search("dog", 40, std::nullopt, src);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "captions unreadable");
  EXPECT_TRUE(text_search("?!", 40, std::nullopt, sources({speech("/a", 0, 1, "x")}))->empty());
}

TEST(TextSearch, VectorScoresRankTranscriptsWithoutSharedWords) {
  auto src = sources({speech("/v/a.mp4", 0, 1, "ocean waves"), speech("/v/b.mp4", 0, 1, "city traffic"),
                      speech("/v/c.mp4", 0, 1, "quiet room")});
  auto map = std::make_shared<settings::TextVecMap>();
  (*map)[settings::path_id("ocean waves")] = {1, 0};
  (*map)[settings::path_id("city traffic")] = {0, 1};
  (*map)[settings::path_id("quiet room")] = {0.1f, 0.1f};
  src.text_vectors = [map] { return Result<std::shared_ptr<const settings::TextVecMap>>(map); };
  src.query_vector = [](std::string_view) { return std::optional<std::vector<float>>(std::vector<float>{0.95f, 0.0f}); };
  auto hits = text_search("sea", 40, std::nullopt, src);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].path, "/v/a.mp4");
  EXPECT_GE((*hits)[0].score, 0.45f);
}

}  // namespace
}  // namespace tolvane::search
