/*
 * Compares the WAV reader and writer with independent tools: sox and ffmpeg create files for the
 * reader, and ffprobe and sox read what the writer made. The sox, ffmpeg and ffprobe programs
 * therefore have to be installed and on the search path. sox_floats turns a file into raw 32-bit
 * floats, which serve as the expected samples for read_wav_samples. Each test works in its own
 * temporary folder.
 */
#include "util/wav.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "helpers/temp_dir.hpp"
#include "platform/process.hpp"

namespace tolvane::util {
namespace {

namespace fs = std::filesystem;

// A program that can't be started is recorded as a failure and yields a default ProcessOutput, so
// the caller carries on instead of dereferencing an empty result.
platform::ProcessOutput run(std::vector<std::string> argv) {
  auto r = platform::run_process({std::move(argv)});
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : platform::ProcessOutput{};
}

// Binary mode matters: text mode may translate line endings on some platforms and change the
// sample bytes.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// sox's own float rendering of a file, as the reference for our reader.
std::vector<float> sox_floats(const fs::path& wav, const fs::path& raw) {
  EXPECT_TRUE(run({"sox", wav.string(), "-t", "raw", "-e", "floating-point", "-b", "32", raw.string()}).success());
  const std::string b = read_bytes(raw);
  // Four bytes make one float. memcpy copies them without any alignment demand on the string's
  // buffer, and takes the machine's byte order as that of the raw file.
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

TEST(Wav, ReadsWhatSoxWritesAtEveryDepth) {
  test::TempDir dir;
  struct Case {
    std::vector<std::string> encoding;
    int channels;
    std::uint16_t bits;
    bool is_float;
  };
  const std::vector<Case> cases = {
      {{"-e", "unsigned-integer", "-b", "8"}, 1, 8, false},
      {{"-e", "signed-integer", "-b", "16"}, 2, 16, false},
      {{"-e", "signed-integer", "-b", "24"}, 1, 24, false},
      {{"-e", "signed-integer", "-b", "32"}, 3, 32, false},
      {{"-e", "floating-point", "-b", "32"}, 2, 32, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    const fs::path wav = dir.path() / "in.wav";
    std::vector<std::string> argv = {"sox", "-n", "-r", "11025", "-c", std::to_string(c.channels)};
    argv.insert(argv.end(), c.encoding.begin(), c.encoding.end());
    argv.insert(argv.end(), {wav.string(), "synth", "0.05", "sine", "440", "sine", "300", "sine", "123", "gain", "-1"});
    ASSERT_TRUE(run(argv).success());
    auto info = inspect_wav(wav);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->format.channels, c.channels);
    EXPECT_EQ(info->format.sample_rate, 11025u);
    EXPECT_EQ(info->format.bits, c.bits);
    EXPECT_EQ(info->format.is_float, c.is_float);
    // 0.05 s at 11025 Hz is 551.25 frames, of which 551 whole ones are written.
    EXPECT_EQ(info->frames, 551u);
    auto ours = read_wav_samples(wav);
    ASSERT_TRUE(ours.ok()) << ours.error();
    const auto theirs = sox_floats(wav, dir.path() / "ref.raw");
    ASSERT_EQ(ours->size(), theirs.size());
    // frames counts one sample per channel, while the sample vector holds all channels: 3 channels
    // give 551 * 3 = 1653 values.
    ASSERT_EQ(ours->size(), 551u * c.channels);
    // ASSERT stops at the first sample that differs, so a wrong decoding doesn't print hundreds of
    // failures.
    for (std::size_t i = 0; i < theirs.size(); ++i) ASSERT_NEAR((*ours)[i], theirs[i], 1e-6) << i;
  }
}

TEST(Wav, SkipsOtherChunksAndReadsExtensibleFormat) {
  test::TempDir dir;
  const fs::path wav = dir.path() / "tagged.wav";
  // ffmpeg writes a LIST chunk before the data; six channels make it write WAVE_FORMAT_EXTENSIBLE.
  ASSERT_TRUE(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=500:duration=0.1:sample_rate=8000",
                   "-ac", "6", "-metadata", "title=x", "-c:a", "pcm_s16le", wav.string()})
                  .success());
  auto info = inspect_wav(wav);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->format.channels, 6);
  EXPECT_EQ(info->frames, 800u);
  auto s = read_wav_samples(wav);
  ASSERT_TRUE(s.ok()) << s.error();
  // 0.1 s at 8000 Hz gives 800 frames, and six channels make 4800 samples.
  EXPECT_EQ(s->size(), 4800u);
  const auto theirs = sox_floats(wav, dir.path() / "ref.raw");
  ASSERT_EQ(theirs.size(), s->size());
  // Exact equality is possible here because each 16-bit value divided by 32768 fits a float
  // without rounding.
  EXPECT_EQ(*s, theirs);
}

TEST(Wav, RefusesDamagedFiles) {
  test::TempDir dir;
  const fs::path good = dir.path() / "good.wav";
  ASSERT_TRUE(write_wav_mono16(good, std::vector<float>(100, 0.25f), 24000).ok());
  const std::string bytes = read_bytes(good);
  auto with = [&](std::string b) {
    const fs::path p = dir.path() / "bad.wav";
    std::ofstream(p, std::ios::binary | std::ios::trunc) << b;
    return p;
  };
  std::string float64 = bytes;
  float64[20] = 3;   // float tag
  float64[34] = 64;  // 64 bits per sample
  std::string partial = bytes;
  partial[40] = 3;  // data size 3: one and a half samples
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"missing", dir.path() / "none.wav"},
      {"text", with("just some words in a file named .wav\n")},
      {"empty", with("")},
      {"truncated", with(bytes.substr(0, bytes.size() - 10))},
      {"header only", with(bytes.substr(0, 30))},
      {"float64", with(float64)},
      {"partial frame", with(partial)},
  };
  for (const auto& [name, p] : cases) {
    EXPECT_FALSE(read_wav_samples(p).ok()) << name;
    EXPECT_FALSE(inspect_wav(p).ok()) << name;
  }
}

TEST(Wav, WritesMono16ThatFfprobeAndSoxRead) {
  test::TempDir dir;
  const fs::path wav = dir.path() / "out.wav";
  // Covers clamping (1.5 becomes 32767), truncation toward zero (0.5 * 32767 = 16383.5 becomes
  // 16383, and -0.00001 becomes 0) and NaN, which is written as silence.
  const std::vector<float> samples = {1.5f, -1.5f, 0.5f, -0.00001f, std::nanf(""), 1.0f, -1.0f, 0.0f};
  ASSERT_TRUE(write_wav_mono16(wav, samples, 24000).ok());
  // nw=1 leaves out the section header and footer, so the output is just the key=value lines
  // compared below.
  const auto probe = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels",
                          "-of", "default=nw=1", wav.string()});
  EXPECT_EQ(probe.out, "codec_name=pcm_s16le\nsample_rate=24000\nchannels=1\n");
  const fs::path raw = dir.path() / "out.raw";
  ASSERT_TRUE(run({"sox", wav.string(), "-t", "raw", raw.string()}).success());
  const std::string b = read_bytes(raw);
  ASSERT_EQ(b.size(), samples.size() * 2);
  std::vector<std::int16_t> v(samples.size());
  std::memcpy(v.data(), b.data(), b.size());
  EXPECT_EQ(v, (std::vector<std::int16_t>{32767, -32767, 16383, 0, 0, 32767, -32767, 0}));
  auto back = read_wav_samples(wav);
  ASSERT_TRUE(back.ok());
  // Writing scales by 32767 but reading divides by 32768, so 0.5 comes back slightly smaller, as
  // 16383 / 32768.
  EXPECT_FLOAT_EQ((*back)[2], 16383.0f / 32768.0f);
  // An empty waveform is a valid file of no frames.
  ASSERT_TRUE(write_wav_mono16(wav, {}, 24000).ok());
  EXPECT_EQ(inspect_wav(wav)->frames, 0u);
}

}  // namespace
}  // namespace tolvane::util
