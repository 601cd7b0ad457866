/*
 * Exercises the JSON records for item metadata, sessions and projects, both from text written by
 * hand and through their own writers. Metadata and sessions go through files in a temporary app
 * data folder, projects through strings and JSON values. An unusable metadata file reads as an
 * empty map and an unusable session as the text null, whereas the project readers report an error.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "helpers/temp_dir.hpp"
#include "settings/item_meta.hpp"
#include "settings/session.hpp"
#include "util/files.hpp"

namespace tolvane::settings {
namespace {

namespace fs = std::filesystem;

struct MetaFixture : ::testing::Test {
  test::TempDir tmp;
  platform::AppDirs dirs = platform::AppDirs::rooted(tmp.path());
  fs::path file(const char* name) { return *dirs.app_data() / name; }
  void write(const char* name, const std::string& text) { ASSERT_TRUE(util::write_file(file(name), text).ok()); }
  // A file that cannot be read yields this marker, so it is not mistaken for an empty one.
  std::string read(const char* name) { return util::read_file(file(name)).value_or(std::string("<missing>")); }
};

// One bad value empties the whole map: the good /a is lost along with the rating of 300 on /b. A
// path given twice is accepted and counts once, but a field given twice within an entry is not.
TEST_F(MetaFixture, ItemMetaFileTable) {
  struct Case {
    const char* text;
    std::size_t entries;
  } cases[] = {
      {R"({"/a": {"rating": 5}})", 1},
      {R"({"/a": {"rating": 5}, "/b": {"tags": ["x"], "title": null, "other": 1}})", 2},
      {R"({"/a": {"rating": 5}, "/a": {"rating": 1}})", 1},
      {R"({"/a": {"rating": 5}, "/b": {"rating": 300}})", 0},
      {R"({"/a": {"rating": -1}})", 0},
      {R"({"/a": {"rating": 2.5}})", 0},
      {R"({"/a": {"rating": null}})", 0},
      {R"({"/a": {"tags": [1]}})", 0},
      {R"({"/a": {"title": 3}})", 0},
      {R"({"/a": {"rating": 1, "rating": 2}})", 0},
      {R"([])", 0},
  };
  for (const auto& c : cases) {
    write("item_meta.json", c.text);
    EXPECT_EQ(load_item_meta(dirs).size(), c.entries) << c.text;
  }
  write("item_meta.json", R"({"/a": {"rating": 5}, "/a": {"rating": 1, "title": ""}})");
  auto m = load_item_meta(dirs);
  // The later of two entries for one path wins, so the rating is 1, not 5; its empty title is kept
  // as a title rather than treated as absent.
  EXPECT_EQ(m.at("/a").rating, 1);
  EXPECT_EQ(item_titles(dirs).at("/a"), "");
}

TEST_F(MetaFixture, ItemMetaWritesPrettyAndDropsNullTitles) {
  ItemMetaMap map;
  map["/v/b.mp4"] = ItemMeta{{"sea", "dusk"}, 4, "Beach"};
  // Inserted after /v/b.mp4 but expected first in the file. Its absent title leaves no key and is
  // absent again in the round trip below.
  map["/v/a.mp4"] = ItemMeta{{}, 0, std::nullopt};
  ASSERT_TRUE(write_item_meta_json(dirs, map).ok());
  EXPECT_EQ(read("item_meta.json"),
            "{\n  \"/v/a.mp4\": {\n    \"tags\": [],\n    \"rating\": 0\n  },\n"
            "  \"/v/b.mp4\": {\n    \"tags\": [\n      \"sea\",\n      \"dusk\"\n    ],\n    \"rating\": 4,\n"
            "    \"title\": \"Beach\"\n  }\n}");
  EXPECT_EQ(load_item_meta(dirs), map);
  ASSERT_TRUE(write_item_meta_json(dirs, {}).ok());
  EXPECT_EQ(read("item_meta.json"), "{}");
  EXPECT_EQ(write_item_meta_json(platform::AppDirs::unresolvable("x"), map).error(), "无法定位数据目录");
}

// The two keys are not treated alike: absent sources are filled in as an empty list, while absent
// items make the whole session null. Items that are present but null still count as present.
TEST_F(MetaFixture, SessionCommands) {
  EXPECT_EQ(load_session(dirs), "null");
  write("session.json", R"({"items": []})");
  EXPECT_EQ(load_session(dirs), R"({"sources":[],"items":[]})");
  ASSERT_TRUE(save_session(dirs, {}, nullptr).ok());
  EXPECT_EQ(read("session.json"), R"({"sources":[],"items":null})");
  EXPECT_EQ(load_session(dirs), R"({"sources":[],"items":null})");
  write("session.json", R"({"sources": []})");
  EXPECT_EQ(load_session(dirs), "null");
  EXPECT_EQ(save_session(platform::AppDirs::unresolvable("x"), {}, nullptr).error(), "无法定位数据目录");
}

TEST(ProjectRecords, ReadingAndSummaries) {
  auto p = read_project(R"({"id": "p1", "name": "Trip", "extra": true})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->created_at, 0);
  EXPECT_TRUE(p->data.is_null());
  auto q = read_project(R"({"id": "p1", "name": "Trip", "created_at": 5, "updated_at": 6.5, "data": {"k": 1}})");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->updated_at, 6.5);
  EXPECT_EQ(q->data["k"], 1);
  // A time may be left out but not be null, and text after the closing brace is rejected.
  for (const char* bad : {R"({"id": "p1"})", R"({"id": "p1", "name": "x", "created_at": null})",
                          R"({"id": "p1", "name": "x", "name": "y"})", R"({"id": "p1", "name": "x"} z)"})
    EXPECT_FALSE(read_project(bad).ok()) << bad;

  // JSON has no NaN, so that time is written as null. The first writer keeps the record's field
  // order, the second gives the keys alphabetically.
  ProjectSummary s{"p1", "Trip", 1.5, std::nan("")};
  EXPECT_EQ(write_project_summary_json(s), R"({"id":"p1","name":"Trip","created_at":1.5,"updated_at":null})");
  EXPECT_EQ(util::dump_compact(project_summary_to_value(s)), R"({"created_at":1.5,"id":"p1","name":"Trip","updated_at":null})");

  EXPECT_FALSE(read_save_project_input(util::json{{"id", "p1"}}).ok());
  auto in = read_save_project_input(util::json{{"id", nullptr}, {"name", "n"}});
  ASSERT_TRUE(in.ok());
  EXPECT_FALSE(in->id.has_value());
}

}  // namespace
}  // namespace tolvane::settings
