// Text preparation of the multilingual speech set over 100 KB of Chinese (with a Cangjie table
// covering every character used) and of Korean. Target: at most 20 ms per call.
#include <benchmark/benchmark.h>

#include <string>

#include "tokenizer/unicode.hpp"
#include "tts/synth_ml.hpp"

namespace {

namespace uni = tolvane::platform::tokenizer::unicode;

// 100 KB of text cycling through `count` characters from `first`, with punctuation mixed in.
std::string text_of(char32_t first, char32_t count) {
  std::string s;
  for (char32_t i = 0; s.size() < 100 * 1024; ++i) {
    uni::append(s, first + i % count);
    if (i % 17 == 16) uni::append(s, 0xFF0C);
  }
  return s;
}

void BM_PrepareChinese(benchmark::State& state) {
  std::string file = "[";
  for (char32_t c = 0x4E00; c < 0x4E00 + 3000; ++c) {
    std::string entry;
    uni::append(entry, c);
    // Two characters per code, so half of them are spelled with a position digit.
    const unsigned k = (c - 0x4E00) / 2;
    const std::string code = {char('a' + k % 26), char('a' + k / 26 % 26), char('a' + k / 676 % 26)};
    file += (c == 0x4E00 ? "\"" : ",\"") + entry + "\\t" + code + "\"";
  }
  file += "]";
  auto table = tolvane::tts::parse_cangjie_table(file);
  const std::string text = text_of(0x4E00, 3000);
  for (auto _ : state) benchmark::DoNotOptimize(tolvane::tts::prepare_tts_text(true, &*table, text, "zh"));
}
BENCHMARK(BM_PrepareChinese)->Unit(benchmark::kMillisecond);

void BM_PrepareKorean(benchmark::State& state) {
  const std::string text = text_of(0xAC00, 11172);
  for (auto _ : state) benchmark::DoNotOptimize(tolvane::tts::prepare_tts_text(true, nullptr, text, "ko"));
}
BENCHMARK(BM_PrepareKorean)->Unit(benchmark::kMillisecond);

}  // namespace
