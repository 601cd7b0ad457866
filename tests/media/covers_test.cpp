/*
 * Checks which frame becomes the cover of a file: the one whose vector is most like all the
 * vectors of that file, the first of them on a tie. Record batches with two-dimensional vectors
 * are built by hand, passed to the picker and compared after sorting, also in their JSON form.
 * Without a library table the answer is an empty list, not an error.
 */
#include "media/covers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "helpers/temp_dir.hpp"

namespace tolvane::media::covers {
namespace {

namespace vecdb = platform::vecdb;

struct F {
  std::string path, thumb;
  std::vector<float> v;
};

// The three arrays are filled in step and handed over in the order of the schema; each vector must
// have two values.
vecdb::RecordBatch batch(const std::vector<F>& frames) {
  vecdb::Utf8Array paths, thumbs;
  vecdb::FixedSizeListArray vectors(2);
  for (const auto& f : frames) {
    paths.push(f.path);
    thumbs.push(f.thumb);
    vectors.push(f.v);
  }
  return vecdb::RecordBatch::make(
             vecdb::Schema({vecdb::Field::utf8("path"), vecdb::Field::utf8("thumb"), vecdb::Field::vector("vector", 2)}),
             {paths, thumbs, vectors})
      .value();
}

TEST(Covers, TheFrameMostLikeTheWholeFileWinsTheEarliestOnTies) {
  // The frames of /mixed.mp4 lie in two batches and must be judged together. Their vectors add up
  // to (1.99, 1.14); the products with that sum are 1.14 for m0, 1.99 for m1 and about 2.13 for
  // m2, so m2 wins.
  std::vector<vecdb::RecordBatch> batches{
      batch({{"/photo.jpg", "p0", {1, 0}},
             {"/same.mp4", "s0", {0.6f, 0.8f}},
             {"/mixed.mp4", "m0", {0, 1}},
             {"/same.mp4", "s1", {0.6f, 0.8f}}}),
      batch({{"/mixed.mp4", "m1", {1, 0}}, {"/mixed.mp4", "m2", {0.99f, 0.14f}}, {"/same.mp4", "s2", {0.6f, 0.8f}}})};
  // A batch whose vectors are not a fixed-size list counts nowhere.
  vecdb::Utf8Array p, t;
  vecdb::Float64Array v;
  p.push("/other.mp4"), t.push("o"), v.push(1);
  p.push("/other.mp4"), t.push("o2"), v.push(1);
  batches.push_back(vecdb::RecordBatch::make(vecdb::Schema({vecdb::Field::utf8("path"), vecdb::Field::utf8("thumb"),
                                                            vecdb::Field::float64("vector")}),
                                             {p, t, v})
                        .value());

  auto covers = pick_covers(batches);
  std::sort(covers.begin(), covers.end(), [](const Cover& a, const Cover& b) { return a.path < b.path; });
  // /photo.jpg has a single frame and gets no entry.
  ASSERT_EQ(covers.size(), 2u);
  EXPECT_EQ(covers[0].path, "/mixed.mp4");
  EXPECT_EQ(covers[0].thumb, "m2");  // near m1 and closer to the odd one out than m1
  EXPECT_EQ(covers[1].path, "/same.mp4");
  EXPECT_EQ(covers[1].thumb, "s0");
  EXPECT_EQ(covers_json({covers[1]}), R"([{"path":"/same.mp4","thumb":"s0"}])");
}

TEST(Covers, NoLibraryTableIsAnEmptyList) {
  test::TempDir tmp;
  settings::AppState state;
  auto covers = best_covers(platform::AppDirs::rooted(tmp.path()), state);
  ASSERT_TRUE(covers.ok()) << covers.error();
  EXPECT_EQ(covers_json(*covers), "[]");
}

}  // namespace
}  // namespace tolvane::media::covers
