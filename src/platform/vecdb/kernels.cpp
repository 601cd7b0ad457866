/*
 * Computes squared Euclidean distances and dot products of float vectors, each in a plain version
 * and an AVX2/FMA version. The version is picked once per process from an environment variable and
 * the CPU's features, and both row functions follow that one pick. They score a query against the
 * rows of a matrix and write one float per row. The versions add in different orders, so their
 * results can differ in the last bits.
 */
#include "platform/vecdb/kernels.hpp"

#include <immintrin.h>

#include <cstdlib>

namespace tolvane::platform::vecdb::kernels {

float l2_portable(const float* a, const float* b, std::size_t n) {
  // Four partial sums let the compiler vectorise with baseline SSE2.
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float d0 = a[i] - b[i], d1 = a[i + 1] - b[i + 1];
    const float d2 = a[i + 2] - b[i + 2], d3 = a[i + 3] - b[i + 3];
    s0 += d0 * d0;
    s1 += d1 * d1;
    s2 += d2 * d2;
    s3 += d3 * d3;
  }
  // Takes the last n % 4 elements: with n = 6 the loop above handles 0 to 3 and this one 4 and 5.
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    s0 += d * d;
  }
  // No square root is taken; the squared distance ranks neighbours in the same order.
  return (s0 + s1) + (s2 + s3);
}

// Adds the eight lanes by halving: for 1 to 8 the halves give 6, 8, 10, 12, the next step leaves
// 16 and 20 in the low lanes, and the last gives 36.
__attribute__((target("avx2,fma"))) static inline float hsum256(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 0x55));
  return _mm_cvtss_f32(s);
}

// The target attribute enables AVX2 and FMA here without a build flag, so call it only when
// has_avx2_fma() is true. With n = 45 the first loop takes 32 elements, the second 8 and the
// scalar tail 5.
__attribute__((target("avx2,fma"))) float l2_avx2(const float* a, const float* b,
                                                  std::size_t n) {
  // Separate accumulators keep the multiply-adds of one round independent, so the CPU can overlap
  // them.
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16));
    const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24));
    acc0 = _mm256_fmadd_ps(d0, d0, acc0);
    acc1 = _mm256_fmadd_ps(d1, d1, acc1);
    acc2 = _mm256_fmadd_ps(d2, d2, acc2);
    acc3 = _mm256_fmadd_ps(d3, d3, acc3);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc0 = _mm256_fmadd_ps(d, d, acc0);
  }
  float s = hsum256(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

float dot_portable(const float* a, const float* b, std::size_t n) {
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < n; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* b, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc2);
    acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc3);
  }
  for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
  float s = hsum256(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

bool has_avx2_fma() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return yes;
}

namespace {

using L2Fn = float (*)(const float*, const float*, std::size_t);

L2Fn chosen() {
  // Evaluated on the first call; later changes to the variable have no effect. Unset, empty or
  // starting with 0, it leaves the choice to the CPU check.
  static const L2Fn fn = [] {
    const char* force = std::getenv("TOLVANE_VECDB_PORTABLE");
    if (force && *force && *force != '0') return &l2_portable;
    return has_avx2_fma() ? &l2_avx2 : &l2_portable;
  }();
  return fn;
}

}  // namespace

// The stride counts floats, not bytes, and may exceed n when rows are padded.
void l2_rows(const float* q, const float* rows, std::size_t count, std::size_t n,
             std::size_t stride, float* out) {
  const L2Fn fn = chosen();
  for (std::size_t r = 0; r < count; ++r) out[r] = fn(q, rows + r * stride, n);
}

void dot_rows(const float* q, const float* rows, std::size_t count, std::size_t n,
              std::size_t stride, float* out) {
  const L2Fn fn = chosen() == &l2_avx2 ? &dot_avx2 : &dot_portable;
  for (std::size_t r = 0; r < count; ++r) out[r] = fn(q, rows + r * stride, n);
}

const char* active_kernel() { return chosen() == &l2_avx2 ? "avx2+fma" : "portable"; }

}  // namespace tolvane::platform::vecdb::kernels
