// Assignment of face vectors to the persons of the registry: each face joins the person whose
// centroid it is most like (cosine of unit vectors, at least 0.4; on equal similarity the
// later person) or founds a new one, and the person's centroid, count and cover follow.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "faces/registry.hpp"

namespace tolvane::faces {

inline constexpr float kJoinSimilarity = 0.4f;

// A face waiting for its person.
struct PendingFace {
  std::vector<float> vector;  // unit length
  std::string crop;
  float quality = 0;
  double score = 0;
};

// min(w, 200) × score / 200.
float face_quality(float width, float score);

// One face against every person in turn (the reference: a linear scan). Returns the person id.
std::string assign_person(Registry& registry, const PendingFace& face);

// The faces in order, with the same outcome as calling assign_person for each in turn, but the
// similarities to the registry's persons come from one matrix product; only persons whose
// centroid moved since (or that are new) are compared again, and only when they could still be
// the best. Returns one person id per face.
std::vector<std::string> assign_people(Registry& registry, const std::vector<PendingFace>& faces);

// out[i × m + p] = the dot product of row i of `a` (n rows) and row p of `b` (m rows), both of
// width `dim`, row-major. Vectorised and run in parallel; sums may differ from a sequential
// float sum in the last bits.
void similarity_matrix(const float* a, std::size_t n, const float* b, std::size_t m, std::size_t dim, float* out);

}  // namespace tolvane::faces
