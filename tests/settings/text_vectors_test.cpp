/*
 * Builds a vector map from key and vector rows and looks the keys up again by their 64-bit value.
 * The rows mix colliding, repeated and malformed keys, so that probing, replacement and key
 * parsing are all covered by one map.
 */
#include "settings/text_vectors.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "settings/db.hpp"

namespace tolvane::settings {
namespace {

// Sixteen zero-padded lower-case digits and the closing NUL fill the 17 bytes exactly.
std::string hex(std::uint64_t v) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
  return out;
}

TEST(TextVecMap, EachKeyFindsItsLatestRowAndTextsThatAreNoKeysAreNeverFound) {
  // Keys sharing their low bits land in one run of slots; each is still found.
  std::vector<std::pair<std::string, std::vector<float>>> rows;
  for (std::uint64_t k = 1; k <= 40; ++k) rows.push_back({hex(k << 32 | 5), {static_cast<float>(k), 0}});
  rows.push_back({hex(3ULL << 32 | 5), {-3, 0}});  // stored again: the later row wins
  // Empty, upper case, 15 digits, 17 digits, and a letter beyond f.
  for (const char* not_a_key : {"", "ABCDEF0123456789", "0123456789abcde", "0123456789abcdef0", "0123456789abcdeg"})
    rows.push_back({not_a_key, {9, 9}});
  rows.push_back({path_id("red car"), {0.5f, 0.5f}});
  const TextVecMap map = TextVecMap::of(rows);

  // Forty keys and the red car make 41, while rows() also counts the repeated key and the five
  // malformed ones.
  EXPECT_EQ(map.size(), 41u);
  EXPECT_EQ(map.rows(), rows.size());
  EXPECT_EQ(map.width(), 2u);
  for (std::uint64_t k = 1; k <= 40; ++k) {
    const std::uint32_t r = map.find(k << 32 | 5);
    ASSERT_NE(r, TextVecMap::kNone) << k;
    EXPECT_EQ(map.vector(r)[0], k == 3 ? -3.0f : static_cast<float>(k)) << k;
  }
  EXPECT_EQ(map.vector(map.find(path_hash("red car")))[1], 0.5f);
  EXPECT_FALSE(map.contains(path_hash("Red car")));
  // The value that the upper-case text above would spell if case were ignored.
  EXPECT_FALSE(map.contains(0xabcdef0123456789ULL));
  EXPECT_FALSE(map.contains(41ULL << 32 | 5));
  EXPECT_FALSE(TextVecMap().contains(0));
  EXPECT_TRUE(TextVecMap().empty());
}

}  // namespace
}  // namespace tolvane::settings
