// Squared-L2 scan kernels, chosen once at run time: AVX2+FMA when the processor has them, a
// portable loop otherwise. The build never assumes more than baseline x86-64.
#pragma once

#include <cstddef>

namespace tolvane::platform::vecdb::kernels {

// Squared L2 distance of two vectors of n floats.
float l2_portable(const float* a, const float* b, std::size_t n);
// Only callable when has_avx2_fma() is true.
float l2_avx2(const float* a, const float* b, std::size_t n);
bool has_avx2_fma();

// Distances of `count` rows of width n to q, into out[0..count); row r starts at
// rows + r * stride (stride >= n, in floats).
void l2_rows(const float* q, const float* rows, std::size_t count, std::size_t n,
             std::size_t stride, float* out);
// Dot products of q with `count` rows (same layout as l2_rows), with the same kernel choice.
float dot_portable(const float* a, const float* b, std::size_t n);
float dot_avx2(const float* a, const float* b, std::size_t n);  // only with has_avx2_fma()
void dot_rows(const float* q, const float* rows, std::size_t count, std::size_t n,
              std::size_t stride, float* out);

// Dot products of q (n floats) with `count` rows given by their addresses, into out[0..count).
// Each is summed in index order from -0.0 in 32-bit floats, one rounding per product and per
// sum: the same bits as a plain loop. Rows are scored side by side, one per vector lane (eight
// with AVX2, four with baseline SSE2), so the order within a row is kept.
void dot_rows_in_order(const float* q, std::size_t n, const float* const* rows, std::size_t count, float* out);
// The same for nq queries of n floats each, into out[k][0..count) for query k: each the bits
// dot_rows_in_order gives it alone. The rows are read and rearranged once for all the queries.
void dot_rows_in_order_many(const float* const* qs, std::size_t nq, std::size_t n, const float* const* rows,
                            std::size_t count, float* const* out);

// Name of the kernel l2_rows uses ("avx2+fma" or "portable").
const char* active_kernel();

}  // namespace tolvane::platform::vecdb::kernels
