/*
 * Feeds hand-built byte strings to the two telemetry readers, one for GPMF items and one for
 * protobuf messages, and compares the optional position each returns. Each reader gets a table of
 * small streams that pins how a position is scaled, accepted or refused. A second test per reader
 * then damages the input through truncation, oversized lengths and deep nesting, where the reader
 * has to stop without crashing.
 */
#include "places/binary_telemetry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "places/stream_builders.hpp"

namespace tolvane::places {
namespace {

using namespace test::streams;

// Presence is compared first, and a mismatch returns from this helper only, so the dereferences
// below never see an empty optional and the calling loop goes on to its next row.
void expect_loc(const std::optional<Location>& got, std::optional<Location> want, const std::string& what) {
  ASSERT_EQ(got.has_value(), want.has_value()) << what;
  if (!want) return;
  EXPECT_NEAR(got->first, want->first, 1e-9) << what;
  EXPECT_NEAR(got->second, want->second, 1e-9) << what;
}

TEST(GpmfReader, Streams) {
  // The first two divisors apply to latitude and longitude: 375 / 10 gives 37.5 and -1224 / 10
  // gives -122.4.
  const std::string scale = scal({10, 10, 1, 1, 1});
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<Location> want;
  };
  const std::vector<Case> cases = {
      {"scaled first sample", nest("DEVC", nest("STRM", scale + gpsf(3) + gps5(375, -1224))), Location{37.5, -122.4}},
      {"no fix: skipped", nest("DEVC", nest("STRM", scale + gpsf(0) + gps5(375, -1224))), std::nullopt},
      {"GPS9 carries its own fix", nest("STRM", scale + gps9(375, -1224, 3)), Location{37.5, -122.4}},
      {"GPS9 without fix", nest("STRM", scale + gps9(375, -1224, 0)), std::nullopt},
      {"one scale for both", nest("STRM", scal({100}) + gps5(4712, 851)), Location{47.12, 8.51}},
      {"GPS5 before SCAL ends its container, the parent goes on",
       nest("DEVC", nest("STRM", gps5(375, -1224) + scale + gps5(1, 1)) + nest("STRM", scale + gps5(480, 20))),
       Location{48.0, 2.0}},
      {"zero scale: skipped", nest("STRM", scal({0, 10}) + gps5(375, -1224) + scal({10}) + gps5(480, 20)), Location{48.0, 2.0}},
      {"latitude of 91 is refused", nest("STRM", scal({1}) + gps5(91, 10)), std::nullopt},
      {"latitude of -1e9 is refused", nest("STRM", scal({1}) + gps5(-1000000000, 10)), std::nullopt},
      {"0,0 is no position", nest("STRM", scal({1}) + gps5(0, 0)), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) expect_loc(parse_gpmf_gps(c.bytes), c.want, c.what);

  // An item whose payload is 10 bytes is followed by the next one 20 bytes after its start.
  const std::string odd = klv("XTRA", 'c', 1, 10, std::string(10, 'x'));
  // Eight header bytes plus ten payload bytes make 18, and padding to a multiple of four makes 20.
  ASSERT_EQ(odd.size(), 20u);
  // A reader stepping by 18 would land in the padding and miss the scale and position behind it.
  expect_loc(parse_gpmf_gps(nest("STRM", odd + scale + gps5(375, -1224))), Location{37.5, -122.4}, "padding");
}

TEST(GpmfReader, DamagedStreamsNeverReadPastTheEnd) {
  const std::string good = nest("DEVC", nest("STRM", scal({10, 10}) + gpsf(3) + gps5(375, -1224)));
  // Every truncation: no crash; the reader only sees the bytes it was given (ASan builds check).
  for (std::size_t n = 0; n < good.size(); ++n) {
    const std::string cut = good.substr(0, n);
    (void)parse_gpmf_gps(cut);
  }
  // A payload length past the end.
  EXPECT_FALSE(parse_gpmf_gps(klv("SCAL", 'l', 4, 1000, be(10, 4)).substr(0, 12)));
  // Containers 10,000 deep.
  std::string deep = scal({10}) + gps5(375, 100);
  for (int i = 0; i < 10000; ++i) deep = nest("DEVC", deep);
  EXPECT_FALSE(parse_gpmf_gps(deep));  // too deep to be followed, no stack exhaustion
  // The same payload at a depth that is followed, 375 / 10 and 100 / 10, shows that the deep
  // stream fails for its nesting and not for its content.
  std::string shallow = scal({10}) + gps5(375, 100);
  for (int i = 0; i < 5; ++i) shallow = nest("DEVC", shallow);
  expect_loc(parse_gpmf_gps(shallow), Location{37.5, 10.0}, "five levels");
}

TEST(ProtobufReader, Messages) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<Location> want;
  };
  std::string ten = position(37.7749, -122.4194), eleven;
  // Ten wrappings must still be read and eleven must not, which pins the depth limit from both
  // sides.
  for (int i = 0; i < 10; ++i) ten = fmsg(4, ten);
  eleven = fmsg(4, ten);
  // Radians are converted by 180/π: 0.5 becomes 28.6479 and -1.0 becomes -57.2958. The radian
  // reading needs both values in range, so 0.5 with 4.0 stays in degrees because 4.0 exceeds π.
  const std::vector<Case> cases = {
      {"degrees", position(37.7749, -122.4194), Location{37.7749, -122.4194}},
      // Without the degrees flag, values within ±π/2, ±π are radians.
      {"small values with field 1 = 0", fvar(1, 0) + position(0.5, -1.0), Location{28.64788975654116, -57.29577951308232}},
      {"small values without field 1", position(0.5, -1.0), Location{28.64788975654116, -57.29577951308232}},
      {"latitude within π/2, longitude past π: degrees", position(0.5, 4.0), Location{0.5, 4.0}},
      {"small values with field 1 = 1", fvar(1, 1) + position(0.5, -1.0), Location{0.5, -1.0}},
      {"last occurrence counts", position(1, 1) + position(47.0, 8.0), Location{47.0, 8.0}},
      {"extra field 4: nested fields are searched", position(10, 10) + fvar(4, 9) + fmsg(5, position(47.0, 8.0)),
       Location{47.0, 8.0}},
      {"field 1 of 2 is not a position", fvar(1, 2) + position(47.0, 8.0), std::nullopt},
      {"ten levels down", ten, Location{37.7749, -122.4194}},
      {"eleven levels down", eleven, std::nullopt},
      {"latitude 91", position(91.0, 10.0), std::nullopt},
      {"latitude -1e9", position(-1e9, 10.0), std::nullopt},
      {"not a number", position(std::nan(""), 10.0), std::nullopt},
      {"0,0", position(0, 0), std::nullopt},
      {"not a message at the top level", "\x07garbage" + fmsg(4, position(47.0, 8.0)), std::nullopt},
      {"field number 0", fvar(0, 1) + position(47.0, 8.0), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) expect_loc(parse_binary_telemetry_gps(c.bytes), c.want, c.what);
}

TEST(ProtobufReader, DamagedStreams) {
  // Varints: ten bytes at most; an eleventh continuation byte or a cut-off varint gives none.
  std::size_t pos = 0;
  // Nine bytes of seven set bits fill bits 0 to 62 and the last byte sets bit 63, which gives
  // UINT64_MAX.
  const std::string ten = std::string(9, '\xFF') + "\x01";
  EXPECT_EQ(read_varint(ten, pos), std::optional<std::uint64_t>(UINT64_MAX));
  EXPECT_EQ(pos, 10u);
  pos = 0;
  EXPECT_FALSE(read_varint(std::string(10, '\x80') + "\x01", pos));
  EXPECT_EQ(pos, 0u);
  pos = 0;
  EXPECT_FALSE(read_varint("\x80\x80", pos));

  const std::string good = fmsg(4, fvar(1, 1) + position(47.0, 8.0));
  // Each cut leaves the outer length larger than the bytes behind it, or no complete length at
  // all, so no prefix may yield the position it partly holds.
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(parse_binary_telemetry_gps(good.substr(0, n))) << n;
  // A length far past the end, and an 11-byte varint as a key.
  EXPECT_FALSE(parse_binary_telemetry_gps(varint(4 << 3 | 2) + varint(UINT64_MAX) + "xx"));
  // A valid position follows the bad key, so an empty result shows that the parse stops there
  // instead of skipping ahead.
  EXPECT_FALSE(parse_binary_telemetry_gps(std::string(10, '\x80') + "\x01" + position(47.0, 8.0)));
  // 10,000 nested messages: bounded by the depth limit.
  std::string deep = position(47.0, 8.0);
  for (int i = 0; i < 10000; ++i) deep = fmsg(4, deep);
  EXPECT_FALSE(parse_binary_telemetry_gps(deep));
}

}  // namespace
}  // namespace tolvane::places
