/*
 * Checks the pure parts of search: turning a folder into a path prefix, grouping frame hits into
 * clips, and writing clips as JSON. Grouping sorts a file's frames by time, splits them at gaps,
 * keeps the best clips of each file and then ranks all clips together.
 */
#include "search/search.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tolvane::search {
namespace {

FrameHit hit(const char* vid, double t, float score, std::optional<double> dur = std::nullopt) {
  FrameHit h;
  h.video_id = vid;
  h.t = t;
  h.score = score;
  h.dur = dur;
  h.path = std::string("/v/") + vid + ".mp4";
  h.name = vid;
  h.kind = "clip";
  // The thumbnail name holds the time in tenths of a second, so a test can tell which frame a clip
  // took it from: t = 1 gives "_10.jpg".
  h.thumb = std::string("/f/") + vid + "_" + std::to_string(static_cast<int>(t * 10)) + ".jpg";
  return h;
}

TEST(FolderPrefix, Table) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\u3000", std::nullopt},
      {"C:\\Media", "C:\\Media\\"},
      {"C:\\Media\\", "C:\\Media\\"},
      {"/home/u/clips", "/home/u/clips/"},
      {"  /home/u/clips/ ", "/home/u/clips/"},
      {"C:/media\\trip", "C:/media\\trip\\"},
      {"D:\\Bob's Trip", "D:\\Bob's Trip\\"},
  };
  // Blank input, including the ideographic space, means no folder. The prefix ends in one
  // separator, a backslash if the path already uses one, so that a sibling with a longer name does
  // not match.
  for (const auto& c : cases) EXPECT_EQ(index::folder_prefix(c.in), c.out) << c.in.value_or("<none>");
}

TEST(GroupFrameHits, ClipsSplitOnGapsAndEndTwoSecondsAfterTheLastFrameCappedByDuration) {
  // 9 − 3 = 6 is no gap; 16 − 9 = 7 is.
  auto shots = group_frame_hits({hit("a", 9, 0.5f), hit("a", 0, 0.9f), hit("a", 16, 0.3f), hit("a", 3, 0.7f)}, 40);
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[0].id, "a_0");
  EXPECT_EQ(shots[0].start, 0);
  // The last frame of the clip is at 9, plus two seconds. Score and thumbnail come from its best
  // frame, the one at 0.
  EXPECT_EQ(shots[0].end, 11);
  EXPECT_EQ(shots[0].score, 0.9f);
  EXPECT_EQ(shots[0].thumb, "/f/a_0.jpg");
  EXPECT_EQ(shots[1].start, 16);
  EXPECT_EQ(shots[1].end, 18);

  auto capped = group_frame_hits({hit("b", 9, 0.5f, 10.0)}, 40);
  EXPECT_EQ(capped[0].end, 10);
  // A duration of zero counts as unknown; taken literally it would end the clip before it starts.
  auto zero = group_frame_hits({hit("b", 9, 0.5f, 0.0)}, 40);
  EXPECT_EQ(zero[0].end, 11);
  // The duration is that of the first frame in time order that has one.
  auto first_dur = group_frame_hits({hit("c", 5, 0.5f, 5.5), hit("c", 1, 0.6f), hit("c", 3, 0.1f, 100.0)}, 40);
  // In time order the frame at 3 is the first with a duration, 100, so the end is 5 + 2 = 7 and
  // not 5.5.
  EXPECT_EQ(first_dur[0].end, 7);
}

TEST(GroupFrameHits, ThreeBestClipsPerFileThenGlobalOrderAndCut) {
  std::vector<FrameHit> hits;
  const float scores[] = {0.1f, 0.5f, 0.3f, 0.9f, 0.2f};
  // Ten seconds apart, each frame is a clip of its own. The best three of file a start at 30, 10
  // and 20, and b's 0.4 ranks between the last two.
  for (int i = 0; i < 5; ++i) hits.push_back(hit("a", i * 10.0, scores[i]));
  hits.push_back(hit("b", 0, 0.4f));
  auto shots = group_frame_hits(hits, 40);
  ASSERT_EQ(shots.size(), 4u);
  EXPECT_EQ(shots[0].start, 30);
  EXPECT_EQ(shots[1].start, 10);
  EXPECT_EQ(shots[2].path, "/v/b.mp4");
  EXPECT_EQ(shots[3].start, 20);
  EXPECT_EQ(group_frame_hits(hits, 2).size(), 2u);
  EXPECT_TRUE(group_frame_hits(hits, 0).empty());
  EXPECT_TRUE(group_frame_hits({}, 40).empty());
}

TEST(GroupFrameHits, EqualBestScoresKeepTheEarlierFrameAndNaNSortsLast) {
  auto shots = group_frame_hits({hit("a", 2, 0.5f), hit("a", 1, 0.5f), hit("n", 0, std::nanf("")), hit("z", 0, -0.2f)}, 40);
  ASSERT_EQ(shots.size(), 3u);
  // The frame at 1 comes second in the input, so time and not input order decides the tie.
  EXPECT_EQ(shots[0].thumb, "/f/a_10.jpg");
  EXPECT_EQ(shots[1].path, "/v/z.mp4");
  EXPECT_TRUE(std::isnan(shots[2].score));
}

TEST(Shot, JsonAndIds) {
  // The id holds whole hundredths, cut off and not rounded: 12.999 becomes 1299. NaN becomes 0 and
  // huge times stop at the largest 64-bit integer.
  EXPECT_EQ(index::clip_id("v", 12.999), "v_1299");
  EXPECT_EQ(index::clip_id("v", 0.004), "v_0");
  EXPECT_EQ(index::clip_id("v", std::nan("")), "v_0");
  EXPECT_EQ(index::clip_id("v", 1e30), "v_9223372036854775807");
  index::Shot s{"id_1", "/p.mp4", "p", "/t.jpg", 1.0, 3.5, 0.8f, "clip", std::nullopt, "a caption", std::nullopt};
  // Optional fields without a value are left out, not written as null.
  EXPECT_EQ(index::serialize_shot_list({s}),
            R"([{"id":"id_1","path":"/p.mp4","source":"p","thumb":"/t.jpg","start":1.0,"end":3.5,)"
            R"("score":0.8,"kind":"clip","caption":"a caption"}])");
  // Every score is the shortest decimal of its 32-bit value; a whole one keeps its point.
  for (const auto& [score, text] : {std::pair{0.1f, "\"score\":0.1,"}, {1.0f, "\"score\":1.0,"},
                                    {0.70710677f, "\"score\":0.70710677,"}}) {
    s.score = score;
    EXPECT_NE(index::serialize_shot_list({s}).find(text), std::string::npos) << index::serialize_shot_list({s});
  }
  // JSON has no NaN, so the score becomes null and the list stays parseable.
  s.score = std::nanf("");
  EXPECT_NE(index::serialize_shot_list({s}).find("\"score\":null"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::search
