/*
 * Checks how indexed video frames are sorted into scene folders, tags and colour groups, and how
 * one item is analysed from its thumbnail and text rows. The first tests feed hand-made pixels and
 * one-hot vectors to the pure functions, so every vote and tie can be counted by hand. The tests
 * on the model fixture go through a real table and embedder, and they share one AppState whose
 * slots hold the loaded model, the tag vectors and the text rows. Several of them depend on call
 * order, since an earlier call fills a slot that a later one must reuse or find emptied.
 */
#include "search/classify.hpp"

#include <gtest/gtest.h>

#include "fixtures/media_fixtures.hpp"
#include "helpers/temp_dir.hpp"
#include "settings/db.hpp"
#include "settings/fake_key_store.hpp"
#include "settings/settings.hpp"
#include "index/library_table.hpp"
#include "util/files.hpp"

namespace tolvane::search::classify {
namespace {

namespace fs = std::filesystem;
namespace vecdb = platform::vecdb;

// A binary PPM of one colour: exact pixels, no encoder in between.
bool write_ppm(const fs::path& p, std::uint8_t r, std::uint8_t g, std::uint8_t b, int w = 20, int h = 10) {
  // The text header gives width, height and the largest channel value, then each pixel follows as
  // three raw bytes: the default 20 by 10 image carries 600 bytes after its header.
  std::string data = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int i = 0; i < w * h; ++i) data += {char(r), char(g), char(b)};
  return util::write_file(p, data).ok();
}

TEST(Palette, ColoursAndHueBands) {
  struct Case {
    std::uint8_t r, g, b;
    const char* name;
  };
  // The white sample is slightly blue and must still count as neutral. The others are settled by
  // hue: (255,128,0) lies near 30 degrees and so is Orange, while (250,20,120) lies near 334 and
  // is Pink, not Red.
  for (const Case& c : {Case{230, 230, 235, "White"}, Case{120, 120, 120, "Gray"}, Case{20, 20, 20, "Black"},
                        Case{250, 20, 20, "Red"}, Case{20, 20, 250, "Blue"}, Case{255, 128, 0, "Orange"},
                        Case{0, 200, 0, "Green"}, Case{250, 20, 120, "Pink"}})
    EXPECT_STREQ(palette_color(c.r, c.g, c.b).name, c.name) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  struct Hue {
    std::uint32_t h;
    const char* name;
  };
  // Both sides of the band edges are pinned. Red wraps round zero, covering 340 and up as well as
  // 0 to 20, so a plain ascending range check would not do for it.
  for (const Hue& c : {Hue{0, "Red"}, Hue{20, "Red"}, Hue{21, "Orange"}, Hue{45, "Orange"}, Hue{46, "Yellow"},
                       Hue{71, "Green"}, Hue{161, "Teal"}, Hue{201, "Blue"}, Hue{255, "Blue"}, Hue{256, "Purple"},
                       Hue{290, "Purple"}, Hue{291, "Pink"}, Hue{339, "Pink"}, Hue{340, "Red"}})
    EXPECT_STREQ(palette_for_hue(c.h).name, c.name) << c.h;
  // The hex belongs to the palette entry, not to the input: pure-looking blue (20,20,250) reports
  // the fixed swatch.
  EXPECT_STREQ(palette_color(20, 20, 250).hex, "#3b82f6");

  // Leading hash signs are optional and may repeat; e5, 48 and 4d are 229, 72 and 77.
  EXPECT_EQ(parse_hex_color("##e5484d"), (std::array<std::uint8_t, 3>{229, 72, 77}));
  EXPECT_EQ(parse_hex_color("E5484D"), (std::array<std::uint8_t, 3>{229, 72, 77}));
  // Exactly six hex digits are needed: five, seven or a non-hex letter give no value.
  EXPECT_FALSE(parse_hex_color("#e5484"));
  EXPECT_FALSE(parse_hex_color("#e5484dd"));
  EXPECT_FALSE(parse_hex_color("#zz484d"));
}

TEST(DominantColors, ClustersLargestFirstAndUnreadableIsEmpty) {
  index::embedder::RgbImage img{4, 4, {}};
  for (int i = 0; i < 16; ++i) {
    // Twelve red pixels against four blue ones fix the order of the result. Three colours are
    // asked for but two exist, so the answer must not be padded.
    const bool blue = i >= 12;  // the last row
    img.pixels.insert(img.pixels.end(), {std::uint8_t(blue ? 0 : 255), 0, std::uint8_t(blue ? 255 : 0)});
  }
  EXPECT_EQ(dominant_colors_of(img, 3), (std::vector<std::string>{"#ff0000", "#0000ff"}));

  test::TempDir tmp;
  // An unreadable file yields an empty list and not an error, which lets a caller go on without
  // colours.
  EXPECT_TRUE(dominant_colors(tmp.path() / "missing.png", 3).empty());
  ASSERT_TRUE(write_ppm(tmp.path() / "blue.ppm", 0x3b, 0x82, 0xf6));
  EXPECT_EQ(dominant_colors(tmp.path() / "blue.ppm", 3), (std::vector<std::string>{"#3b82f6"}));
}

// Frames as one-hot votes: dimensions 0-11 are the scenes, 12-43 the tags.
struct Frame {
  std::string path, thumb;
  // Both are zero-based within their own group: tag 27 becomes dimension 39 once the 12 scene
  // dimensions are put before it.
  std::size_t scene, tag;
};
// Builds one batch of the columns that grouping reads. The id is derived from the path, so frames
// with the same path belong to one file even when they sit in different batches.
vecdb::RecordBatch frames_batch(const std::vector<Frame>& frames) {
  vecdb::Utf8Array ids, paths, thumbs;
  vecdb::FixedSizeListArray vectors(44);
  for (const auto& f : frames) {
    ids.push(settings::path_id(f.path));
    paths.push(f.path);
    thumbs.push(f.thumb);
    std::vector<float> v(44, 0.0f);
    v[f.scene] = 1;
    // A frame overlaps exactly one scene vector and one tag vector, which makes it a single clear
    // vote for each.
    v[12 + f.tag] = 1;
    vectors.push(v);
  }
  return vecdb::RecordBatch::make(vecdb::Schema({vecdb::Field::utf8("video_id"), vecdb::Field::utf8("path"),
                                                 vecdb::Field::utf8("thumb"), vecdb::Field::vector("vector", 44)}),
                                  {ids, paths, thumbs, vectors})
      .value();
}
// Scene i is a unit vector along dimension i, padded to the full width of 44 so that it can be
// compared with the frame vectors.
std::vector<std::vector<float>> one_hot_scenes() {
  std::vector<std::vector<float>> out(12, std::vector<float>(44, 0.0f));
  for (std::size_t i = 0; i < 12; ++i) out[i][i] = 1;
  return out;
}
// Labels follow the order of kTags, which the tie rules rely on. The width of 44 leaves room for
// 32 tags after the scenes; a longer table would write past the end here, so the width has to grow
// with it.
std::vector<index::embedder::KeyedVector> one_hot_tags() {
  std::vector<index::embedder::KeyedVector> out;
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    out.push_back({kTags[i], std::vector<float>(44, 0.0f)});
    out.back().vector[12 + i] = 1;
  }
  return out;
}

TEST(GroupFrames, VotesTiesAndColourFolders) {
  test::TempDir tmp;
  const std::string red = (tmp.path() / "red.png").string(), grey = (tmp.path() / "grey.png").string();
  // The colours match the Red and Gray samples of the palette test: fa1414 is (250,20,20) and
  // 787878 is (120,120,120). Without ffmpeg the thumbnails do not exist, and the test then expects
  // no colour groups instead of being skipped.
  const bool images = test::have_ffmpeg() &&
                      test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=0xfa1414:s=64x36", "-frames:v", "1", "file:" + red}) &&
                      test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=0x787878:s=64x36", "-frames:v", "1", "file:" + grey});
  const std::size_t sunset = 27, clouds = 28, car = 23;
  // a.mp4: 3 Mountains and 3 Desert votes; its tags sunset, clouds, sunset. b.jpg: one frame.
  // c.mp4: a thumbnail that cannot be read.
  std::vector<vecdb::RecordBatch> batches{
      frames_batch({{"/a.mp4", red, 1, sunset}, {"/a.mp4", "ignored", 3, clouds}, {"/b.jpg", grey, 6, car},
                    {"/a.mp4", red, 1, sunset}}),
      frames_batch({{"/a.mp4", red, 3, sunset}, {"/a.mp4", red, 3, sunset}, {"/a.mp4", red, 1, sunset},
                    {"/c.mp4", "/missing.png", 6, car}})};
  // Votes are added up over both batches. The three-all tie of a.mp4 goes to Desert, although
  // Mountains has both its first and its last vote.
  const auto r = group_frames(batches, one_hot_scenes(), one_hot_tags());
  std::string expected_colors = images ? R"([{"key":"Red","hex":"#e5484d","count":1,"paths":["/a.mp4"]},)"
                                         R"({"key":"Gray","hex":"#9aa0a6","count":1,"paths":["/b.jpg"]}])"
                                       : "[]";
  // A file lands in one folder but in several tag groups: a.mp4 appears under sunset and clouds,
  // once each, however many frames voted. Groups with more files come first. The colour comes from
  // the file's first thumbnail, so "ignored" does no harm, and c.mp4 with its unreadable one joins
  // no colour group while keeping its folder and tag.
  EXPECT_EQ(classify_json(r), R"({"folders":[{"key":"People","count":2,"paths":["/b.jpg","/c.mp4"]},)"
                              R"({"key":"Desert","count":1,"paths":["/a.mp4"]}],)"
                              R"("tags":[{"key":"a car","count":2,"paths":["/b.jpg","/c.mp4"]},)"
                              R"({"key":"sunset","count":1,"paths":["/a.mp4"]},)"
                              R"({"key":"clouds","count":1,"paths":["/a.mp4"]}],)"
                              R"("colors":)" + expected_colors + "}");

  // Thirty winning tags: 24 groups, the largest first; equal scene counts keep table order.
  std::vector<Frame> many;
  // Even numbers vote for scene 2 and odd ones for scene 4, 15 files each, and every file has a
  // tag of its own.
  for (std::size_t i = 0; i < 30; ++i) many.push_back({"/f" + std::to_string(i), "", i % 2 ? 4u : 2u, i});
  // This file breaks both ties: scene 2 rises to 16 files, and tag 29 becomes the one tag with
  // two, so it must move from near the end of the table to the front before the list is cut to 24.
  many.push_back({"/extra", "", 2, 29});
  const auto m = group_frames({frames_batch(many)}, one_hot_scenes(), one_hot_tags());
  ASSERT_EQ(m.tags.size(), 24u);
  EXPECT_EQ(m.tags.front().key, "timelapse");
  EXPECT_EQ(m.tags.front().paths.size(), 2u);
  ASSERT_EQ(m.folders.size(), 2u);
  EXPECT_EQ(m.folders[0].key, "Forest & Nature");  // 16 files
  EXPECT_EQ(m.folders[1].key, "City & Street");    // 15 files
  // Without tag labels no tag votes are cast.
  EXPECT_TRUE(group_frames({frames_batch(many)}, one_hot_scenes(), {}).tags.empty());
}

// Each test gets a new temporary folder and an empty state, so no loaded model or cached list
// carries over. The folder is declared first because the app's paths are built from it, and it is
// also destroyed last.
struct ModelFixture : ::testing::Test {
  test::TempDir tmp;
  index::model::ModelApp app = index::model::ModelApp::rooted(tmp.path() / "app", TOLVANE_TEST_FIXTURES);
  settings::AppState state;
};

TEST_F(ModelFixture, ClassifyIsEmptyWithoutTableOrForAnotherModelsVectors) {
  // With no table written yet, the answer is a successful empty result and not an error.
  auto r = classify(app, state);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(classify_json(*r), R"({"folders":[],"tags":[],"colors":[]})");
  auto conn = settings::connect_db(app.dirs, state).value();
  // The table is made three numbers wide, which is not the width of the fixture's model.
  auto table = index::prepare_library_table(*conn, 3, app.dirs).value();
  index::LibraryRow row{"id", "/a.mp4", "a", "clip", "t", "/", 0, 0, std::nullopt, {1, 0, 0}};
  std::vector<index::LibraryRow> rows{row};
  ASSERT_TRUE(index::flush_library_rows(table, rows, 3).ok());
  // The row is now there, but its vector cannot be compared with the model's label vectors, so it
  // is left out and the call still succeeds.
  r = classify(app, state);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(classify_json(*r), R"({"folders":[],"tags":[],"colors":[]})");
}

TEST_F(ModelFixture, ClassifyAnswersAgainOnlyAfterTheTableChanged) {
  // The model is loaded first because the table must have its vector width; otherwise the rows
  // would be ignored as in the test above.
  auto embedder = index::model::load_embedder(app, index::model::embedder_slot(state));
  ASSERT_TRUE(embedder.ok()) << embedder.error();
  const auto dim = static_cast<std::int32_t>((*embedder)->config.embed_dim);
  auto conn = settings::connect_db(app.dirs, state).value();
  auto table = index::prepare_library_table(*conn, dim, app.dirs).value();
  // Writes one row whose single 1 sits at the path's length, modulo the width: "/a.mp4" uses
  // position 6 and "/bb.mp4" position 7. The lambda returns nothing because ASSERT needs a void
  // function; a failure leaves just the lambda, not the test.
  auto add = [&](const std::string& path) {
    std::vector<float> v(static_cast<std::size_t>(dim), 0.0f);
    v[path.size() % v.size()] = 1;
    std::vector<index::LibraryRow> rows{{settings::path_id(path), path, "a", "clip", "/no-thumb.jpg", "/", 0, 0, std::nullopt, v}};
    ASSERT_TRUE(index::flush_library_rows(table, rows, dim).ok());
  };
  // A file belongs to one folder, so the sum of the folder sizes is the number of files
  // classified.
  auto files = [&] {
    auto r = classify(app, state);
    EXPECT_TRUE(r.ok()) << r.error();
    std::size_t n = 0;
    for (const auto& f : r->folders) n += f.paths.size();
    return n;
  };
  add("/a.mp4");
  EXPECT_EQ(files(), 1u);
  EXPECT_EQ(files(), 1u);  // kept
  add("/bb.mp4");
  EXPECT_EQ(files(), 2u);  // a write makes it afresh
  // A deletion must count as a change as well, not just added rows.
  ASSERT_TRUE(table.delete_rows("path = '/a.mp4'").ok());
  EXPECT_EQ(files(), 1u);
}

TEST_F(ModelFixture, SavingAnotherModelDropsTheLoadedModelAndTheTagList) {
  const std::string thumb = (tmp.path() / "t.ppm").string();
  ASSERT_TRUE(write_ppm(thumb, 0x3b, 0x82, 0xf6));
  // The analysis matters here for its side effects: it loads the embedder and fills the tag vector
  // slot.
  auto analyzed = analyze_item(app, state, thumb, std::nullopt);
  ASSERT_TRUE(analyzed.ok()) << analyzed.error();
  // Both handles are held to the end of the test. The old objects thus stay alive, and a newly
  // made one cannot land on the same address and pass for the old one in the pointer comparisons
  // below.
  const auto model = index::model::embedder_slot(state).get();
  const auto labels = label_vector_slot(state).get();
  ASSERT_NE(model.get(), nullptr);
  ASSERT_NE(labels.get(), nullptr);

  test::FakeKeyStore keys;
  // The model already selected: both stay.
  ASSERT_TRUE(settings::save_settings(app.dirs, state, util::json{{"model_id", "siglip-b16"}}, keys).ok());
  // The same pointer, not just an equal model, shows that nothing was reloaded.
  EXPECT_EQ(index::model::embedder_slot(state).get().get(), model.get());
  EXPECT_EQ(label_vector_slot(state).get().get(), labels.get());

  // The save itself empties both slots; the newly named model is not loaded in between. The tag
  // vectors have to go together with the model because they were computed by it.
  ASSERT_TRUE(settings::save_settings(app.dirs, state, util::json{{"model_id", "mobileclip-s2"}}, keys).ok());
  EXPECT_EQ(index::model::embedder_slot(state).get().get(), nullptr);
  EXPECT_EQ(label_vector_slot(state).get().get(), nullptr);
  // Back to the fixture's model: the next analysis loads it and makes the list afresh.
  ASSERT_TRUE(settings::save_settings(app.dirs, state, util::json{{"model_id", "siglip-b16"}}, keys).ok());
  analyzed = analyze_item(app, state, thumb, std::nullopt);
  ASSERT_TRUE(analyzed.ok()) << analyzed.error();
  EXPECT_NE(index::model::embedder_slot(state).get().get(), model.get());
  EXPECT_NE(label_vector_slot(state).get().get(), labels.get());
  EXPECT_NE(label_vector_slot(state).get().get(), nullptr);
}

TEST(Analysis, LinesDescriptionAndTags) {
  // Turns (time, text) pairs into rows of one path, with the same text in both text fields.
  auto rows = [](std::vector<std::pair<double, std::string>> v, const std::string& path) {
    std::vector<settings::TextRow> out;
    for (auto& [t, text] : v) out.push_back({{path, "n"}, {text, text}, t});
    return out;
  };
  // Given out of time order on purpose: sorted, they read A, A, B, C, and the neighbouring equal
  // lines merge into A, B, C.
  auto caps = rows({{6, "C"}, {0, "A"}, {4, "B"}, {2, "A"}}, "/v.mp4");
  // A path differing just in case is another file, so X must not show up among the lines.
  for (auto& r : rows({{1, "X"}}, "/V.mp4")) caps.push_back(r);
  const auto lines = lines_of(caps, "/v.mp4");
  ASSERT_EQ(lines.size(), 3u);
  // With captions present, the middle line is the description, here index 1 of 3, and the tags are
  // not used.
  EXPECT_EQ(describe(lines, {"sunset"}, {}), "B");
  // Equal lines merge only when adjacent, so A, B, A stays three.
  EXPECT_EQ(lines_of(rows({{0, "A"}, {1, "B"}, {2, "A"}}, "/v"), "/v").size(), 3u);

  // Without captions the first three tags form the sentence, so "daytime" is left out.
  const std::vector<std::string> tags{"sunset", "golden hour", "clouds", "daytime"};
  EXPECT_EQ(describe({}, tags, {"#ff6a00"}), "Sunset, golden hour, clouds. Dominant tone: orange.");  // hue 25
  EXPECT_EQ(describe({}, tags, {}), "Sunset, golden hour, clouds.");
  // A colour alone makes no description; the tone is only added to a tag sentence.
  EXPECT_EQ(describe({}, {}, {"#ff6a00"}), "");

  ItemAnalysis a{{"a car"}, {"#000000"}, "d", {{0.5, "x"}}, {}};
  EXPECT_EQ(item_analysis_json(a),
            R"({"tags":["a car"],"colors":["#000000"],"description":"d","scenes":[{"t":0.5,"text":"x"}],"onscreen":[]})");

  const auto labels = one_hot_tags();
  std::vector<float> v(44, 0.0f);
  // The 1.0 puts "daytime" first and the two 0.9 scores tie behind it. Just three scores are above
  // zero, so the other three of the six places go to tags scoring zero, beginning with "ocean".
  v[12 + 5] = 0.9f, v[12 + 2] = 0.9f, v[12 + 30] = 1.0f;
  const auto best = best_tags(v, labels, 6);
  ASSERT_EQ(best.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(best.begin(), best.begin() + 4),
            (std::vector<std::string>{"daytime", "coastline", "desert", "ocean"}));
}

TEST_F(ModelFixture, AnalyzingAnItemReadsItsCaptionsAndFailsForAMissingThumbnail) {
  // The error text says that the thumbnail does not exist. A path is given as well, so caption
  // rows cannot make up for the missing image.
  auto missing = analyze_item(app, state, (tmp.path() / "none.jpg").string(), "/v.mp4");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "缩略图不存在");
  const std::string thumb = (tmp.path() / "t.ppm").string();
  ASSERT_TRUE(write_ppm(thumb, 0x3b, 0x82, 0xf6));
  // The rows are put straight into the state, so no caption table is needed. The row of /w.mp4 is
  // there to prove that other files are filtered out.
  state.caption_rows.set(std::make_shared<const std::vector<settings::TextRow>>(
      std::vector<settings::TextRow>{{{"/v.mp4", "v"}, {"a blue wall", ""}, 1.0}, {{"/w.mp4", "w"}, {"other", ""}, 0.0}}));
  state.ocr_rows.set(std::make_shared<const std::vector<settings::TextRow>>(std::vector<settings::TextRow>{{{"/v.mp4", "v"}, {"EXIT", ""}, 2.0}}));
  auto r = analyze_item(app, state, thumb, "/v.mp4");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->tags.size(), 6u);
  EXPECT_EQ(r->colors, (std::vector<std::string>{"#3b82f6"}));
  // The caption takes precedence over the sentence made of tags and tone.
  EXPECT_EQ(r->description, "a blue wall");
  ASSERT_EQ(r->onscreen.size(), 1u);
  EXPECT_EQ(r->onscreen[0].text, "EXIT");
  // The tag list is computed once and shared.
  EXPECT_EQ(label_vector_slot(state).get()->size(), kTags.size());

  // Without a path the rows in the state cannot be matched to the item, so both lists stay empty
  // and the description falls back to tags plus tone. The hue of #3b82f6 is about 217, inside the
  // Blue band.
  auto bare = analyze_item(app, state, thumb, std::nullopt);
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->scenes.empty() && bare->onscreen.empty());
  EXPECT_TRUE(bare->description.ends_with(". Dominant tone: blue.")) << bare->description;
}

}  // namespace
}  // namespace tolvane::search::classify
