/*
 * Reads WAV files into interleaved float samples and writes mono 16-bit PCM ones. Both readers go
 * through open_wav, which walks the chunks, has parse_fmt check the format and hands back the
 * stream standing at the first sample byte. inspect_wav stops there, while read_wav_samples goes
 * on reading from that position. The sample loop relies on the size and alignment checks made on
 * opening to split the data into whole samples.
 */
#include "util/wav.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

namespace tolvane::util {
namespace fs = std::filesystem;

namespace {

std::uint32_t le32(const unsigned char* p) {
  // Each byte is widened before its shift: p[3] << 24 as a plain int could run into the sign bit.
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

Error wav_error(std::string what) { return fail("WAV format error: " + what); }

// An open WAV file positioned at the start of its data chunk.
struct WavData {
  std::ifstream in;
  WavInfo info;
  std::uint64_t data_bytes = 0;
};

// On success channels, rate and bits are nonzero and bits is a multiple of 8, so the frame size
// open_wav divides by is never zero.
Result<WavFormat> parse_fmt(const std::vector<unsigned char>& c) {
  if (c.size() < 16) return wav_error("invalid fmt chunk size");
  WavFormat f;
  std::uint16_t tag = le16(&c[0]);
  f.channels = le16(&c[2]);
  f.sample_rate = le32(&c[4]);
  const std::uint16_t block_align = le16(&c[12]);
  f.bits = le16(&c[14]);
  if (tag == 0xFFFE) {  // WAVE_FORMAT_EXTENSIBLE: the sub-format's first two bytes are the tag
    if (c.size() < 40) return wav_error("invalid extensible fmt chunk");
    tag = le16(&c[24]);
  }
  if (tag == 1) {
    if (f.bits != 8 && f.bits != 16 && f.bits != 24 && f.bits != 32) return wav_error("unsupported PCM bit depth");
  } else if (tag == 3) {
    if (f.bits != 32) return wav_error("only 32-bit float samples are supported");
    f.is_float = true;
  } else {
    return wav_error("unsupported format tag " + std::to_string(tag));
  }
  if (f.channels == 0) return wav_error("no channels");
  if (f.sample_rate == 0) return wav_error("sample rate is zero");
  // The frame size is derived from channels and bits, and the stored one must agree: 2 channels of
  // 24 bits need 6.
  if (block_align != std::uint32_t(f.channels) * (f.bits / 8)) return wav_error("invalid block align");
  return f;
}

Result<WavData> open_wav(const fs::path& path) {
  WavData w;
  w.in.open(path, std::ios::binary);
  // Streams do not promise to set errno, so a zero falls back to ENOENT rather than reporting
  // success as the reason.
  if (!w.in) return fail(std::string("cannot open WAV file: ") + std::strerror(errno ? errno : ENOENT));
  std::error_code ec;
  const std::uint64_t file_size = fs::file_size(path, ec);
  if (ec) return fail("cannot open WAV file: " + ec.message());
  std::array<unsigned char, 12> head{};
  if (!w.in.read(reinterpret_cast<char*>(head.data()), 12)) return wav_error("no RIFF tag found");
  if (std::memcmp(head.data(), "RIFF", 4) != 0) return wav_error("no RIFF tag found");
  if (std::memcmp(head.data() + 8, "WAVE", 4) != 0) return wav_error("no WAVE tag found");
  std::uint64_t pos = 12;
  std::optional<WavFormat> format;
  while (true) {
    std::array<unsigned char, 8> ch{};
    if (!w.in.read(reinterpret_cast<char*>(ch.data()), 8)) return wav_error(format ? "no data chunk" : "no fmt chunk");
    pos += 8;
    const std::uint32_t size = le32(ch.data() + 4);
    if (std::memcmp(ch.data(), "fmt ", 4) == 0) {
      // The cap bounds the allocation below, whatever size the file claims. pos is 64-bit, so the
      // sum cannot wrap.
      if (size > 1024 || pos + size > file_size) return wav_error("invalid fmt chunk size");
      std::vector<unsigned char> body(size);
      if (!w.in.read(reinterpret_cast<char*>(body.data()), size)) return wav_error("invalid fmt chunk size");
      TOLVANE_TRY_ASSIGN(auto f, parse_fmt(body));
      format = f;
    } else if (std::memcmp(ch.data(), "data", 4) == 0) {
      // The frame size comes from the format, so fmt has to precede data.
      if (!format) return wav_error("data chunk before fmt chunk");
      const std::uint64_t block = std::uint64_t(format->channels) * (format->bits / 8);
      if (pos + size > file_size) return wav_error("data chunk is truncated");
      if (size % block != 0) return wav_error("data chunk holds a partial frame");
      w.info.format = *format;
      w.info.frames = size / block;
      w.data_bytes = size;
      // Returns without seeking: the next read yields the first sample. Chunks after the data are
      // not looked at.
      return w;
    } else {
      // Chunks are padded to an even length, so a 5-byte chunk takes up 6.
      w.in.seekg(std::streamoff(size + (size & 1)), std::ios::cur);
    }
    pos += size + (size & 1);
    // Seeking past the end of a file need not fail, so the counted position is checked as well.
    if (!w.in || pos > file_size) return wav_error(format ? "no data chunk" : "no fmt chunk");
  }
}

}  // namespace

Result<WavInfo> inspect_wav(const fs::path& path) {
  TOLVANE_TRY_ASSIGN(auto w, open_wav(path));
  return w.info;
}

Result<std::vector<float>> read_wav_samples(const fs::path& path) {
  TOLVANE_TRY_ASSIGN(auto w, open_wav(path));
  const WavFormat f = w.info.format;
  const std::size_t width = f.bits / 8;
  const std::uint64_t count = w.data_bytes / width;
  std::vector<float> out;
  out.reserve(count);
  std::vector<unsigned char> buf(std::size_t(1) << 16);
  std::uint64_t left = w.data_bytes;
  // Maps integers to [-1, 1]: for 16 bits the scale is 2^-15, so -32768 becomes -1.0 and 16384
  // becomes 0.5.
  const float scale = f.is_float ? 1.0f : std::ldexp(1.0f, -(f.bits - 1));
  while (left > 0) {
    // Rounds the read down to whole samples so that none is split between two reads: at width 3,
    // 65536 - 65536 % 9 = 65529 bytes. The last read is whole too, since the data size is a
    // multiple of the frame.
    const std::size_t n = std::size_t(std::min<std::uint64_t>(left, buf.size() - buf.size() % (width * 3)));
    if (!w.in.read(reinterpret_cast<char*>(buf.data()), std::streamsize(n))) return wav_error("failed to read samples");
    left -= n;
    for (std::size_t i = 0; i < n; i += width) {
      const unsigned char* p = &buf[i];
      float v = 0;
      if (f.is_float) {
        std::uint32_t bits = le32(p);
        std::memcpy(&v, &bits, 4);
      } else if (width == 1) {
        v = float(int(p[0]) - 128) * scale;  // 8-bit WAV samples are unsigned
      } else if (width == 2) {
        v = float(std::int16_t(le16(p))) * scale;
      } else if (width == 3) {
        // The three bytes fill the top of the word, then the signed shift brings them down with
        // the sign extended: FF FF FF becomes 0xFFFFFF00, then -1.
        std::int32_t x = std::int32_t(std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 24) >> 8;
        v = float(x) * scale;
      } else {
        v = float(double(std::int32_t(le32(p))) * double(scale));
      }
      out.push_back(v);
    }
  }
  return out;
}

std::int16_t float_to_pcm16(float s) {
  // clamp lets NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(s)) return 0;
  const float c = std::clamp(s, -1.0f, 1.0f);
  // Scaling by 32767 keeps both ends in range: -1.0 gives -32767, and 0.5 gives 16383 from
  // 16383.5.
  return static_cast<std::int16_t>(c * 32767.0f);  // conversion truncates toward zero
}

Status write_wav_mono16(const fs::path& path, std::span<const float> samples, std::uint32_t sample_rate) {
  const std::uint64_t data_bytes = std::uint64_t(samples.size()) * 2;
  // The RIFF size field is 32 bits wide and counts the data plus the 36 header bytes that follow
  // it.
  if (data_bytes + 36 > std::numeric_limits<std::uint32_t>::max()) return fail("WAV file would exceed 4 GB");
  std::string bytes;
  bytes.reserve(44 + data_bytes);
  auto put32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) bytes.push_back(char(v >> (8 * i))); };
  auto put16 = [&](std::uint16_t v) { bytes.push_back(char(v)); bytes.push_back(char(v >> 8)); };
  bytes += "RIFF";
  put32(std::uint32_t(36 + data_bytes));
  bytes += "WAVEfmt ";
  // The fmt body is 16 bytes: tag 1 (PCM), one channel, sample rate, bytes per second, 2-byte
  // frames, 16 bits. At 16000 Hz the byte rate is 32000.
  put32(16);
  put16(1);
  put16(1);
  put32(sample_rate);
  put32(sample_rate * 2);
  put16(2);
  put16(16);
  bytes += "data";
  put32(std::uint32_t(data_bytes));
  for (float s : samples) put16(std::uint16_t(float_to_pcm16(s)));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(std::string(std::strerror(errno ? errno : EIO)) + ": " + path.string());
  out.write(bytes.data(), std::streamsize(bytes.size()));
  // Closing flushes the buffer, so a write that fails only then is still caught by the check
  // below.
  out.close();
  if (!out) return fail(std::string(std::strerror(errno ? errno : EIO)) + ": " + path.string());
  return {};
}

}  // namespace tolvane::util
