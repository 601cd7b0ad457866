#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "settings/db.hpp"
#include "search/text_search.hpp"
#include "index/text.hpp"

namespace tolvane::search {
namespace {

using Words = std::vector<std::string>;

settings::SpeechRow speech(const char* path, double start, double end, const char* text) {
  return {{path, "name-of-" + std::string(path)}, {text, index::normalize_search_text(text)}, start, end};
}
settings::TextRow frame_text(const char* path, double t, const char* text) {
  return {{path, "name"}, {text, index::normalize_search_text(text)}, t};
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

// A places source of these files and their cities.
std::function<Result<std::shared_ptr<const std::vector<places::PlaceRecord>>>()> located(
    const std::vector<std::pair<std::string, std::optional<places::PlaceName>>>& files) {
  auto list = std::make_shared<std::vector<places::PlaceRecord>>();
  for (const auto& [path, place] : files) list->push_back({path, 0, 0, false, place});
  return [list] { return Result<std::shared_ptr<const std::vector<places::PlaceRecord>>>(list); };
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

TEST(TextSearch, ARowListThatReplacesAnotherIsSearchedByItsOwnWords) {
  // The rows' word signatures are kept per list; a new list, even at the freed list's address,
  // brings its own.
  auto src = sources();
  std::shared_ptr<const std::vector<settings::TextRow>> list;
  src.caption_rows = [&list] { return Result<std::shared_ptr<const std::vector<settings::TextRow>>>(list); };
  for (int round = 0; round < 4; ++round) {
    const bool boat = round % 2;
    std::vector<settings::TextRow> rows{
        frame_text("/v/a.mp4", 5, boat ? "a blue boat in the harbour" : "a red car on the street")};
    list.reset();  // not make_shared: the list's own block is freed here and is likely reused
    list = std::shared_ptr<const std::vector<settings::TextRow>>(new std::vector<settings::TextRow>(std::move(rows)));
    auto hits = text_search(boat ? "blue boat harbour" : "red car street", 40, std::nullopt, src);
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(hits->size(), 1u) << round;
    auto none = text_search(boat ? "red car street" : "blue boat harbour", 40, std::nullopt, src);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty()) << round;
  }
}

TEST(TextSearch, PlacesTitlesFolderAndTopK) {
  auto src = sources({speech("/m/Footage2/a.mp4", 0, 1, "paris at night")});
  src.places = located({{"/m/Footage/p.mp4", places::PlaceName{"Paris", "Île-de-France", "FR"}},
                         {"/m/Footage/none.mp4", std::nullopt}});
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
  src.places = located({{"/m/place.mp4", places::PlaceName{"Harbour", "Region", "XX"}},
                         {"/m/photo.jpg", places::PlaceName{"Harbour", "Region", "XX"}}});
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

  // The vector scores run beside the word scores and the named files: a failed vector list
  // fails the search, after a failure of the named files' frames; what the query's vector
  // throws comes out of the search.
  auto vec_src = sources({speech("/v/a.mp4", 0, 1, "dog in paris")});
  vec_src.query_vector = [](std::string_view) { return std::optional<std::vector<float>>(std::vector<float>{1, 0}); };
  vec_src.text_vectors = [] { return Result<std::shared_ptr<const settings::TextVecMap>>(fail("vectors unreadable")); };
  auto v = text_search("dog", 40, std::nullopt, vec_src);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "vectors unreadable");
  vec_src.places = located({{"/v/p.mp4", places::PlaceName{"Paris", "", ""}}});
  vec_src.frames_of_paths = [](const std::vector<std::string>&) { return Result<index::FrameMap>(fail("frames unreadable")); };
  auto named = text_search("dog in paris", 40, std::nullopt, vec_src);
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error(), "frames unreadable");
  vec_src.query_vector = [](std::string_view) -> std::optional<std::vector<float>> { throw std::runtime_error("model gone"); };
  EXPECT_THROW((void)text_search("dog", 40, std::nullopt, vec_src), std::runtime_error);
}

TEST(TextSearch, VectorScoresRankTranscriptsWithoutSharedWords) {
  auto src = sources({speech("/v/a.mp4", 0, 1, "ocean waves"), speech("/v/b.mp4", 0, 1, "city traffic"),
                      speech("/v/c.mp4", 0, 1, "quiet room")});
  auto map = std::make_shared<const settings::TextVecMap>(settings::TextVecMap::of(
      {{settings::path_id("ocean waves"), {1, 0}}, {settings::path_id("city traffic"), {0, 1}},
       {settings::path_id("quiet room"), {0.1f, 0.1f}}}));
  src.text_vectors = [map] { return Result<std::shared_ptr<const settings::TextVecMap>>(map); };
  src.query_vector = [](std::string_view) { return std::optional<std::vector<float>>(std::vector<float>{0.95f, 0.0f}); };
  auto hits = text_search("sea", 40, std::nullopt, src);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].path, "/v/a.mp4");
  EXPECT_GE((*hits)[0].score, 0.45f);
}

TEST(TextSearch, VectorScoresOfLargeListsAreEachRowsOwnWhileMapsChangeAndSearchesRunTogether) {
  // Every row in a file of its own and no word of the query in any row: each hit is one row and
  // its score is the row's vector score, which must be exactly what the row's own similarity and
  // the whole list give. Texts repeat across rows and lists; some have no vector.
  constexpr std::size_t kDim = 24;
  std::mt19937 rng(21);
  std::normal_distribution<float> g;
  auto unit = [](std::vector<float> v) {
    float n = 0;
    for (float x : v) n += x * x;
    for (float& x : v) x /= std::sqrt(n);
    return v;
  };
  auto near = [&](const std::vector<float>& base, float spread) {
    std::vector<float> v(kDim);
    for (std::size_t i = 0; i < kDim; ++i) v[i] = base[i] + spread * g(rng);
    return unit(v);
  };
  std::vector<float> base(kDim);
  for (auto& x : base) x = g(rng);
  base = unit(base);
  std::vector<std::string> texts;
  for (int k = 0; k < 3500; ++k) texts.push_back("text " + std::to_string(k));
  std::vector<std::pair<std::string, std::vector<float>>> stored, more;
  for (int k = 0; k < 3000; ++k) stored.push_back({settings::path_id(texts[k]), near(base, 0.15f)});
  more = stored;
  for (int k = 3000; k < 3500; ++k) more.push_back({settings::path_id(texts[k]), near(base, 0.1f)});
  more.push_back({settings::path_id(texts[7]), near(base, 0.02f)});  // a later row of a key wins
  const auto first = std::make_shared<const settings::TextVecMap>(settings::TextVecMap::of(stored));
  const auto second = std::make_shared<const settings::TextVecMap>(settings::TextVecMap::of(more));

  std::vector<std::string> paths;
  for (int i = 0; i < 9000; ++i) paths.push_back("/v/" + std::to_string(i) + ".mp4");
  std::vector<settings::SpeechRow> sp;
  std::vector<settings::TextRow> cap;
  for (int i = 0; i < 2000; ++i) sp.push_back(speech(paths[i].c_str(), 0, 1, texts[(i * 7) % 3500].c_str()));
  for (int i = 2000; i < 9000; ++i) cap.push_back(frame_text(paths[i].c_str(), 5, texts[(i * 13) % 3500].c_str()));
  auto src = sources(sp, cap);
  std::atomic<const settings::TextVecMap*> current{first.get()};
  src.text_vectors = [&] {
    return Result<std::shared_ptr<const settings::TextVecMap>>(current.load() == first.get() ? first : second);
  };
  // "close" lies near the stored vectors, so the median is well above 0.76; "far" does not.
  const std::map<std::string, std::vector<float>> queries = {{"close zzz", near(base, 0.05f)},
                                                             {"far zzz", near(std::vector<float>(kDim, 0.2f), 0.5f)}};
  src.query_vector = [&](std::string_view q) { return std::optional<std::vector<float>>(queries.at(std::string(q))); };

  auto expected = [&](const settings::TextVecMap& map, const std::vector<float>& q) {
    std::vector<float> sims;
    for (const auto& r : sp) sims.push_back(row_text_similarity(map, q, r.text()));
    for (const auto& r : cap) sims.push_back(row_text_similarity(map, q, r.text()));
    const auto scores = semantic_text_scores(sims);
    std::map<std::string, float> out;
    for (std::size_t i = 0; i < scores.size(); ++i)
      if (scores[i] > 0) out[paths[i]] = scores[i];
    return out;
  };
  auto found = [&](const std::string& query) {
    auto hits = text_search(query, 100000, std::nullopt, src);
    std::map<std::string, float> out;
    if (hits)
      for (const auto& h : *hits) out[h.path] = h.score;
    return out;
  };
  for (const auto* map : {first.get(), second.get()}) {
    current = map;
    for (const auto& [query, q] : queries) {
      const auto want = expected(*map, q);
      if (query == "close zzz") {
        ASSERT_GT(want.size(), 50u);
      }
      EXPECT_EQ(found(query), want) << query;
    }
  }
  // Searches at once, which may share passes over the vectors, answer as they do alone.
  const auto close_want = expected(*second, queries.at("close zzz")), far_want = expected(*second, queries.at("far zzz"));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) wrong += (t + i) % 2 ? found("close zzz") != close_want : found("far zzz") != far_want;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(TextSearch, LargeRowListsKeepEachRowsScoreAndTheFilesOrder) {
  // Thousands of rows are scored in pieces on the pool: matches on either side of a piece's edge
  // keep their own scores, and hits keep the order a row-by-row reading gives.
  std::vector<std::string> paths;
  for (int f = 0; f < 7000; ++f) paths.push_back("/v/f" + std::to_string(f) + ".mp4");
  const std::map<int, const char*> matching = {{0, "red car bridge"}, {4095, "red car"},       {4096, "red car bridge"},
                                               {8191, "car bridge"},   {12000, "red bridge"}, {19999, "red car bridge"}};
  std::vector<settings::TextRow> captions;
  for (int i = 0; i < 20000; ++i) {
    auto it = matching.find(i);
    captions.push_back(frame_text(paths[i / 3].c_str(), (i % 3) * 5.0, it == matching.end() ? "nothing here" : it->second));
  }
  std::vector<settings::TextRow> ocr(10000, frame_text("/o/x.mp4", 0, "nothing here"));
  ocr.back() = frame_text("/o/x.mp4", 10, "bridge red car");
  auto src = sources({}, captions, ocr);
  std::vector<std::pair<std::string, std::optional<places::PlaceName>>> files;
  for (int f = 0; f < 3000; ++f) files.push_back({paths[f], places::PlaceName{"Paris", "Île-de-France", "FR"}});
  files.push_back({paths[5000], places::PlaceName{"Paris", "Texas", "US"}});
  src.places = located(files);

  auto hits = text_search("red car bridge", 40, std::nullopt, src);
  ASSERT_TRUE(hits.ok()) << hits.error();
  const std::vector<std::tuple<std::string, double, float>> expected = {
      {paths[0], 0, 1.0f},      {paths[1365], 5, 1.0f},   {paths[6666], 5, 1.0f},   {"/o/x.mp4", 10, 0.8f},
      {paths[1365], 0, 0.533f}, {paths[2730], 5, 0.533f}, {paths[4000], 0, 0.533f}};
  ASSERT_EQ(hits->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*hits)[i].path, std::get<0>(expected[i])) << i;
    EXPECT_EQ((*hits)[i].start, std::get<1>(expected[i])) << i;
    EXPECT_NEAR((*hits)[i].score, std::get<2>(expected[i]), 1e-3) << i;
  }
  // A place name shared by thousands of files is tested once and still names each of them.
  auto texas = text_search("ranch in texas", 40, std::nullopt, src);
  ASSERT_TRUE(texas.ok());
  ASSERT_EQ(texas->size(), 1u);
  EXPECT_EQ((*texas)[0].path, paths[5000]);
  EXPECT_EQ(text_search("paris", 5000, std::nullopt, src)->size(), 3001u);
}

TEST(TextSearch, FramesAreReadForTheBestSegmentsOnlyAndAGoneFileMakesRoom) {
  // 1.0 for all three words, 0.8 for the three out of order, 0.53 for two of three.
  auto src = sources({}, {frame_text("/v/a.mp4", 0, "red car"), frame_text("/v/b.mp4", 0, "red car bridge"),
                          frame_text("/v/c.mp4", 0, "red car bridge"), frame_text("/v/d.mp4", 0, "bridge car red"),
                          frame_text("/v/e.mp4", 0, "car bridge"), frame_text("/w/f.mp4", 0, "red car bridge")});
  src.places = located({{"/v/p.mp4", places::PlaceName{"Bridge", "", ""}}});
  std::vector<std::string> asked;
  src.frames_of_paths = [&asked](const std::vector<std::string>& p) {
    asked.insert(asked.end(), p.begin(), p.end());
    auto m = frames_every_5s(p);
    m.erase("/v/c.mp4");  // no longer in the library
    return Result<index::FrameMap>(m);
  };
  auto ids = [](const Result<std::vector<index::Shot>>& r) {
    std::vector<std::string> out;
    for (const auto& h : *r) out.push_back(h.path);
    return out;
  };
  // c is gone, so the next segment in rank (d) is read in its stead; a and e rank below and f is
  // outside the folder: none of them is read.
  auto places = src.places;
  src.places = nullptr;
  auto top = text_search("red car bridge", 2, std::string("/v"), src);
  ASSERT_TRUE(top.ok()) << top.error();
  EXPECT_EQ(ids(top), (std::vector<std::string>{"/v/b.mp4", "/v/d.mp4"}));
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"/v/b.mp4", "/v/c.mp4", "/v/d.mp4"}));
  src.places = places;
  // With room for all (however large the limit), every match of the folder is there; the place hit comes first among equal
  // scores.
  auto all = text_search("red car bridge", std::numeric_limits<std::uint64_t>::max(), std::string("/v"), src);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"/v/p.mp4", "/v/b.mp4", "/v/d.mp4", "/v/a.mp4", "/v/e.mp4"}));
}

}  // namespace
}  // namespace tolvane::search

namespace tolvane::search {
namespace {

// FNV-1a of the answers' records in order: any change of which hits come, their order or any of
// their fields changes it.
std::uint64_t digest(const std::vector<index::Shot>& hits) {
  std::uint64_t h = 1469598103934665603ull;
  for (const unsigned char c : index::serialize_shot_list(hits)) h = (h ^ c) * 1099511628211ull;
  return h;
}

TEST(TextSearch, AnswersOfAMixedLibraryStayAsTheyWere) {
  // Rows of 300 files in no order of their files, a few words each, so that scores tie across
  // files and segments, transcripts merge and repeat their texts, and some files are gone: the
  // answers (hits, order and fields) of these searches are those the plain row-by-row merge and
  // full ranking gave.
  std::mt19937 rng(20261228);
  const char* vocabulary[] = {"red", "car", "bridge", "river", "dog", "park"};
  auto path = [](std::uint32_t f) { return "/lib/d" + std::to_string(f % 7) + "/file" + std::to_string(f) + ".mp4"; };
  auto words = [&] {
    std::string t;
    for (std::uint32_t k = 0, n = 1 + rng() % 4; k < n; ++k) t += std::string(k ? " " : "") + vocabulary[rng() % 6];
    return t;
  };
  std::vector<settings::SpeechRow> sp;
  std::vector<settings::TextRow> cap, ocr;
  for (int i = 0; i < 3000; ++i) {
    const std::string p = path(rng() % 300), t = words();
    const double start = rng() % 120;
    sp.push_back({{p, "name-of-" + p}, {t, index::normalize_search_text(t)}, start, start + rng() % 4});
  }
  for (int i = 0; i < 6000; ++i) {
    const std::string p = path(rng() % 300), t = words();
    cap.push_back({{p, "cap-" + p}, {t, index::normalize_search_text(t)}, static_cast<double>(rng() % 120)});
  }
  for (int i = 0; i < 2000; ++i) {
    const std::string p = path(rng() % 300), t = "sign " + words();
    ocr.push_back({{p, "ocr-" + p}, {t, index::normalize_search_text(t)}, static_cast<double>(rng() % 120)});
  }
  auto src = sources(sp, cap, ocr);
  src.frames_of_paths = [](const std::vector<std::string>& p) {
    auto m = frames_every_5s(p);
    std::erase_if(m, [](const auto& e) {
      unsigned sum = 0;
      for (const unsigned char c : e.first) sum += c;
      return sum % 5 == 0;  // about one file in five is gone
    });
    return Result<index::FrameMap>(m);
  };
  const std::vector<std::tuple<const char*, std::uint64_t, std::optional<std::string>, std::uint64_t, std::size_t>> cases = {
      {"red car", 48, std::nullopt, 3864143486594088906ull, 48},
      {"red car bridge", 5, std::nullopt, 9350049266386141309ull, 5},
      {"dog park river", 1000, std::nullopt, 14568229139807594387ull, 1000},
      {"bridge river dog park", 5000, std::nullopt, 7214424757816507770ull, 779},
      {"river", 48, std::string("/lib/d3"), 6500069250306437296ull, 48},
      {"sign that says red dog", 200, std::nullopt, 5592796879321860304ull, 200},
  };
  for (const auto& [query, top_k, folder, want, count] : cases) {
    auto hits = text_search(query, top_k, folder, src);
    ASSERT_TRUE(hits.ok()) << hits.error();
    EXPECT_EQ(digest(*hits), want) << query << ": " << hits->size() << " hits";
    EXPECT_EQ(hits->size(), count) << query;
  }
}

}  // namespace
}  // namespace tolvane::search
