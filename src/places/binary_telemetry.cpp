/*
 * Searches two binary telemetry formats for the first plausible position. parse_gpmf_gps walks a
 * tree of big-endian GPMF items, carrying the scale and fix values seen so far on a level to the
 * GPS item that follows them. parse_binary_telemetry_gps reads protobuf wire data without a schema
 * and recognises a position message by the shape of its fields. Both go depth first with a limit
 * on nesting, leave the final judgement to is_plausible_location, and answer malformed input with
 * nothing rather than an error.
 */
#include "places/binary_telemetry.hpp"

#include <bit>
#include <cstring>
#include <vector>

namespace tolvane::places {
namespace {

// GPMF containers nest a few levels deep in real streams; deeper data is not followed, so a
// crafted stream cannot exhaust the stack.
constexpr unsigned kMaxGpmfDepth = 64;
// A message at this depth is still tested as a position, but its fields are not entered; counted
// from 0, that allows eleven levels.
constexpr unsigned kMaxMessageDepth = 10;

std::uint32_t be32(const unsigned char* p) {
  // Each byte is widened to unsigned before the shift, so a high top byte does not run into an
  // int's sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Reads size × repeat bytes, which the caller must have checked. A type or size that is not
// handled gives an empty list, and gpmf_level then gives up on that level at its next GPS item.
std::vector<double> scale_values(char type, std::size_t size, std::size_t repeat, const unsigned char* p) {
  std::vector<double> out;
  if (repeat == 0) return out;
  const bool wide = (type == 'l' || type == 'L') && size == 4;
  const bool narrow = (type == 's' || type == 'S') && size == 2;
  if (!wide && !narrow) return out;
  out.reserve(repeat);
  for (std::size_t i = 0; i < repeat; ++i) {
    const unsigned char* q = p + i * size;
    if (type == 'l') out.push_back(static_cast<std::int32_t>(be32(q)));
    else if (type == 'L') out.push_back(be32(q));
    else if (type == 's') out.push_back(static_cast<std::int16_t>(be16(q)));
    else out.push_back(be16(q));
  }
  return out;
}

std::optional<Location> gpmf_level(const unsigned char* data, std::size_t len, unsigned depth) {
  // Scale and fix belong to one level: a nested container starts without them, and they must come
  // before the GPS item that uses them.
  std::vector<double> scale;
  std::optional<std::uint32_t> fix;
  std::size_t off = 0;
  // `off` never passes `len`, which keeps this unsigned subtraction from wrapping; the check at
  // the end of the loop maintains that.
  while (len - off >= 8) {
    const unsigned char* h = data + off;
    const char type = static_cast<char>(h[4]);
    const std::size_t size = h[5];
    const std::size_t repeat = be16(h + 6);
    const std::size_t payload = size * repeat;  // at most 255 × 65535: no overflow
    if (payload > len - off - 8) break;
    const unsigned char* p = h + 8;
    const std::string_view key(reinterpret_cast<const char*>(h), 4);
    // Payloads are padded to a multiple of four, so one of 10 bytes takes 12 after the 8-byte
    // header.
    const std::size_t next = off + 8 + ((payload + 3) & ~std::size_t{3});

    if (type == 0) {
      // A container below the depth limit is stepped over, and the search goes on with the item
      // after it.
      if (depth + 1 < kMaxGpmfDepth)
        if (auto loc = gpmf_level(p, payload, depth + 1)) return loc;
    } else if (key == "SCAL") {
      scale = scale_values(type, size, repeat, p);
    } else if (key == "GPSF") {
      if (type == 'L') fix = payload >= 4 ? std::optional<std::uint32_t>(be32(p)) : std::nullopt;
    } else if ((key == "GPS5" || key == "GPS9") && size >= 8) {
      std::optional<std::uint32_t> item_fix = fix;
      // GPS9 carries its fix in bytes 30 and 31 of the sample, so the level's GPSF value is not
      // used for it.
      if (key == "GPS9") item_fix = payload >= 32 ? std::optional<std::uint32_t>(be16(p + 30)) : std::nullopt;
      if (scale.empty()) break;
      // A known fix below 2 skips the item; an unknown fix does not.
      const bool skip_fix = item_fix && *item_fix < 2;
      const double lat_scale = scale[0];
      // A single scale value serves both coordinates. With a scale of 10000000, a raw 377749000
      // reads as 37.7749.
      const double lon_scale = scale.size() > 1 ? scale[1] : scale[0];
      if (!skip_fix && lat_scale != 0 && lon_scale != 0) {
        if (payload < 8) break;
        // Only the first sample of the item is looked at. The cast brings back the sign of
        // southern and western coordinates.
        const double lat = static_cast<std::int32_t>(be32(p)) / lat_scale;
        const double lon = static_cast<std::int32_t>(be32(p + 4)) / lon_scale;
        if (is_plausible_location(lat, lon)) return Location{lat, lon};
      }
    }
    if (next > len) break;
    off = next;
  }
  return std::nullopt;
}

struct Field {
  std::uint64_t number = 0;
  unsigned wire = 0;
  std::uint64_t value = 0;
  std::string_view span;
};

double le_double(std::uint64_t bits) { return std::bit_cast<double>(bits); }

std::uint64_t le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Succeeds only when the bytes divide into whole fields to the very end. That strictness lets the
// caller try arbitrary byte strings as messages, since most text or raw data breaks a rule on the
// way.
bool read_message(std::string_view bytes, std::vector<Field>& fields) {
  std::size_t pos = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  while (pos < bytes.size()) {
    auto key = read_varint(bytes, pos);
    if (!key) return false;
    Field f;
    // The low three bits of the key are the wire type and the rest the field number: key 0x11 is
    // field 2 with wire type 1.
    f.number = *key >> 3;
    f.wire = static_cast<unsigned>(*key & 7);
    if (f.number == 0) return false;
    const std::size_t left = bytes.size() - pos;
    switch (f.wire) {
      case 0: {
        auto v = read_varint(bytes, pos);
        if (!v) return false;
        f.value = *v;
        break;
      }
      case 1:
        if (left < 8) return false;
        f.value = le64(b + pos);
        pos += 8;
        break;
      case 2: {
        auto n = read_varint(bytes, pos);
        if (!n || *n > bytes.size() - pos) return false;
        f.span = bytes.substr(pos, static_cast<std::size_t>(*n));
        pos += static_cast<std::size_t>(*n);
        break;
      }
      case 5:
        if (left < 4) return false;
        // Four-byte values are stepped over without being kept; the field is still listed, so it
        // counts against a position message.
        pos += 4;
        break;
      default: return false;
    }
    fields.push_back(f);
  }
  return true;
}

}  // namespace

// Seven bits per byte, lowest group first: AC 02 gives 44 + 2 × 128 = 300. `pos` moves only on
// success; input that ends early or runs past ten bytes leaves it unchanged.
std::optional<std::uint64_t> read_varint(std::string_view bytes, std::size_t& pos) {
  std::uint64_t v = 0;
  std::size_t p = pos;
  for (unsigned i = 0; i < 10; ++i) {
    if (p >= bytes.size()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(bytes[p++]);
    v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) {
      pos = p;
      return v;
    }
  }
  return std::nullopt;
}

std::optional<Location> parse_gpmf_gps(std::string_view bytes) {
  return gpmf_level(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0);
}

std::optional<Location> parse_binary_telemetry_gps(std::string_view bytes, unsigned depth) {
  std::vector<Field> fields;
  if (!read_message(bytes, fields)) return std::nullopt;
  bool position = true, has_lat = false, has_lon = false;
  std::uint64_t degrees_flag = 0;
  double lat = 0, lon = 0;
  for (const auto& f : fields) {
    // A position may hold only this flag and two doubles. Any other field, or a flag above 1,
    // rules the message out, though its nested fields are still searched. Without a flag the value
    // stays 0, which means radians.
    if (f.number == 1 && f.wire == 0 && f.value <= 1) {
      degrees_flag = f.value;
      continue;
    }
    if (f.number == 2 && f.wire == 1) {
      lat = le_double(f.value);
      has_lat = true;
    } else if (f.number == 3 && f.wire == 1) {
      lon = le_double(f.value);
      has_lon = true;
    } else {
      position = false;
    }
  }
  // Without the degrees flag (field 1 = 1), values within ±π/2 and ±π are radians.
  constexpr double kPi = 3.14159265358979323846;
  if (position && has_lat && has_lon && degrees_flag == 0 && std::fabs(lat) <= kPi / 2 && std::fabs(lon) <= kPi) {
    // Degrees per radian: a latitude of 0.8 becomes about 45.84.
    lat *= 57.29577951308232;
    lon *= 57.29577951308232;
  }
  if (position && has_lat && has_lon && is_plausible_location(lat, lon)) return Location{lat, lon};
  if (depth >= kMaxMessageDepth) return std::nullopt;
  for (const auto& f : fields) {
    // A length-delimited field may be text or raw bytes as well as a message; one that does not
    // parse gives nothing and the next is tried.
    if (f.wire != 2 || f.span.empty()) continue;
    if (auto loc = parse_binary_telemetry_gps(f.span, depth + 1)) return loc;
  }
  return std::nullopt;
}

}  // namespace tolvane::places
