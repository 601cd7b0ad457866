/*
 * Gives each face vector a person, either by joining the most similar centroid or by founding a
 * new person. The batch path computes a chunk's similarities in one parallel matrix product, uses
 * them only to narrow down the candidates, and then decides with the same sequential dot product
 * as the one-by-one scan. Joins move centroids while a chunk is being worked through, so the
 * product goes stale; a running bound on that movement widens the candidate search to make up for
 * it. Faces are handled in order, because each decision changes the registry that the next face
 * sees.
 */
#include "faces/assign.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "settings/db.hpp"
#include "faces/table.hpp"

namespace tolvane::faces {
namespace {

// Slack between the matrix product's sums and the sequential sums of dot_f32, far above the
// rounding differences of 128 products of unit vectors.
constexpr float kSumSlack = 1e-4f;
// Tile sizes of the matrix product: at 128 floats per vector, a block of 256 persons takes 128 KiB
// and is reused for 32 faces before the next one is loaded.
constexpr std::size_t kPersonBlock = 256;
constexpr std::size_t kFaceBlock = 32;
// Bounds the similarity buffer, which holds one float per face and person: 4096 faces against 1000
// persons take about 16 MB.
constexpr std::size_t kAssignChunk = 4096;

// `ldo` is the row length of the whole output matrix, not of this block, so a block can write its
// window into a wider result.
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
// Adds the eight lanes in pairs. This order differs from a sequential sum, one reason why the
// product's values need `kSumSlack` before they are compared with exact ones.
__attribute__((target("avx2,fma"))) inline float hsum(__m256 v) {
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
      // One accumulator per pair of rows, so each loaded vector serves several sums.
      __m256 s00 = _mm256_setzero_ps(), s01 = s00, s02 = s00, s03 = s00, s10 = s00, s11 = s00, s12 = s00, s13 = s00;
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
    // Columns left over after the groups of four. With 3 rows against 6, rows 0 and 1 take columns
    // 0 to 3 above and 4 to 5 here; row 2 is done whole after the loop.
    if (p < m) {
      block_portable(a0, 2, b + p * dim, m - p, dim, out + i * ldo + p, ldo);
    }
  }
  if (i < n) block_portable(a + i * dim, n - i, b, m, dim, out + i * ldo, ldo);
}
#endif

float row_max_portable(const float* s, std::size_t n) {
  float m = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i) m = s[i] > m ? s[i] : m;
  return m;
}

void row_select_portable(const float* s, std::size_t n, float at_least, std::vector<std::uint32_t>& out) {
  for (std::size_t i = 0; i < n; ++i)
    if (s[i] >= at_least) out.push_back(static_cast<std::uint32_t>(i));
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) float row_max_avx2(const float* s, std::size_t n) {
  __m256 m = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(s + i));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, m);
  float best = row_max_portable(lanes, 8);
  for (; i < n; ++i) best = s[i] > best ? s[i] : best;
  return best;
}

__attribute__((target("avx2,fma"))) void row_select_avx2(const float* s, std::size_t n, float at_least,
                                                          std::vector<std::uint32_t>& out) {
  const __m256 t = _mm256_set1_ps(at_least);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // One bit per lane. The ordered comparison is false for NaN, as the scalar `>=` is.
    unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(s + i), t, _CMP_GE_OQ)));
    while (mask) {
      // The lowest set bit is taken first and then cleared, so indices come out ascending: bits 2
      // and 5 at i = 8 give 10 and 13.
      out.push_back(static_cast<std::uint32_t>(i + static_cast<unsigned>(__builtin_ctz(mask))));
      mask &= mask - 1;
    }
  }
  for (; i < n; ++i)
    if (s[i] >= at_least) out.push_back(static_cast<std::uint32_t>(i));
}
#endif

bool use_avx2(std::size_t dim) {
#if defined(__x86_64__)
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  // The AVX2 block has no tail loop over `dim`, so other widths must take the portable path.
  return yes && dim % 8 == 0;
#else
  (void)dim;  // unused here
  return false;
#endif
}

void normalize(std::vector<float>& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  // The floor keeps a zero vector at zero instead of dividing by 0.
  const float norm = std::max(std::sqrt(sum), 1e-9f);
  for (float& x : v) x /= norm;
}

// Folds the face into person p (centroid running mean, count, cover).
void join(Person& p, const PendingFace& face) {
  const float m = static_cast<float>(p.n);
  const std::size_t len = std::min(p.centroid.size(), face.vector.size());
  // The old centroid weighs as much as the faces already in it: with n = 3, a coordinate of 0.2
  // and a face value of 0.6 give (0.6 + 0.6) / 4 = 0.3.
  for (std::size_t i = 0; i < len; ++i) p.centroid[i] = (p.centroid[i] * m + face.vector[i]) / (m + 1.0f);
  // The mean of unit vectors is shorter than 1 unless they agree; without this step the dot
  // product would no longer be a cosine.
  normalize(p.centroid);
  p.n += 1;
  // On equal quality the earlier cover stays.
  if (face.quality > p.cover_q) {
    p.cover = face.crop;
    p.cover_q = face.quality;
  }
}

std::string found_person(Registry& reg, const PendingFace& face) {
  // The number comes from a counter and not from the list's size, so a shorter list does not bring
  // an id back.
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

// Width stops counting at 200: a score of 0.8 gives 0.4 at width 100 and 0.8 at width 300.
float face_quality(float width, float score) { return std::min(width, 200.0f) * score / 200.0f; }

std::string assign_person(Registry& reg, const PendingFace& face) {
  // An index equal to the list's size means that no person has been looked at yet.
  std::size_t best = reg.people.size();
  float best_sim = 0.0f;
  for (std::size_t p = 0; p < reg.people.size(); ++p) {
    const float sim = settings::dot_f32(reg.people[p].centroid, face.vector);
    // The first person is taken even at a negative similarity; after that `>=` lets the later one
    // win a tie. The batch path repeats this rule.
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
  const std::size_t face_blocks = (n + kFaceBlock - 1) / kFaceBlock;
  // Each task writes only the rows of its own faces, so the tasks need no lock.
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
  const bool fast = use_avx2(dim);
  std::vector<std::string> ids;
  ids.reserve(faces.size());
  std::vector<float> centroids, rows, sims;
  std::vector<std::uint32_t> irregular, candidates;
  // Faces are taken in chunks: each chunk's similarities come from one product against the
  // centroids as they stand when the chunk starts (persons made by earlier chunks included).
  // A centroid that moves by d since then changes a unit face's similarity by at most d, so
  // with `most_drift` the largest such move, only the persons whose product value comes within
  // that of the best one (and of the join threshold) are compared again, exactly.
  for (std::size_t c0 = 0; c0 < faces.size(); c0 += kAssignChunk) {
    const std::size_t c1 = std::min(faces.size(), c0 + kAssignChunk);
    // Persons below `m0` are covered by the product; those from `m0` on are founded during this
    // chunk. Joins and new persons leave earlier indices as they are, so the columns stay valid.
    const std::size_t m0 = reg.people.size();
    // Persons whose centroid has another length keep a zero row here.
    centroids.assign(m0 * dim, 0.0f);
    irregular.clear();
    for (std::size_t p = 0; p < m0; ++p) {
      const auto& c = reg.people[p].centroid;
      if (c.size() == dim) std::copy(c.begin(), c.end(), centroids.begin() + static_cast<std::ptrdiff_t>(p * dim));
      else irregular.push_back(static_cast<std::uint32_t>(p));  // always compared one by one
    }
    rows.assign((c1 - c0) * dim, 0.0f);
    for (std::size_t i = c0; i < c1; ++i)
      if (faces[i].vector.size() == dim)
        std::copy(faces[i].vector.begin(), faces[i].vector.end(), rows.begin() + static_cast<std::ptrdiff_t>((i - c0) * dim));
    sims.resize((c1 - c0) * m0);
    similarity_matrix(rows.data(), c1 - c0, centroids.data(), m0, dim, sims.data());
    float most_drift = 0.0f;

    for (std::size_t i = c0; i < c1; ++i) {
      const PendingFace& face = faces[i];
      // If the registry is empty when the chunk starts, there is no product row to read, and every
      // face of the chunk takes the linear scan.
      if (face.vector.size() != dim || m0 == 0) {
        ids.push_back(assign_person(reg, face));
        continue;
      }
      const float* s = &sims[(i - c0) * m0];
      float nv = 0.0f;
      for (float x : face.vector) nv += x * x;
      // By Cauchy-Schwarz, a centroid that moved by d changes the dot product by at most d times
      // the face's length; the constant covers rounding.
      const float slack = most_drift * std::sqrt(nv) + kSumSlack;
      const std::size_t total = reg.people.size();
      // Exact similarities of the persons outside the product.
      std::vector<std::pair<std::uint32_t, float>> exact;
      for (std::uint32_t p : irregular) exact.emplace_back(p, settings::dot_f32(reg.people[p].centroid, face.vector));
      for (std::size_t p = m0; p < total; ++p)
        exact.emplace_back(static_cast<std::uint32_t>(p), settings::dot_f32(reg.people[p].centroid, face.vector));
      // A value the best person's exact similarity surely reaches: the top product value less the
      // slack, or a better exact one.
      float lower = (fast ? row_max_avx2(s, m0) : row_max_portable(s, m0)) - slack;
      for (const auto& e : exact) lower = std::max(lower, e.second);
      // The slack comes off a second time because a candidate's own value may be too low as well.
      // With slack 0.01 and a top value of 0.70, the best is at least 0.69, so a person below 0.68
      // cannot reach it.
      const float at_least = std::max(lower, kJoinSimilarity) - slack;
      candidates.clear();
      if (fast) row_select_avx2(s, m0, at_least, candidates);
      else row_select_portable(s, m0, at_least, candidates);
      for (const auto& e : exact) candidates.push_back(e.first);
      // Ascending order makes ties fall to the later person, as in the scan. A zero row can also
      // pass the selection once the slack is large, hence the removal of duplicates.
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      std::size_t best = total;
      float best_sim = 0.0f;
      for (std::uint32_t p : candidates) {
        // The product only chose the candidates; this exact value decides, so its rounding cannot
        // change the outcome.
        const float sim = settings::dot_f32(reg.people[p].centroid, face.vector);
        if (best == total || sim >= best_sim) {
          best = p;
          best_sim = sim;
        }
      }
      if (best < total && best_sim >= kJoinSimilarity) {
        Person& person = reg.people[best];
        join(person, face);
        // The move is measured from the centroid the product used, not from the last join. New
        // persons and those of another length are left out, since they are compared exactly for
        // each face.
        if (best < m0 && person.centroid.size() == dim) {
          float d = 0.0f;
          for (std::size_t k = 0; k < dim; ++k) {
            const float e = person.centroid[k] - centroids[best * dim + k];
            d += e * e;
          }
          // The factor covers rounding in the distance itself, so that the bound is not too small.
          most_drift = std::max(most_drift, std::sqrt(d) * 1.0001f);
        }
        ids.push_back(person.id);
      } else {
        ids.push_back(found_person(reg, face));
      }
    }
  }
  return ids;
}

}  // namespace tolvane::faces
