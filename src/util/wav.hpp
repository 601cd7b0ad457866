// Small RIFF/WAVE reading and writing: PCM integer (8, 16, 24, 32 bits) and 32-bit float data,
// any channel count, chunks other than "fmt ", "fact" and "data" skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "util/result.hpp"

namespace tolvane::util {

struct WavFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;
  bool is_float = false;
};

// The format and the number of frames (samples per channel) of a WAV file, checked as far as
// reading its samples would check it, without reading the samples.
struct WavInfo {
  WavFormat format;
  std::uint64_t frames = 0;
};
Result<WavInfo> inspect_wav(const std::filesystem::path& path);

// Every sample in file order, channels interleaved. Integer samples are scaled to [-1, 1) by
// their own bit depth (a 16-bit value v becomes v / 32768); float samples are taken unchanged.
Result<std::vector<float>> read_wav_samples(const std::filesystem::path& path);

// The 16-bit value of a float sample: clamped to [-1, 1], times 32767, truncated toward zero;
// not-a-number becomes 0.
std::int16_t float_to_pcm16(float s);

// Writes a mono 16-bit PCM WAV file (created or truncated) holding `samples`.
Status write_wav_mono16(const std::filesystem::path& path, std::span<const float> samples,
                        std::uint32_t sample_rate);

}  // namespace tolvane::util
