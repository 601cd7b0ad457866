/*
 * Sorts face vectors into people: a face joins the person whose centroid has the highest dot
 * product with it, provided that reaches kJoinSimilarity, and otherwise founds a new person.
 * assign_person settles one face with exact dot products. assign_people takes a batch under the
 * same rule, but uses similarity_matrix once to bound the similarities, so that exact products are
 * needed only for persons the bounds cannot rule out. Both change the registry in place, and faces
 * are taken in order because a join moves the centroid that later faces are compared with.
 */
#include "index/faces/assign.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "index/db.hpp"
#include "index/faces/table.hpp"

namespace tolvane::index::faces {
namespace {

// Slack between the matrix product's sums and the sequential sums of dot_f32, far above the
// rounding differences of 128 products of unit vectors.
constexpr float kSumSlack = 1e-4f;
// The product is cut into tiles of at most 32 faces by 256 persons, so one group of person rows is
// reused for a whole group of faces.
constexpr std::size_t kPersonBlock = 256;
constexpr std::size_t kFaceBlock = 32;

// Writes n x m dot products into a larger matrix whose rows are ldo values apart. It takes any
// dim, and block_avx2 also hands it the rows and columns left over from its 2 x 4 steps.
void block_portable(const float* a, std::size_t n, const float* b, std::size_t m, std::size_t dim, float* out,
                    std::size_t ldo) {
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t p = 0; p < m; ++p) {
      float s = 0.0f;
      for (std::size_t k = 0; k < dim; ++k) s += a[i * dim + k] * b[p * dim + k];
      out[i * ldo + p] = s;
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) inline float hsum(__m256 v) {
  // Lanes 1 to 8 fold to 6, 8, 10, 12, then to 14 and 22, then to 36.
  __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
  lo = _mm_add_ps(lo, hi);
  lo = _mm_hadd_ps(lo, lo);
  lo = _mm_hadd_ps(lo, lo);
  return _mm_cvtss_f32(lo);
}

// Two rows of `a` against four rows of `b` at a time; `dim` a multiple of 8.
__attribute__((target("avx2,fma"))) void block_avx2(const float* a, std::size_t n, const float* b, std::size_t m,
                                                     std::size_t dim, float* out, std::size_t ldo) {
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const float* a0 = a + i * dim;
    const float* a1 = a0 + dim;
    std::size_t p = 0;
    for (; p + 4 <= m; p += 4) {
      const float* b0 = b + p * dim;
      __m256 s00 = _mm256_setzero_ps(), s01 = s00, s02 = s00, s03 = s00, s10 = s00, s11 = s00, s12 = s00, s13 = s00;
      // Eight floats are loaded at each step, so a dim that is not a multiple of 8 would read past
      // the row; use_avx2 rules that out.
      for (std::size_t k = 0; k < dim; k += 8) {
        const __m256 x0 = _mm256_loadu_ps(a0 + k), x1 = _mm256_loadu_ps(a1 + k);
        __m256 y = _mm256_loadu_ps(b0 + k);
        s00 = _mm256_fmadd_ps(x0, y, s00);
        s10 = _mm256_fmadd_ps(x1, y, s10);
        y = _mm256_loadu_ps(b0 + dim + k);
        s01 = _mm256_fmadd_ps(x0, y, s01);
        s11 = _mm256_fmadd_ps(x1, y, s11);
        y = _mm256_loadu_ps(b0 + 2 * dim + k);
        s02 = _mm256_fmadd_ps(x0, y, s02);
        s12 = _mm256_fmadd_ps(x1, y, s12);
        y = _mm256_loadu_ps(b0 + 3 * dim + k);
        s03 = _mm256_fmadd_ps(x0, y, s03);
        s13 = _mm256_fmadd_ps(x1, y, s13);
      }
      float* o0 = out + i * ldo + p;
      float* o1 = o0 + ldo;
      o0[0] = hsum(s00), o0[1] = hsum(s01), o0[2] = hsum(s02), o0[3] = hsum(s03);
      o1[0] = hsum(s10), o1[1] = hsum(s11), o1[2] = hsum(s12), o1[3] = hsum(s13);
    }
    // With m = 10 the loop above stops at p = 8, and the last two persons are done here for both
    // faces.
    if (p < m) {
      block_portable(a0, 2, b + p * dim, m - p, dim, out + i * ldo + p, ldo);
    }
  }
  // An odd n leaves one face row.
  if (i < n) block_portable(a + i * dim, n - i, b, m, dim, out + i * ldo, ldo);
}
#endif

bool use_avx2(std::size_t dim) {
#if defined(__x86_64__)
  // The processor is asked once and the answer kept; the width is checked on each call.
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return yes && dim % 8 == 0;
#else
  (void)dim;
  return false;
#endif
}

void normalize(std::vector<float>& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  // The floor keeps a zero vector at zero instead of dividing 0 by 0.
  const float norm = std::max(std::sqrt(sum), 1e-9f);
  for (float& x : v) x /= norm;
}

// Folds the face into person p (centroid running mean, count, cover).
void join(Person& p, const PendingFace& face) {
  // The old count is the weight of the old centroid, so p.n may grow only after the mean is taken:
  // with n = 3, a value of 0.5 and a face value of 0.9 give (1.5 + 0.9) / 4 = 0.6, before
  // normalising.
  const float m = static_cast<float>(p.n);
  const std::size_t len = std::min(p.centroid.size(), face.vector.size());
  for (std::size_t i = 0; i < len; ++i) p.centroid[i] = (p.centroid[i] * m + face.vector[i]) / (m + 1.0f);
  normalize(p.centroid);
  p.n += 1;
  // On equal quality the earlier cover stays.
  if (face.quality > p.cover_q) {
    p.cover = face.crop;
    p.cover_q = face.quality;
  }
}

std::string found_person(Registry& reg, const PendingFace& face) {
  // The id comes from a counter and not from the list's size, so a shorter list does not bring an
  // old id back.
  reg.next += 1;
  Person p;
  p.id = "p" + std::to_string(reg.next);
  p.centroid = face.vector;
  p.n = 1;
  p.cover = face.crop;
  p.cover_q = face.quality;
  reg.people.push_back(std::move(p));
  return reg.people.back().id;
}

}  // namespace

// Width counts up to 200: at score 0.9, a width of 100 gives 0.45, and 200 or 400 gives 0.9.
float face_quality(float width, float score) { return std::min(width, 200.0f) * score / 200.0f; }

std::string assign_person(Registry& reg, const PendingFace& face) {
  // The list's size stands for "no person yet".
  std::size_t best = reg.people.size();
  float best_sim = 0.0f;
  for (std::size_t p = 0; p < reg.people.size(); ++p) {
    const float sim = db::dot_f32(reg.people[p].centroid, face.vector);
    // On a tie the later person wins; assign_people must keep the same rule to give the same
    // answer.
    if (best == reg.people.size() || sim >= best_sim) {
      best = p;
      best_sim = sim;
    }
  }
  if (best < reg.people.size() && best_sim >= kJoinSimilarity) {
    join(reg.people[best], face);
    return reg.people[best].id;
  }
  return found_person(reg, face);
}

void similarity_matrix(const float* a, std::size_t n, const float* b, std::size_t m, std::size_t dim, float* out) {
  if (n == 0 || m == 0) return;
  const bool fast = use_avx2(dim);
  // Rounded up: 70 faces make blocks of 32, 32 and 6. Each block writes its own rows of `out`, so
  // the tasks need no lock.
  const std::size_t face_blocks = (n + kFaceBlock - 1) / kFaceBlock;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, face_blocks), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t fb = r.begin(); fb != r.end(); ++fb) {
      const std::size_t i0 = fb * kFaceBlock, ni = std::min(kFaceBlock, n - i0);
      for (std::size_t p0 = 0; p0 < m; p0 += kPersonBlock) {
        const std::size_t np = std::min(kPersonBlock, m - p0);
#if defined(__x86_64__)
        if (fast) {
          block_avx2(a + i0 * dim, ni, b + p0 * dim, np, dim, out + i0 * m + p0, m);
          continue;
        }
#endif
        block_portable(a + i0 * dim, ni, b + p0 * dim, np, dim, out + i0 * m + p0, m);
      }
    }
  });
}

std::vector<std::string> assign_people(Registry& reg, const std::vector<PendingFace>& faces) {
  const std::size_t dim = kFaceDim;
  // Stays fixed while the list grows: persons below m0 have a column in the product, those from m0
  // on were made in this call.
  const std::size_t m0 = reg.people.size();
  // Persons and faces of the regular width go into the product; the others are always compared
  // one by one.
  std::vector<float> centroids(m0 * dim, 0.0f);
  // How far each centroid has moved from its copy in `centroids`. Infinity marks a person without
  // a usable column, whose upper bound then never rules it out.
  std::vector<float> drift(m0, 0.0f);
  for (std::size_t p = 0; p < m0; ++p) {
    const auto& c = reg.people[p].centroid;
    if (c.size() == dim) std::copy(c.begin(), c.end(), centroids.begin() + static_cast<std::ptrdiff_t>(p * dim));
    else drift[p] = std::numeric_limits<float>::infinity();
  }
  std::vector<std::size_t> regular;
  for (std::size_t i = 0; i < faces.size(); ++i)
    if (faces[i].vector.size() == dim) regular.push_back(i);
  std::vector<float> rows(regular.size() * dim);
  for (std::size_t r = 0; r < regular.size(); ++r)
    std::copy(faces[regular[r]].vector.begin(), faces[regular[r]].vector.end(),
              rows.begin() + static_cast<std::ptrdiff_t>(r * dim));
  std::vector<float> sims(regular.size() * m0);
  similarity_matrix(rows.data(), regular.size(), centroids.data(), m0, dim, sims.data());
  // -1 marks a face that has no row in the product.
  std::vector<std::ptrdiff_t> row_of(faces.size(), -1);
  for (std::size_t r = 0; r < regular.size(); ++r) row_of[regular[r]] = static_cast<std::ptrdiff_t>(r);

  std::vector<std::string> ids;
  ids.reserve(faces.size());
  std::vector<float> later;  // exact similarities to the persons made in this call
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const PendingFace& face = faces[i];
    if (row_of[i] < 0 || m0 == 0) {
      ids.push_back(assign_person(reg, face));
      continue;
    }
    const float* s = &sims[static_cast<std::size_t>(row_of[i]) * m0];
    // The face's length turns drift into a limit on the change of the dot product
    // (Cauchy-Schwarz): at length 1, a drift of 0.02 moves it by at most 0.02.
    float nv = 0.0f;
    for (float x : face.vector) nv += x * x;
    nv = std::sqrt(nv);
    // A lower bound of the best similarity: the product's value less how far each centroid
    // moved since.
    float lower = -std::numeric_limits<float>::infinity();
    for (std::size_t p = 0; p < m0; ++p) lower = std::max(lower, s[p] - drift[p] * nv - kSumSlack);
    const std::size_t total = reg.people.size();
    later.assign(total - m0, 0.0f);
    for (std::size_t p = m0; p < total; ++p) {
      later[p - m0] = db::dot_f32(reg.people[p].centroid, face.vector);
      lower = std::max(lower, later[p - m0]);
    }
    std::size_t best = total;
    float best_sim = 0.0f;
    for (std::size_t p = 0; p < total; ++p) {
      float sim;
      if (p < m0) {
        const float upper = s[p] + drift[p] * nv + kSumSlack;
        // With s = 0.50, drift 0.02 and length 1, upper is 0.5201, so a lower bound of 0.60 rules
        // the person out. The comparison is strict so that a possible tie is still computed
        // exactly.
        if (upper < lower || upper < kJoinSimilarity) continue;  // can be neither the best nor joined
        sim = db::dot_f32(reg.people[p].centroid, face.vector);
      } else {
        sim = later[p - m0];
      }
      if (best == total || sim >= best_sim) {
        best = p;
        best_sim = sim;
      }
    }
    // If every person was ruled out, best is still total and the face founds a person.
    if (best < total && best_sim >= kJoinSimilarity) {
      Person& person = reg.people[best];
      join(person, face);
      if (best < m0 && std::isfinite(drift[best])) {
        float d = 0.0f;
        for (std::size_t k = 0; k < dim; ++k) {
          // Measured from the copy the product was made with, not from the centroid before this
          // join, because s[p] belongs to that copy.
          const float e = person.centroid[k] - centroids[best * dim + k];
          d += e * e;
        }
        // Slightly enlarged so that rounding in the sum does not make the bound too tight.
        drift[best] = std::sqrt(d) * 1.0001f;
      }
      ids.push_back(person.id);
    } else {
      // The new person lands at or after m0, so the next faces meet it through `later`.
      ids.push_back(found_person(reg, face));
    }
  }
  return ids;
}

}  // namespace tolvane::index::faces
