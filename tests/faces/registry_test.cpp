/*
 * Checks the people registry as text, in memory and on disk. Parsing and serializing are tested on
 * strings, merging on registry values, and loading and saving on files under a temporary root.
 * Three ways of loading are told apart: the plain one answers an empty registry for a damaged
 * file, the one for updates sets such a file aside and works out the next number, and the shared
 * one has to give what the plain one gives while reusing its result for an unchanged file.
 */
#include "faces/registry.hpp"

#include <gtest/gtest.h>

#include "helpers/temp_dir.hpp"
#include "helpers/log_capture.hpp"
#include "util/files.hpp"

namespace tolvane::faces {
namespace {

namespace fs = std::filesystem;

// The defaults for cover and quality are those the reader fills in when the keys are absent, so an
// expected person can leave them out.
Person person(std::string id, std::string name, std::vector<float> c, std::uint32_t n, std::string cover = "",
              float q = 0) {
  return Person{std::move(id), std::move(name), std::move(c), n, std::move(cover), q};
}

TEST(PeopleRegistry, ReaderAcceptsAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Required are next and people, and for each person id, centroid and n; a null does not count as
  // absent, even for the optional name. Repeated keys are refused only in the objects the reader
  // knows. Whole numbers must be written as such, so 1.0 and 1e2 fail, and they must fit: n is 32
  // bits wide, which makes 4294967296 (2 to the 32nd) the first value too large.
  const Case cases[] = {
      {R"({"next":5,"people":[]})", true},
      {R"( {"people":[],"next":0} )", true},
      {R"({"next":1,"people":[{"id":"p1","centroid":[],"n":1}],"extra":{"a":[1,2]}})", true},
      {R"({"next":1,"people":[{"id":"p1","centroid":[1,0.5],"n":1,"more":null}]})", true},
      // Unknown values are skipped whatever they hold, repeated keys inside them included.
      {R"({"next":1,"people":[],"extra":{"a":1,"a":2}})", true},
      {R"({"next":1,"people":[{"id":"p1","centroid":[],"n":1,"more":[{"k":1,"k":2}]}]})", true},
      {R"({"people":[]})", false},                                          // no next
      {R"({"next":1})", false},                                             // no people
      {R"({"next":1,"people":[{"id":"p1","n":1}]})", false},                // no centroid
      {R"({"next":1,"people":[{"id":"p1","centroid":[]}]})", false},        // no n
      {R"({"next":1,"people":[{"centroid":[],"n":1}]})", false},            // no id
      {R"({"next":null,"people":[]})", false},
      {R"({"next":1,"people":[{"id":"p1","name":null,"centroid":[],"n":1}]})", false},
      {R"({"next":1,"next":2,"people":[]})", false},                        // repeated key
      {R"({"next":1,"people":[{"id":"p1","id":"p2","centroid":[],"n":1}]})", false},
      {R"({"next":1,"people":[{"id":"p1","centroid":[],"n":1},{"id":"p2","centroid":[],"n":1,"n":2}]})", false},
      {R"({"next":1,"people":[]} x)", false},                               // trailing text
      {R"({"next":1.0,"people":[]})", false},
      {R"({"next":1e2,"people":[]})", false},
      {R"({"next":-1,"people":[]})", false},
      {R"({"next":18446744073709551616,"people":[]})", false},              // beyond 64 bits
      {R"({"next":1,"people":[{"id":"p1","centroid":[],"n":4294967296}]})", false},
      {R"({"next":1,"people":[{"id":"p1","centroid":[1e400],"n":1}]})", false},
      {R"({"next":1,"people":[{"id":"p1","centroid":["1"],"n":1}]})", false},
      {R"([])", false},
      {R"({"next":1,"people":[)", false},                                   // truncated
  };
  for (const auto& c : cases) EXPECT_EQ(parse_people_registry(c.text).ok(), c.ok) << c.text;
}

TEST(PeopleRegistry, DefaultsAndCompactRoundTrip) {
  auto r = parse_people_registry(R"({"next":3,"people":[{"id":"p3","centroid":[0.25,-1],"n":2}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->people[0], person("p3", "", {0.25f, -1.0f}, 2));

  // The floats are chosen for their text: each is written with just enough digits to read back as
  // the same float, so 0.1f becomes 0.1 and not a long double expansion. The quotes and the line
  // break in the name test the escaping.
  Registry reg{7, {person("p2", "Anna \"A\"\n", {0.1f, 1e-7f, -0.3333333f}, 3, "/c/x.jpg", 0.45f),
                   person("p7", "", {}, 1)}};
  const std::string text = serialize_people_registry(reg);
  EXPECT_EQ(text,
            R"({"next":7,"people":[{"id":"p2","name":"Anna \"A\"\n","centroid":[0.1,1e-07,-0.3333333],"n":3,)"
            R"("cover":"/c/x.jpg","cover_q":0.45},{"id":"p7","name":"","centroid":[],"n":1,"cover":"","cover_q":0}]})");
  auto back = parse_people_registry(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, reg);
  // Non-finite floats are written so that the file still loads.
  Registry bad{1, {person("p1", "", {std::numeric_limits<float>::quiet_NaN()}, 1, "", INFINITY)}};
  // Only success is checked, because NaN is unequal to itself and comparing the registries would
  // fail in any case.
  EXPECT_TRUE(parse_people_registry(serialize_people_registry(bad)).ok());
}

TEST(PeopleRegistry, Merge) {
  Registry reg{4, {person("p1", "Anna", {1, 0}, 3, "/a.jpg", 0.5f), person("p2", "x", {0, 1}, 1, "/b.jpg", 0.5f),
                   person("p3", "", {0, 0}, 1)}};
  Registry m = reg;
  // The second argument is merged into the third and disappears; the target keeps its id, name and
  // place in the list.
  merge_person(m, "p2", "p1");
  ASSERT_EQ(m.people.size(), 2u);
  // Centroids are averaged by face count and then scaled to length 1: (3 * {1, 0} + 1 * {0, 1}) /
  // 4 = {0.75, 0.25}, with length about 0.79, gives about {0.95, 0.32}.
  const float a = 0.75f, b = 0.25f, norm = std::sqrt(a * a + b * b);
  EXPECT_EQ(m.people[0], person("p1", "Anna", {a / norm, b / norm}, 4, "/a.jpg", 0.5f));  // equal quality: kept
  EXPECT_EQ(m.next, 4u);

  m = reg;
  // The source's cover wins only with a strictly higher quality: 0.6 against 0.5 here, while the
  // tie above kept the target's.
  m.people[1].cover_q = 0.6f;
  merge_person(m, "p2", "p1");
  EXPECT_EQ(m.people[0].cover, "/b.jpg");

  m = reg;
  merge_person(m, "p9", "p1");  // no source: nothing changes
  EXPECT_EQ(m, reg);
  m = reg;
  merge_person(m, "p2", "p9");  // no target: the source is gone all the same
  EXPECT_EQ(m.people.size(), 2u);
  EXPECT_EQ(m.people[1].id, "p3");

  // The mean of two zero vectors has length 0; dividing by it would give NaN, which never equals
  // the expected zeros.
  m = Registry{2, {person("p1", "", {0, 0}, 1), person("p2", "", {0, 0}, 1)}};
  merge_person(m, "p2", "p1");
  EXPECT_EQ(m.people[0].centroid, (std::vector<float>{0, 0}));  // an all-zero centroid stays zero
}

TEST(PeopleRegistry, DamagedFileIsSetAsideAndIdsAreNotReused) {
  test::TempDir tmp;
  const auto dirs = platform::AppDirs::rooted(tmp.path());
  const fs::path file = *people_registry_path(dirs);
  // Cut off in the middle of a key, as by an interrupted write, with a next number and a name
  // still legible.
  const std::string damaged = R"({"next":12,"people":[{"id":"p12","name":"Anna","centr)";
  ASSERT_TRUE(util::write_file(file, damaged));

  // Plain readers see nothing and leave the file alone.
  EXPECT_EQ(load_people_registry(dirs), Registry{});
  EXPECT_TRUE(fs::exists(file));

  test::LogCapture log("tolvane_lib::settings");
  // The callback supplies the highest person number in use elsewhere. It stands in for the number
  // that can't be read from the damaged file, so that a new person does not inherit the face rows
  // of an old one.
  auto reg = load_people_registry_for_update(dirs, [] { return std::uint64_t{12}; });
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_EQ(reg->next, 12u);  // the faces table still names p12: the next person is p13
  EXPECT_FALSE(fs::exists(file));
  bool kept = false;
  // The name's ending is not fixed here, so the copy is looked for by its prefix; its bytes must
  // be the damaged ones, unchanged.
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().starts_with("people.json.damaged-")) {
      kept = true;
      EXPECT_EQ(*util::read_file(e.path()), damaged);
    }
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(log.count_containing("warning"), 1);

  // A readable file is trusted, but `next` never stays below an id in its list.
  ASSERT_TRUE(util::write_file(file, R"({"next":2,"people":[{"id":"p9","centroid":[],"n":1}]})"));
  auto again = load_people_registry_for_update(dirs, [] { return std::uint64_t{50}; });
  ASSERT_TRUE(again);
  // The callback's 50 is not used for a readable file. The stored 2 is raised to 9 because p9 is
  // in the list.
  EXPECT_EQ(again->next, 9u);
}

TEST(PeopleRegistry, SharedReadsFollowEveryChangeOfTheFile) {
  // Each text in turn, in two libraries side by side: the shared read answers what the plain read
  // does, also for a rename that keeps the file's size and for a text seen before.
  test::TempDir a, b;
  const auto dirs_a = platform::AppDirs::rooted(a.path()), dirs_b = platform::AppDirs::rooted(b.path());
  // Anna and Anne give texts of equal length, so a cache that compared only file sizes would keep
  // serving the old name.
  const std::string anna = R"({"next":1,"people":[{"id":"p1","name":"Anna","centroid":[0.5,1],"n":2}]})";
  const std::string anne = R"({"next":1,"people":[{"id":"p1","name":"Anne","centroid":[0.5,1],"n":2}]})";
  const std::string damaged = R"({"next":1,"people":[{"id":"p1","name":"Anna","centroid":[0.5,)";
  EXPECT_EQ(*load_people_registry_shared(dirs_a), Registry{});  // no file yet
  // The damaged text in the middle must yield an empty registry rather than the last good one, and
  // the two repeats must not be mistaken for the earlier reads.
  for (const std::string* text : {&anna, &anne, &damaged, &anna, &anne}) {
    ASSERT_TRUE(util::write_file(*people_registry_path(dirs_a), *text));
    // Library b changes in the same round with different people, so a result kept for one library
    // and handed to the other would show up.
    ASSERT_TRUE(save_people_registry(dirs_b, Registry{3, {person("p3", *text == anne ? "Bo" : "Al", {1}, 1)}}));
    EXPECT_EQ(*load_people_registry_shared(dirs_a), load_people_registry(dirs_a)) << *text;
    EXPECT_EQ(*load_people_registry_shared(dirs_b), load_people_registry(dirs_b)) << *text;
  }
  EXPECT_EQ(load_people_registry_shared(dirs_a)->people.at(0).name, "Anne");
  // An unchanged file is not parsed again.
  EXPECT_EQ(load_people_registry_shared(dirs_a), load_people_registry_shared(dirs_a));
  fs::remove(*people_registry_path(dirs_a));
  EXPECT_EQ(*load_people_registry_shared(dirs_a), Registry{});
}

TEST(PeopleRegistry, SaveFailureIsReported) {
  test::TempDir tmp;
  const auto dirs = platform::AppDirs::rooted(tmp.path());
  // A folder at the file's own path cannot be replaced by a file, which forces the save to fail.
  fs::create_directories(*people_registry_path(dirs));  // a folder where the file belongs
  auto st = save_people_registry(dirs, Registry{1, {}});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("people.json could not be saved"), std::string::npos);
  // Nothing in this test has created the folder "other": a caller need not make the folders before
  // saving.
  EXPECT_TRUE(save_people_registry(platform::AppDirs::rooted(tmp.path() / "other"), Registry{1, {}}));
}

TEST(PeopleRegistry, PersonNumbers) {
  EXPECT_EQ(person_number("p12"), 12u);
  // Zero means that the id has no number. The whole text must be a lowercase p followed by digits,
  // so signs, blanks and trailing letters, which a lenient number parser might take, are refused.
  for (const char* bad : {"", "p", "P1", "p1x", "q1", "p-1", "p 1"}) EXPECT_EQ(person_number(bad), 0u) << bad;
}

}  // namespace
}  // namespace tolvane::faces
