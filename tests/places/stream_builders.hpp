// Builders of GPMF items and protocol-buffer fields for telemetry tests.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace tolvane::test::streams {

// ---- GPMF builders (big-endian) ----

inline std::string be(std::uint64_t v, int bytes) {
  // Only the low bytes of v are written, highest first: be(0x0102, 2) gives 01 02. Higher bits are
  // dropped silently.
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// The header is the key, one type byte, one size byte and a two-byte repeat, so a four-character
// key gives 8 bytes. Size times repeat must equal the payload length without padding, because
// nothing here checks it.
inline std::string klv(const std::string& key, char type, int size, int repeat, const std::string& payload) {
  std::string s = key + std::string(1, type) + std::string(1, static_cast<char>(size)) + be(repeat, 2) + payload;
  while (s.size() % 4) s.push_back('\0');
  return s;
}
inline std::string nest(const std::string& key, const std::string& inner) {
  // A container's structure size × repeat covers its payload (padded items are multiples of 4).
  return klv(key, 0, 4, static_cast<int>(inner.size() / 4), inner);
}
inline std::string scal(std::initializer_list<std::int32_t> v) {
  std::string p;
  for (auto x : v) p += be(static_cast<std::uint32_t>(x), 4);
  return klv("SCAL", 'l', 4, static_cast<int>(v.size()), p);
}
inline std::string gpsf(std::uint32_t fix) { return klv("GPSF", 'L', 4, 1, be(fix, 4)); }
inline std::string gps5(std::int32_t lat, std::int32_t lon) {
  // Two coordinates of 4 bytes plus 12 zero bytes make up the declared 20.
  std::string p = be(static_cast<std::uint32_t>(lat), 4) + be(static_cast<std::uint32_t>(lon), 4) + std::string(12, '\0');
  return klv("GPS5", 'l', 20, 1, p);
}
inline std::string gps9(std::int32_t lat, std::int32_t lon, std::uint16_t fix) {
  // 8 bytes of coordinates, 22 zero bytes and the 2-byte fix make 32, which puts the fix last in
  // the record.
  std::string p = be(static_cast<std::uint32_t>(lat), 4) + be(static_cast<std::uint32_t>(lon), 4) + std::string(22, '\0') +
                  be(fix, 2);
  return klv("GPS9", '?', 32, 1, p);
}

// ---- Protocol-buffer builders ----

inline std::string varint(std::uint64_t v) {
  std::string s;
  // The loop body runs before the test so that 0 still yields one byte. 300 becomes AC 02: the low
  // seven bits with the continuation bit set, then 2.
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    s.push_back(static_cast<char>(b));
  } while (v);
  return s;
}
inline std::string f64(int field, double d) {
  // Shift binds tighter than |, so field 2 gives 2 * 8 + 1 = 17. Wire type 1 means eight bytes,
  // lowest first, unlike the GPMF builders.
  std::string s = varint(static_cast<std::uint64_t>(field) << 3 | 1);
  const auto bits = std::bit_cast<std::uint64_t>(d);
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  return s;
}
inline std::string fvar(int field, std::uint64_t v) { return varint(static_cast<std::uint64_t>(field) << 3) + varint(v); }
inline std::string fmsg(int field, const std::string& inner) {
  // The length counts the encoded bytes of inner, so nested messages have to be built from the
  // inside out.
  return varint(static_cast<std::uint64_t>(field) << 3 | 2) + varint(inner.size()) + inner;
}
inline std::string position(double lat, double lon) { return f64(2, lat) + f64(3, lon); }

}  // namespace tolvane::test::streams
