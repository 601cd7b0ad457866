// Fuzz target of the Range reader of the sharing server's file answers: the first 8 bytes are
// the file size, the rest the header. A range it grants lies inside the file; a header it
// grants as one range names the same bytes when written back in plain form.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "share/files.hpp"

using namespace tolvane::share;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t file_size = 0;
  std::memcpy(&file_size, data, 8);
  // A file holds less than 2^63 bytes; mostly small ones, where the ends of the ranges meet the
  // end of the file.
  file_size &= 0x7fff'ffff'ffff'ffffull;
  if (data[0] & 1) file_size %= 4096;
  const std::string header(reinterpret_cast<const char*>(data) + 8, size - 8);

  const RangeAnswer r = judge_range(header, file_size);
  if (r.kind == RangeAnswer::Whole) __builtin_trap();  // only the absence of a header is whole
  if (r.kind == RangeAnswer::Partial) {
    if (r.first > r.last || r.last >= file_size) __builtin_trap();
    const RangeAnswer again =
        judge_range("bytes=" + std::to_string(r.first) + "-" + std::to_string(r.last), file_size);
    if (again.kind != RangeAnswer::Partial || again.first != r.first || again.last != r.last) __builtin_trap();
  }
  if (judge_range(std::nullopt, file_size).kind != RangeAnswer::Whole) __builtin_trap();
  return 0;
}
