/*
 * Checks how face vectors are grouped into people and how face crops are cut and named.
 * assign_person compares one face with the centroids in a Registry, then joins the best match or
 * founds a new person, changing the registry in place. Each result therefore depends on the faces
 * before it, and assign_people has to give a batch the same ids and the same registry as one call
 * per face. Most cases use two-dimensional unit vectors, whose dot product can be worked out by
 * hand.
 */
#include "faces/assign.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "faces/embed.hpp"

namespace tolvane::faces {
namespace {

// Two such vectors have the cosine of the angle between them as similarity: 30 degrees apart gives
// 0.866, 90 degrees gives 0.
std::vector<float> unit2(float angle_deg) {
  const float a = angle_deg * 3.14159265f / 180.0f;
  return {std::cos(a), std::sin(a)};
}

PendingFace face(std::vector<float> v, std::string crop = "c", float q = 0.5f) {
  return PendingFace{std::move(v), std::move(crop), q, 0.9};
}

TEST(PersonAssignment, JoinsAtPointFourAndFoundsBelow) {
  Registry reg;
  EXPECT_EQ(assign_person(reg, face({1, 0}, "/first.jpg", 0.3f)), "p1");
  // `next` holds the last number given out, so a new person gets next + 1.
  EXPECT_EQ(reg.next, 1u);
  EXPECT_EQ(reg.people[0], (Person{"p1", "", {1, 0}, 1, "/first.jpg", 0.3f}));

  struct Case {
    float similarity;
    const char* id;
  };
  for (const Case c : {Case{0.4f, "p1"}, Case{0.3999f, "p2"}}) {
    Registry r{1, {Person{"p1", "", {1, 0}, 1, "", 0}}};
    // (s, √(1 − s²)) has length 1 and a dot product of s with (1, 0), which puts the face right at
    // the limit: 0.4 still joins, 0.3999 founds p2.
    EXPECT_EQ(assign_person(r, face({c.similarity, std::sqrt(1 - c.similarity * c.similarity)})), std::string(c.id))
        << c.similarity;
  }
}

TEST(PersonAssignment, TiesGoToTheLaterPersonAndCoversToBetterFaces) {
  Registry reg{5, {Person{"p4", "", {1, 0}, 1, "/a.jpg", 0.5f}, Person{"p5", "", {1, 0}, 3, "/b.jpg", 0.5f}}};
  EXPECT_EQ(assign_person(reg, face({1, 0}, "/c.jpg", 0.5f)), "p5");
  EXPECT_EQ(reg.people[1].n, 4u);
  EXPECT_EQ(reg.people[1].cover, "/b.jpg");  // equal quality keeps the cover
  EXPECT_EQ(assign_person(reg, face({1, 0}, "/d.jpg", 0.6f)), "p5");
  EXPECT_EQ(reg.people[1].cover, "/d.jpg");
  EXPECT_FLOAT_EQ(reg.people[1].cover_q, 0.6f);

  // The running mean is renormalised: (0.5·(1,0)·… ) — one join of (0,1) into n = 1 gives (½, ½)/|…|.
  Registry one{1, {Person{"p1", "", {1, 0}, 1, "", 0}}};
  (void)assign_person(one, face(unit2(60)));
  // At 60 degrees the similarity is 0.5, so the face joins. The mean (0.75, 0.433) has length
  // 0.866, and dividing by it gives (0.866, 0.5), the direction at 30 degrees.
  const float x = (1 + 0.5f) / 2, y = (0 + std::sqrt(3.0f) / 2) / 2, n = std::sqrt(x * x + y * y);
  EXPECT_FLOAT_EQ(one.people[0].centroid[0], x / n);
  EXPECT_FLOAT_EQ(one.people[0].centroid[1], y / n);
}

TEST(PersonAssignment, TwoAlikeNewFacesOfOneBatchFormOnePerson) {
  Registry reg;
  // The second face must see the person founded by the first. Their centroid then lies at 15
  // degrees, so the face at 90 degrees scores cos 75° = 0.26 and founds p2; against the 30 degree
  // face alone it would score 0.5 and join.
  const auto ids = assign_people(reg, {face(unit2(0)), face(unit2(30)), face(unit2(90))});
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p1", "p2"}));
}

TEST(PersonAssignment, FaceQuality) {
  // The values fit score × min(size / 200, 1): 100 halves the score, and sizes above 200 add
  // nothing.
  EXPECT_FLOAT_EQ(face_quality(100, 0.9f), 0.45f);
  EXPECT_FLOAT_EQ(face_quality(300, 0.9f), 0.9f);
  EXPECT_FLOAT_EQ(face_quality(200, 1.0f), 1.0f);
}

// The matrix-product assignment gives exactly what face-by-face assignment gives.
TEST(PersonAssignment, MatrixProductAgreesWithTheLinearScan) {
  std::mt19937 rng(42);
  std::normal_distribution<float> g;
  // Gives a unit vector near `base`, or one in a random direction when `base` is empty.
  auto unit = [&](const std::vector<float>& base, float noise) {
    std::vector<float> v(kFaceDim);
    float s = 0;
    for (std::size_t i = 0; i < kFaceDim; ++i) {
      v[i] = (base.empty() ? 0.0f : base[i]) + noise * g(rng);
      s += v[i] * v[i];
    }
    for (float& x : v) x /= std::sqrt(s);
    return v;
  };
  Registry start;
  std::vector<std::vector<float>> centres;
  for (int p = 0; p < 60; ++p) {
    centres.push_back(unit({}, 1.0f));
    start.people.push_back(Person{"p" + std::to_string(p + 1), "", centres.back(), 1 + static_cast<std::uint32_t>(p % 3), "", 0.2f});
  }
  // People p1 to p60 exist already, so the next one founded must be p61.
  start.next = 60;
  start.people[7].centroid.resize(64);  // an odd width is compared one by one
  std::vector<PendingFace> faces;
  for (int i = 0; i < 9000; ++i) {  // more than two chunks of the product
    const int p = static_cast<int>(rng() % 70);  // some faces of nobody known yet
    faces.push_back(face(p < 60 ? unit(centres[p], 0.09f) : unit({}, 1.0f), "c" + std::to_string(i),
                         static_cast<float>(rng() % 100) / 100.0f));
  }
  faces[5].vector.resize(100);  // and an odd face
  Registry a = start, b = start;
  std::vector<std::string> expected;
  for (const auto& f : faces) expected.push_back(assign_person(a, f));
  EXPECT_EQ(assign_people(b, faces), expected);
  // Equal ids could hide centroids, counts or covers that have drifted apart, so the registries
  // are compared too.
  EXPECT_EQ(a, b);
}

TEST(FaceCrop, SquareInsideTheImage) {
  struct Case {
    float x, y, w, h;
    CropRect want;
  };
  // Row three: the longer side 60 × 1.6 = 96, and the centre (625, 130) would put the left edge at
  // 577, so it moves back to 640 − 96 = 544.
  const Case cases[] = {
      {100, 100, 50, 50, {85, 85, 80, 80}},      // centred, 1.6 × the side
      {0, 0, 400, 300, {20, 0, 360, 360}},       // larger than the shorter side: that side
      {600, 100, 50, 60, {544, 82, 96, 96}},     // at the right edge: moved left, still square
      {-20, 340, 50, 50, {0, 280, 80, 80}},      // past the left and bottom edges
  };
  for (const auto& c : cases) {
    FaceDetection d;
    d.x = c.x, d.y = c.y, d.w = c.w, d.h = c.h;
    const CropRect r = crop_rect(640, 360, d);
    EXPECT_EQ(r.left, c.want.left) << c.x;
    EXPECT_EQ(r.top, c.want.top) << c.x;
    EXPECT_EQ(r.width, c.want.width) << c.x;
    EXPECT_EQ(r.height, c.want.height) << c.x;
  }
}

TEST(FaceCrop, NamesAndMilliseconds) {
  // Milliseconds are cut off, not rounded. NaN gives 0, and values too large for the integer stop
  // at its maximum.
  EXPECT_EQ(frame_millis(12.3456), 12345);
  EXPECT_EQ(frame_millis(std::nan("")), 0);
  EXPECT_EQ(frame_millis(-1.5), -1500);
  EXPECT_EQ(frame_millis(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(crop_file_name("00ab", 1500, 2, 1700000000.25), "00ab_1500_2_1700000000250.jpg");
  // The last part of the name is the time in milliseconds, so the same face cropped at another
  // time gets another file name.
  EXPECT_NE(crop_file_name("00ab", 1500, 2, 1700000000.25), crop_file_name("00ab", 1500, 2, 1700000009.0));
}

}  // namespace
}  // namespace tolvane::faces
