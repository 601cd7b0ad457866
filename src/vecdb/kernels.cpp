/*
 * Computes squared Euclidean distances and dot products of float vectors, for one query or several
 * against many rows. chosen() decides once per process between AVX2 and baseline code, and the
 * public row functions branch on its answer. l2_rows and dot_rows spread one row's sum over
 * several lanes, so their rounding depends on the kernel picked. The in-order functions instead
 * give each row a lane of its own and add its products by rising dimension, so that grouping rows
 * or queries does not change a result. The first family takes a base pointer and a stride, the
 * second an array of row pointers.
 */
#include "vecdb/kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tolvane::platform::vecdb::kernels {

// No square root is taken, which leaves the order of neighbours unchanged. For n = 6 the block
// loop handles floats 0 to 3 and the tail loop 4 and 5; n = 0 gives 0.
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
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    s0 += d * d;
  }
  return (s0 + s1) + (s2 + s3);
}

// Folds eight lanes to four, two and one. Lanes 1 to 8 become 6, 8, 10, 12, then 16 and 20, then
// 36.
__attribute__((target("avx2,fma"))) static inline float hsum256(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  // movehl brings lanes 2 and 3 down onto lanes 0 and 1; the upper lanes no longer matter after
  // this.
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 0x55));
  return _mm_cvtss_f32(s);
}

// May run only where the CPU has both AVX2 and FMA, which chosen() checks. The loads are unaligned
// ones because rows can lie between rowids in a cache file's mapping. For n = 45 the loops take
// 32, 8 and 5 floats.
__attribute__((target("avx2,fma"))) float l2_avx2(const float* a, const float* b,
                                                  std::size_t n) {
  // Each fused add waits for the previous one on the same accumulator, so four independent chains
  // keep the multiply units busy.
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

// Split as in l2_portable. The result is the raw sum, neither normalised nor negated, so larger
// means more alike.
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

// The loop structure and the CPU requirement are those of l2_avx2.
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

namespace {

// Row r's dot product with q, in index order: the reference the lane kernels keep to.
inline float dot_in_order(const float* q, const float* row, std::size_t n) {
  // Negative zero is the true neutral start of a float sum: adding -0.0 to it keeps the sign,
  // while +0.0 would turn the result into +0.0. The lane kernels start the same way, or their bits
  // could differ here.
  float s = -0.0f;
  for (std::size_t i = 0; i < n; ++i) s += q[i] * row[i];
  return s;
}

// Four rows at once with baseline SSE2: each 4 x 4 block is transposed so that lane l adds row
// l's products in index order.
void dot4_in_order_sse(const float* q, std::size_t n, const float* const* p, float* out) {
  __m128 acc = _mm_set1_ps(-0.0f);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 c0 = _mm_loadu_ps(p[0] + i), c1 = _mm_loadu_ps(p[1] + i);
    __m128 c2 = _mm_loadu_ps(p[2] + i), c3 = _mm_loadu_ps(p[3] + i);
    // After this c0 holds float i of all four rows and c1 float i + 1, so a lane stands for a row
    // instead of a dimension.
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    // These additions form one dependent chain on purpose; summing them in pairs would round
    // differently from dot_in_order.
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(q[i]), c0));
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(q[i + 1]), c1));
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(q[i + 2]), c2));
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(q[i + 3]), c3));
  }
  // The lane sums are stored before the tail, so the last n % 4 products continue each row's
  // running sum in order.
  _mm_storeu_ps(out, acc);
  for (int l = 0; l < 4; ++l)
    for (std::size_t j = i; j < n; ++j) out[l] += q[j] * p[l][j];
}

// Eight rows at once with AVX2 (no FMA: a fused product would round once where the plain loop
// rounds twice). Two groups of eight run side by side to hide the latency of the sums.
__attribute__((target("avx2"), always_inline)) inline void transpose8(__m256& r0, __m256& r1, __m256& r2, __m256& r3, __m256& r4,
                                                       __m256& r5, __m256& r6, __m256& r7) {
  // Interleaves neighbouring rows within each 128-bit half: t0 becomes r0[0], r1[0], r0[1], r1[1]
  // and, in the upper half, the same for floats 4 and 5.
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
  const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  // Joins two such pairs: s0 holds float 0 of rows 0 to 3 in its lower half and float 4 of them in
  // its upper half; s4 holds the same for rows 4 to 7.
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  // 0x20 pairs the lower halves, giving floats 0 to 3 of all eight rows; 0x31 below pairs the
  // upper halves, giving floats 4 to 7.
  r0 = _mm256_permute2f128_ps(s0, s4, 0x20);
  r1 = _mm256_permute2f128_ps(s1, s5, 0x20);
  r2 = _mm256_permute2f128_ps(s2, s6, 0x20);
  r3 = _mm256_permute2f128_ps(s3, s7, 0x20);
  r4 = _mm256_permute2f128_ps(s0, s4, 0x31);
  r5 = _mm256_permute2f128_ps(s1, s5, 0x31);
  r6 = _mm256_permute2f128_ps(s2, s6, 0x31);
  r7 = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// acc += the products of q[i..i+8) with the eight rows' floats i..i+8, dimension by dimension.
__attribute__((target("avx2"), always_inline)) inline __m256 add8_in_order(__m256 acc, const float* q, const float* const* p,
                                                            std::size_t i) {
  // Reads eight floats from each row, so the caller must keep i + 8 <= n.
  __m256 c0 = _mm256_loadu_ps(p[0] + i), c1 = _mm256_loadu_ps(p[1] + i), c2 = _mm256_loadu_ps(p[2] + i);
  __m256 c3 = _mm256_loadu_ps(p[3] + i), c4 = _mm256_loadu_ps(p[4] + i), c5 = _mm256_loadu_ps(p[5] + i);
  __m256 c6 = _mm256_loadu_ps(p[6] + i), c7 = _mm256_loadu_ps(p[7] + i);
  transpose8(c0, c1, c2, c3, c4, c5, c6, c7);
  acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[i]), c0));
  acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[i + 1]), c1));
  acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[i + 2]), c2));
  acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[i + 3]), c3));
  acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[i + 4]), c4));
  acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[i + 5]), c5));
  acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[i + 6]), c6));
  acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[i + 7]), c7));
  return acc;
}

// Overwrites out[0..8) with the lane sums, then adds the dimensions from i on, at most seven when
// i is the largest multiple of 8 within n.
__attribute__((target("avx2"))) void finish8(__m256 acc, const float* q, std::size_t n, std::size_t i,
                                             const float* const* p, float* out) {
  _mm256_storeu_ps(out, acc);
  for (int l = 0; l < 8; ++l)
    for (std::size_t j = i; j < n; ++j) out[l] += q[j] * p[l][j];
}

// Takes rows by sixteen, eight, four and one: 31 rows go as 16 + 8 + 4 + 3 single ones. Each width
// adds in the same order, so a row's result does not depend on its place in the list.
__attribute__((target("avx2"))) void dot_rows_in_order_avx2(const float* q, std::size_t n, const float* const* rows,
                                                            std::size_t count, float* out) {
  std::size_t r = 0;
  const std::size_t whole = n - n % 8;
  // Sixteen rows read side by side are more streams than the hardware prefetcher follows: the
  // next sixteen are fetched by hand while these are scored, a few cache lines a step.
  const std::size_t lines = (n * sizeof(float) + 127) / 64, steps = std::max<std::size_t>(1, whole / 8);
  // Rounded up so that the last step has asked for every line. For n = 100 a row is 400 bytes,
  // counted as 8 lines since it may start inside one; 12 steps then fetch 11 of the 128 lines
  // each.
  const std::size_t per_step = (16 * lines + steps - 1) / steps;
  for (; r + 16 <= count; r += 16) {
    __m256 a = _mm256_set1_ps(-0.0f), b = a;
    // Counts the following rows that exist, at most sixteen. The prefetch reads their pointers
    // from `rows`, so going past `count` would read beyond that array; with 20 rows, the first
    // round looks 4 ahead.
    const std::size_t ahead = std::min<std::size_t>(16, count - r - 16);
    std::size_t line = 0;
    for (std::size_t i = 0; i < whole; i += 8) {
      // `line` carries on across steps: line / lines picks the row and line % lines the cache line
      // within it.
      for (std::size_t k = 0; k < per_step && line < ahead * lines; ++k, ++line)
        _mm_prefetch(reinterpret_cast<const char*>(rows[r + 16 + line / lines]) + (line % lines) * 64, _MM_HINT_T0);
      a = add8_in_order(a, q, rows + r, i);
      b = add8_in_order(b, q, rows + r + 8, i);
    }
    finish8(a, q, n, whole, rows + r, out + r);
    finish8(b, q, n, whole, rows + r + 8, out + r + 8);
  }
  for (; r + 8 <= count; r += 8) {
    __m256 a = _mm256_set1_ps(-0.0f);
    for (std::size_t i = 0; i < whole; i += 8) a = add8_in_order(a, q, rows + r, i);
    finish8(a, q, n, whole, rows + r, out + r);
  }
  for (; r + 4 <= count; r += 4) dot4_in_order_sse(q, n, rows + r, out + r);
  for (; r < count; ++r) out[r] = dot_in_order(q, rows[r], n);
}

// Several queries over sixteen rows at a time: the rows' first `whole` floats are transposed
// once into `t`, a block of eight rows after another (t[8 * i + l] is float i of the block's row
// l, a block being 8 * whole floats), then each group of queries runs its lanes down the
// buffer. Lane l of a query's sum adds its row's products in index order, as
// dot_rows_in_order_avx2 does, so each query gets the same bits as alone. A group of up to four
// queries takes both blocks at once, so that enough sums are under way to hide their latency.
template <int G, int B>
__attribute__((target("avx2"))) void lanes_of_group(const float* t, std::size_t whole, const float* const* qs,
                                                    __m256 (*sums)[8]) {
  const float* q[G];
  // At most eight sums are live, four queries by two blocks or eight by one, so with the loaded
  // columns and the broadcast query value they fit AVX2's sixteen registers.
  __m256 acc[B][G];
  // Unrolled, so that the sums stay in registers.
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) q[g] = qs[g];
#pragma GCC unroll 2
  for (int b = 0; b < B; ++b)
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) acc[b][g] = _mm256_set1_ps(-0.0f);
  for (std::size_t i = 0; i < whole; ++i) {
    __m256 c[B];
#pragma GCC unroll 2
    // Loads float i of the eight rows of block b. With whole = 96, block 1 and i = 2 start at 768
    // + 16 = 784.
    for (int b = 0; b < B; ++b) c[b] = _mm256_loadu_ps(t + b * 8 * whole + 8 * i);
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const __m256 qg = _mm256_set1_ps(q[g][i]);
#pragma GCC unroll 2
      // Multiply and add stay separate, as in add8_in_order; fusing them would break the bitwise
      // match with a query scored alone.
      for (int b = 0; b < B; ++b) acc[b][g] = _mm256_add_ps(acc[b][g], _mm256_mul_ps(qg, c[b]));
    }
  }
#pragma GCC unroll 2
  for (int b = 0; b < B; ++b)
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) sums[b][g] = acc[b][g];
}

// Runs nq queries over B transposed blocks in groups that fit the registers: seven queries go as 4
// + 3 over two blocks, but as one group of 7 over a single block.
template <int B>
__attribute__((target("avx2"))) void lanes_of_groups(const float* t, std::size_t whole, const float* const* qs,
                                                     std::size_t nq, std::size_t n, const float* const* rows,
                                                     float* const* out) {
  __m256 sums[B][8];
  for (std::size_t k = 0; k < nq;) {
    const std::size_t g = std::min<std::size_t>(B == 2 ? 4 : 8, nq - k);
    switch (g) {
      // With two blocks a group has at most four queries, so cases 5 to 8 do not run then; naming
      // one block there avoids instantiating larger two-block kernels.
      case 8: lanes_of_group<8, B == 2 ? 1 : B>(t, whole, qs + k, sums); break;
      case 7: lanes_of_group<7, B == 2 ? 1 : B>(t, whole, qs + k, sums); break;
      case 6: lanes_of_group<6, B == 2 ? 1 : B>(t, whole, qs + k, sums); break;
      case 5: lanes_of_group<5, B == 2 ? 1 : B>(t, whole, qs + k, sums); break;
      case 4: lanes_of_group<4, B>(t, whole, qs + k, sums); break;
      case 3: lanes_of_group<3, B>(t, whole, qs + k, sums); break;
      case 2: lanes_of_group<2, B>(t, whole, qs + k, sums); break;
      default: lanes_of_group<1, B>(t, whole, qs + k, sums); break;
    }
    // The tail dimensions come from the original rows, since `t` holds only the first `whole`
    // floats of each.
    for (int b = 0; b < B; ++b)
      for (std::size_t j = 0; j < g; ++j) finish8(sums[b][j], qs[k + j], n, whole, rows + 8 * b, out[k + j] + 8 * b);
    k += g;
  }
}

// Transposes the first `whole` floats of eight rows into t (see lanes_of_group), fetching the
// `ahead` rows that follow them meanwhile.
__attribute__((target("avx2"))) void transpose_rows(const float* const* p, std::size_t n, std::size_t whole,
                                                    std::size_t ahead, float* t) {
  // `t` needs room for 8 * whole floats, and p must hold 8 + `ahead` pointers. With `ahead` 0,
  // per_step is 0 and nothing is prefetched.
  const std::size_t lines = (n * sizeof(float) + 127) / 64, steps = std::max<std::size_t>(1, whole / 8);
  const std::size_t per_step = (ahead * lines + steps - 1) / steps;
  std::size_t line = 0;
  for (std::size_t i = 0; i < whole; i += 8) {
    for (std::size_t k = 0; k < per_step && line < ahead * lines; ++k, ++line)
      _mm_prefetch(reinterpret_cast<const char*>(p[8 + line / lines]) + (line % lines) * 64, _MM_HINT_T0);
    __m256 c0 = _mm256_loadu_ps(p[0] + i), c1 = _mm256_loadu_ps(p[1] + i), c2 = _mm256_loadu_ps(p[2] + i);
    __m256 c3 = _mm256_loadu_ps(p[3] + i), c4 = _mm256_loadu_ps(p[4] + i), c5 = _mm256_loadu_ps(p[5] + i);
    __m256 c6 = _mm256_loadu_ps(p[6] + i), c7 = _mm256_loadu_ps(p[7] + i);
    transpose8(c0, c1, c2, c3, c4, c5, c6, c7);
    // Dimension i + j lands at t + 8 * (i + j), the layout lanes_of_group reads: for i = 8, c3
    // goes to t + 88.
    float* to = t + 8 * i;
    _mm256_storeu_ps(to, c0);
    _mm256_storeu_ps(to + 8, c1);
    _mm256_storeu_ps(to + 16, c2);
    _mm256_storeu_ps(to + 24, c3);
    _mm256_storeu_ps(to + 32, c4);
    _mm256_storeu_ps(to + 40, c5);
    _mm256_storeu_ps(to + 48, c6);
    _mm256_storeu_ps(to + 56, c7);
  }
}

__attribute__((target("avx2"))) void dot_rows_in_order_many_avx2(const float* const* qs, std::size_t nq, std::size_t n,
                                                                 const float* const* rows, std::size_t count,
                                                                 float* const* out) {
  const std::size_t whole = n - n % 8;
  // Holds two blocks of eight rows and is reused for each sixteen. When n is below 8 it is empty
  // and finish8 does all the work.
  std::vector<float> t(whole * 16);
  std::vector<float*> to(nq);
  // Shifts every query's output to row r, because the kernels write from index 0. The returned
  // array is shared and holds only until the next call.
  auto at = [&](std::size_t r) {
    for (std::size_t k = 0; k < nq; ++k) to[k] = out[k] + r;
    return to.data();
  };
  std::size_t r = 0;
  for (; r + 16 <= count; r += 16) {
    // The first call prefetches the second block of this sixteen, which exists by the loop
    // condition; the second call is limited to the rows left after it.
    transpose_rows(rows + r, n, whole, 8, t.data());
    transpose_rows(rows + r + 8, n, whole, std::min<std::size_t>(8, count - r - 16), t.data() + 8 * whole);
    lanes_of_groups<2>(t.data(), whole, qs, nq, n, rows + r, at(r));
  }
  for (; r + 8 <= count; r += 8) {
    transpose_rows(rows + r, n, whole, 0, t.data());
    lanes_of_groups<1>(t.data(), whole, qs, nq, n, rows + r, at(r));
  }
  // Fewer than eight rows remain, so each query finishes alone; the in-order sums keep its results
  // the same.
  if (r < count)
    for (std::size_t k = 0; k < nq; ++k) dot_rows_in_order_avx2(qs[k], n, rows + r, count - r, out[k] + r);
}

// The baseline counterpart of dot_rows_in_order_avx2: seven rows go as one group of four and three
// single ones.
void dot_rows_in_order_sse(const float* q, std::size_t n, const float* const* rows, std::size_t count, float* out) {
  std::size_t r = 0;
  for (; r + 4 <= count; r += 4) dot4_in_order_sse(q, n, rows + r, out + r);
  for (; r < count; ++r) out[r] = dot_in_order(q, rows[r], n);
}

}  // namespace

bool has_avx2_fma() {
  static const bool yes = [] {
    // Fills the compiler's CPU feature data first, so the test also works when called during
    // static initialisation.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return yes;
}

namespace {

using L2Fn = float (*)(const float*, const float*, std::size_t);

// The environment is read on the first call and the answer kept. Only the first character counts:
// unset, empty or starting with 0 leaves the choice to the CPU, anything else forces the portable
// kernel. Callers compare the result with &l2_avx2, so a further kernel would mean changing those
// tests too.
L2Fn chosen() {
  static const L2Fn fn = [] {
    const char* force = std::getenv("TOLVANE_VECDB_PORTABLE");
    if (force && *force && *force != '0') return &l2_portable;
    return has_avx2_fma() ? &l2_avx2 : &l2_portable;
  }();
  return fn;
}

}  // namespace

// `stride` counts floats, not bytes, and may exceed n: rows of 100 floats with an 8-byte rowid
// between them are 102 apart. `out` receives `count` squared distances.
void l2_rows(const float* q, const float* rows, std::size_t count, std::size_t n,
             std::size_t stride, float* out) {
  const L2Fn fn = chosen();
  for (std::size_t r = 0; r < count; ++r) out[r] = fn(q, rows + r * stride, n);
}

// Follows the choice made for distances, so one setting governs both.
void dot_rows(const float* q, const float* rows, std::size_t count, std::size_t n,
              std::size_t stride, float* out) {
  const L2Fn fn = chosen() == &l2_avx2 ? &dot_avx2 : &dot_portable;
  for (std::size_t r = 0; r < count; ++r) out[r] = fn(q, rows + r * stride, n);
}

// The rows may lie anywhere and in any order; out[r] belongs to rows[r].
void dot_rows_in_order(const float* q, std::size_t n, const float* const* rows, std::size_t count, float* out) {
  if (chosen() == &l2_avx2) dot_rows_in_order_avx2(q, n, rows, count, out);
  else dot_rows_in_order_sse(q, n, rows, count, out);
}

void dot_rows_in_order_many(const float* const* qs, std::size_t nq, std::size_t n, const float* const* rows,
                            std::size_t count, float* const* out) {
  // A single query skips this path, as the transposed copy pays off only when several queries
  // share it.
  if (chosen() == &l2_avx2 && nq > 1) {
    dot_rows_in_order_many_avx2(qs, nq, n, rows, count, out);
    return;
  }
  for (std::size_t k = 0; k < nq; ++k) dot_rows_in_order(qs[k], n, rows, count, out[k]);
}

// Reports the choice for l2_rows and dot_rows; under "portable" the in-order functions still use
// SSE2 intrinsics.
const char* active_kernel() { return chosen() == &l2_avx2 ? "avx2+fma" : "portable"; }

}  // namespace tolvane::platform::vecdb::kernels
