/*
 * Checks how face rows become clips, and how the person commands list, rename, merge and search
 * people. The first tests call the grouping function directly on rows built in memory. The others
 * use a fixture that writes face rows to a database and people to a registry file under one
 * temporary root, then sends commands by name and reads their JSON answers. Rows and registry are
 * joined only by person id, so a test can give one side an id that the other lacks. Rows and
 * registry must be in place before the command that reads them.
 */
#include "faces/people.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <map>

#include "helpers/temp_dir.hpp"
#include "settings/db.hpp"
#include "faces/registry.hpp"
#include "faces/table.hpp"
#include "index/library_table.hpp"
#include "search/search.hpp"
#include "app/commands.hpp"
#include "util/files.hpp"
#include "helpers/dispatch.hpp"

namespace tolvane::faces {
namespace {

namespace fs = std::filesystem;
using util::json;

FaceRow row(std::string path, double t, double score = 0.9, std::string thumb = "") {
  return FaceRow{path, fs::path(path).stem().string(), "clip", thumb.empty() ? path + "@" + std::to_string(t) : thumb, t,
                 score};
}

// Turns clips into short texts with one decimal, so that a failed comparison prints readable
// spans. Only the file name is kept; the order of the clips stays as given and is part of what is
// compared.
std::vector<std::string> spans(const std::vector<index::Shot>& shots) {
  std::vector<std::string> out;
  for (const auto& s : shots) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s %.1f-%.1f", fs::path(s.path).filename().c_str(), s.start, s.end);
    out.emplace_back(buf);
  }
  return out;
}

TEST(PersonClips, GroupingTable) {
  struct Case {
    std::vector<FaceRow> rows;
    std::vector<std::string> clips;
  };
  // A clip runs from its first row to 2 s after its last: rows at 10 and 16 give 10.0-18.0, while
  // 16.5 lies 6.5 s on and opens a second clip. Rows may come unsorted, and paths that differ only
  // in case are different files. Clips with more rows come first here, which is why B's three late
  // rows precede its two early ones.
  const Case cases[] = {
      {{row("/v/a.mp4", 10), row("/v/a.mp4", 16)}, {"a.mp4 10.0-18.0"}},                // a gap of 6.0 joins
      {{row("/v/a.mp4", 10), row("/v/a.mp4", 16.5)}, {"a.mp4 10.0-12.0", "a.mp4 16.5-18.5"}},
      {{row("/v/a.mp4", 30), row("/v/a.mp4", 2), row("/v/a.mp4", 5)}, {"a.mp4 2.0-7.0", "a.mp4 30.0-32.0"}},
      {{row("/v/A.mp4", 0), row("/v/a.mp4", 0), row("/v/a.mp4", 1)}, {"a.mp4 0.0-3.0", "A.mp4 0.0-2.0"}},
      // Three rows in A (one clip); B after A with two early and three late rows.
      {{row("/v/A", 0), row("/v/A", 1), row("/v/A", 2), row("/v/B", 0), row("/v/B", 1), row("/v/B", 50),
        row("/v/B", 51), row("/v/B", 52)},
       {"A 0.0-4.0", "B 50.0-54.0", "B 0.0-3.0"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(spans(group_person_clips(c.rows)), c.clips);
}

TEST(PersonClips, IdsThumbsAndScores) {
  auto clips = group_person_clips({row("/p/photo.jpg", 0, 0.99)});
  ASSERT_EQ(clips.size(), 1u);
  // The last part of the id is the start in hundredths of a second: 0 here, and 1234 for the start
  // of 12.345 s below.
  EXPECT_EQ(clips[0].id, "pp_" + settings::path_id("/p/photo.jpg") + "_0");
  // The row's 0.99 does not reach the clip, whose score is 1; row scores matter below, where they
  // choose the thumb.
  EXPECT_EQ(clips[0].score, 1.0f);
  EXPECT_EQ(clips[0].source, "photo");
  EXPECT_EQ(group_person_clips({row("/v/a.mp4", 12.345)})[0].id, "pp_" + settings::path_id("/v/a.mp4") + "_1234");
  // Equal best scores: the later row's thumb; NaN lets the later row win too.
  EXPECT_EQ(group_person_clips({row("/v/a", 1, 0.9, "t1"), row("/v/a", 2, 0.9, "t2"), row("/v/a", 3, 0.5, "t3")})[0].thumb,
            "t2");
  EXPECT_EQ(group_person_clips({row("/v/a", 1, 0.9, "t1"), row("/v/a", 2, std::nan(""), "t2")})[0].thumb, "t2");
  EXPECT_EQ(serialize_shot_list(clips),
            R"([{"id":")" + clips[0].id + R"(","path":"/p/photo.jpg","source":"photo","thumb":"/p/photo.jpg@0.000000",)"
            R"("start":0.0,"end":2.0,"score":1.0,"kind":"clip"}])");
  // JSON has no NaN, so a start that is not a number has to come out as null for the text to stay
  // parseable.
  index::Shot nan_start = clips[0];
  nan_start.start = std::nan("");
  EXPECT_NE(index::serialize_shot_list({nan_start}).find(R"("start":null)"), std::string::npos);
}

// A test library: a faces table with the given rows and a registry, under a temporary root.
class PeopleLibrary : public ::testing::Test {
 protected:
  void SetUp() override { dirs_ = platform::AppDirs::rooted(tmp_.path()); }

  // Appends rows to the faces table and creates the table on first use, so tests that skip this
  // helper run without one. An empty person stands for a frame without a face: it keeps the
  // placeholder's person, gets no crop and leaves the vector untouched. The ASSERT macros return
  // from this helper only, not from the test that called it.
  void add_rows(const std::vector<std::pair<std::string, FaceRow>>& rows) {
    auto conn = settings::connect_db(dirs_, *state_);
    ASSERT_TRUE(conn);
    auto t = open_faces_table(**conn);
    ASSERT_TRUE(t);
    if (!*t) *t = *(*conn)->create_table(kFacesTable, *faces_table_schema());
    std::vector<FaceResult> results;
    for (const auto& [person, r] : rows) {
      auto f = std::make_shared<LibraryFrame>(LibraryFrame{r.path, r.name, r.kind, "/v", r.thumb, 1.0, r.t});
      FaceResult fr = FaceResult::placeholder(f);
      fr.person = person;
      // The running index keeps crop paths distinct when one person has several rows in the same
      // call.
      fr.crop = person.empty() ? "" : "/crops/" + person + "_" + std::to_string(results.size()) + ".jpg";
      fr.score = r.score;
      if (!person.empty()) fr.vector[0] = 1.0f;
      results.push_back(std::move(fr));
    }
    auto batch = faces_batch(results);
    ASSERT_TRUE(batch) << batch.error();
    ASSERT_TRUE((*t)->add(*batch));
  }
  void registry(const Registry& r) { ASSERT_TRUE(save_people_registry(dirs_, r)); }

  // Runs a command on the fixture's own state and folders. The first value tells whether a command
  // of that name was found; without one the second is a failure with an empty text, so check the
  // first value before reading the error.
  std::pair<bool, Result<std::string>> call(const std::string& name, json payload) {
    auto answer = test::dispatch(name, std::move(payload), app::CommandContext{state_, dirs_});
    if (!answer) return {false, fail("")};
    return {true, std::move(*answer)};
  }
  // For commands that must succeed: a missing command or an error marks the test as failed and
  // yields an empty string, and the test goes on.
  std::string answer(const std::string& name, json payload = json::object()) {
    auto [handled, r] = call(name, std::move(payload));
    EXPECT_TRUE(handled);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : std::string();
  }

  test::TempDir tmp_;
  // Only a placeholder until SetUp points it at the temporary folder.
  platform::AppDirs dirs_ = platform::AppDirs::rooted("/nonexistent");
  // Members are destroyed in reverse order, so the state goes before tmp_.
  std::shared_ptr<settings::AppState> state_ = std::make_shared<settings::AppState>();
};

// The cover path follows n, so people with different counts have different covers; the quality is
// 0.5 unless a test changes it.
Person named(std::string id, std::string name, std::vector<float> c = {1, 0}, std::uint32_t n = 1) {
  return Person{std::move(id), std::move(name), std::move(c), n, "/cover/" + std::to_string(n) + ".jpg", 0.5f};
}

TEST_F(PeopleLibrary, WithoutAFacesTableEverythingIsEmpty) {
  registry({1, {named("p1", "Anna")}});
  EXPECT_EQ(answer("list_people"), "[]");
  EXPECT_EQ(answer("person_clips", {{"id", "p1"}}), "[]");
  // The empty answer does not mean that nothing happened: the list shows only people with face
  // rows, yet the new name is saved, as the next check proves.
  EXPECT_EQ(answer("rename_person", {{"id", "p1"}, {"name", "Bob"}}), "[]");
  EXPECT_EQ(load_people_registry(dirs_).people[0].name, "Bob");
}

TEST_F(PeopleLibrary, PeopleListOrderAndWhoIsShown) {
  std::vector<std::pair<std::string, FaceRow>> rows;
  // Spreads the faces over the files in turn, one second apart. For pA, 10 faces over 3 files put
  // times 0, 3, 6 and 9 in the first file.
  auto add = [&](const std::string& id, int files, int faces) {
    for (int i = 0; i < faces; ++i) rows.push_back({id, row("/v/" + id + "_" + std::to_string(i % files) + ".mp4", i)});
  };
  add("pA", 3, 10);
  add("pB", 3, 12);
  add("pC", 5, 6);
  add("pOne", 1, 1);      // one face, no name: left out
  add("pNamed", 1, 1);    // one face with a name: shown
  add("pStranger", 2, 2);  // not in the registry
  rows.push_back({"", row("/v/empty.mp4", 0)});
  add_rows(rows);
  registry({9, {named("pA", ""), named("pB", ""), named("pC", ""), named("pOne", ""), named("pNamed", "Zoe"),
                named("pGhost", "Ghost")}});
  // More files come first, then more faces: pC has 5 files, and pB's 12 faces beat pA's 10 at 3
  // files each. The named pGhost is absent because it has no rows, and the row without a person
  // counts for nobody.
  EXPECT_EQ(answer("list_people"),
            R"([{"id":"pC","name":"","cover":"/cover/1.jpg","faces":6,"clips":5},)"
            R"({"id":"pB","name":"","cover":"/cover/1.jpg","faces":12,"clips":3},)"
            R"({"id":"pA","name":"","cover":"/cover/1.jpg","faces":10,"clips":3},)"
            R"({"id":"pNamed","name":"Zoe","cover":"/cover/1.jpg","faces":1,"clips":1}])");
  // A person seen in several scenes of one video counts one clip (one file).
  auto clips = answer("person_clips", {{"id", "pA"}});
  // Times within a file are 3 s apart, inside the joining gap, so three files give three clips.
  EXPECT_EQ(json::parse(clips).size(), 3u);
  EXPECT_EQ(answer("person_clips", {{"id", "PA"}}), "[]");  // ids match exactly
  EXPECT_EQ(call("person_clips", json::object()).second.error(),
            "invalid args `id` for command `person_clips`: command person_clips missing required key id");
}

// A person seen until 3 s of a 4 s clip: the clip ends at 4 s, not 5 s (the library knows the
// length); a file the library has no length of keeps its 2 s tail.
TEST_F(PeopleLibrary, PersonClipsEndWhereTheirFileEnds) {
  add_rows({{"pA", row("/v/short.mp4", 1)}, {"pA", row("/v/short.mp4", 3)}, {"pA", row("/v/unknown.mp4", 1)}});
  {
    auto conn = settings::connect_db(dirs_, *state_);
    ASSERT_TRUE(conn);
    // The vector width of 2 must agree in the schema, the row's vector and the batch.
    auto table = (*conn)->create_table("library", index::library_schema(2));
    ASSERT_TRUE(table) << table.error();
    index::LibraryRow r;
    r.path = "/v/short.mp4";
    r.video_id = settings::path_id(r.path);
    r.name = "short.mp4";
    r.kind = "clip";
    r.dur = 4.0;
    r.t = 1;
    r.vector = {0.5f, 0.5f};
    ASSERT_TRUE(table->add(*index::build_library_batch({r}, 2)));
  }
  std::map<std::string, std::pair<double, double>> spans;
  // Keyed by path, so the check does not depend on the order of the clips.
  for (const auto& c : json::parse(answer("person_clips", {{"id", "pA"}})))
    spans[c["path"].get<std::string>()] = {c["start"].get<double>(), c["end"].get<double>()};
  const std::map<std::string, std::pair<double, double>> want = {{"/v/short.mp4", {1, 4}}, {"/v/unknown.mp4", {1, 3}}};
  EXPECT_EQ(spans, want);
}

TEST_F(PeopleLibrary, RenameMergesAlikeNamesAndSearchFindsThePerson) {
  add_rows({{"p1", row("/v/a.mp4", 0)}, {"p1", row("/v/a.mp4", 1)}, {"p2", row("/v/b.mp4", 0)},
            {"p2", row("/v/b.mp4", 30)}, {"p3", row("/v/c.mp4", 0)}, {"p3", row("/v/c.mp4", 1)}});
  Person p2 = named("p2", "", {0, 1}, 1);
  p2.cover_q = 0.9f;
  registry({3, {named("p1", "Anna", {1, 0}, 3), p2, named("p3", "")}});

  // Blanks go; a new name that nobody has is a rename.
  auto list = json::parse(answer("rename_person", {{"id", "p3"}, {"name", "  Carl \t"}}));
  EXPECT_EQ(load_people_registry(dirs_).people[2].name, "Carl");
  // Changing only the case of one's own name is a rename too.
  (void)answer("rename_person", {{"id", "p1"}, {"name", "ANNA"}});
  EXPECT_EQ(load_people_registry(dirs_).people[0].name, "ANNA");

  // p2 named "anna": merged into p1, which keeps its name; p2's rows move to p1.
  list = json::parse(answer("rename_person", {{"id", "p2"}, {"name", "anna"}}));
  // p1 now has n = 3 + 1 = 4 and takes p2's cover, as 0.9 beats 0.5. The number in next stays at 3
  // although a person is gone, so p2's id is not freed for someone new.
  const Registry reg = load_people_registry(dirs_);
  ASSERT_EQ(reg.people.size(), 2u);
  EXPECT_EQ(reg.people[0].id, "p1");
  EXPECT_EQ(reg.people[0].name, "ANNA");
  EXPECT_EQ(reg.people[0].n, 4u);
  EXPECT_EQ(reg.people[0].cover, p2.cover);  // the better cover
  EXPECT_EQ(reg.next, 3u);
  EXPECT_EQ(list, json::parse(answer("list_people")));
  EXPECT_EQ(list[0]["id"], "p1");
  // This counts face rows, two from each person, over the files a.mp4 and b.mp4; it is not the n
  // of the registry.
  EXPECT_EQ(list[0]["faces"], 4);
  EXPECT_EQ(list[0]["clips"], 2);
  auto rows = person_face_rows(dirs_, *state_);
  ASSERT_TRUE(rows);
  EXPECT_FALSE(rows->contains("p2"));

  // Text search finds the person's clips by name.
  auto hits = json::parse(answer("search_text", {{"query", "anna"}}));
  // One clip from a.mp4 (0 and 1 s) and two from b.mp4, whose rows at 0 and 30 s are too far apart
  // to join. The query also matches "ANNA" despite its case.
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& h : hits) EXPECT_TRUE(h["id"].get<std::string>().starts_with("pp_")) << h;

  // An empty name clears it and never merges, though others are unnamed too.
  (void)answer("rename_person", {{"id", "p3"}, {"name", "   "}});
  // Index 1 is p3 now, since the merge removed p2 from the list.
  EXPECT_EQ(load_people_registry(dirs_).people[1].name, "");
}

TEST_F(PeopleLibrary, RenameRefusesBadNamesAndKeepsBothSidesWhenTheSaveFails) {
  add_rows({{"p1", row("/v/a.mp4", 0)}, {"p1", row("/v/a.mp4", 1)}, {"p2", row("/v/b.mp4", 0)},
            {"p2", row("/v/b.mp4", 1)}, {"it's", row("/v/q.mp4", 0)}});
  registry({2, {named("p1", "Anna"), named("p2", "Bo")}});
  // The raw bytes are compared later, so a refused name must not even rewrite the file in another
  // form.
  const std::string before = *util::read_file(*people_registry_path(dirs_));
  struct Case {
    std::string name;
    const char* error;
  };
  const Case cases[] = {
      {std::string(10 * 1024, 'x'), "A person's name may hold at most 200 characters."},
      {"An\x01na", "A person's name may not hold control characters."},
      {"Anna\nSmith", "A person's name may not hold control characters."},
  };
  for (const auto& c : cases) {
    auto [handled, r] = call("rename_person", {{"id", "p2"}, {"name", c.name}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(*util::read_file(*people_registry_path(dirs_)), before);
  // Exactly 200 characters are still allowed. This changes p2's name on disk, so the file has to
  // be read again for the next comparison.
  EXPECT_TRUE(call("rename_person", {{"id", "p2"}, {"name", std::string(200, 'y')}}).second.ok());

  // people.json cannot be replaced (its temporary name is taken by a folder): the merge fails,
  // and the face rows stay with p2.
  const fs::path file = *people_registry_path(dirs_);
  const std::string kept = *util::read_file(file);
  fs::path blocker = file;
  blocker += ".tmp";
  // The inner folder keeps the blocker from being empty, so a plain remove or rename cannot clear
  // it out of the way.
  fs::create_directories(blocker / "x");
  auto [handled, r] = call("rename_person", {{"id", "p2"}, {"name", "ANNA"}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("people.json could not be saved"), std::string::npos);
  auto rows = person_face_rows(dirs_, *state_);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)["p2"].size(), 2u);
  EXPECT_EQ((*rows)["p1"].size(), 2u);
  EXPECT_EQ(*util::read_file(file), kept);
  // The last rename saves too and would fail with the blocker still there.
  fs::remove_all(blocker);

  // An id with a quote only matches itself.
  (void)answer("rename_person", {{"id", "it's"}, {"name", "anna"}});
  rows = person_face_rows(dirs_, *state_);
  // The registry has no entry for this id, yet its row moves to p1: 2 + 1 = 3. p2's count shows
  // that the quote did not widen the match to other rows.
  EXPECT_EQ((*rows)["p1"].size(), 3u);
  EXPECT_EQ((*rows)["p2"].size(), 2u);
}

}  // namespace
}  // namespace tolvane::faces
