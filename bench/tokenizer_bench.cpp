// Encoding speed of the tokenizer on the test fixtures (CLIP-, BERT- and T5-style pipelines)
// for a typical search query and a paragraph. Set TOLVANE_TOKENIZER_JSON to a real
// tokenizer.json to measure that file instead.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "build_config.hpp"
#include "tokenizer/tokenizer.hpp"

namespace {

using tolvane::platform::tokenizer::Tokenizer;

// Loads each named tokenizer once and returns a reference into the static map, which stays valid
// because std::map does not move its entries when others are added. A file that fails to load is
// stored as an empty Tokenizer, so that name is not tried again.
const Tokenizer& fixture(const std::string& name) {
  static std::map<std::string, Tokenizer> loaded;
  auto it = loaded.find(name);
  if (it == loaded.end()) {
    std::filesystem::path path =
        std::filesystem::path(tolvane::build::kProjectDir) / "tests/data/tokenizers" / name;
    // The override replaces the path whatever the name, so the clip, bert and t5 cases then all
    // measure the same file.
    if (const char* override_path = std::getenv("TOLVANE_TOKENIZER_JSON")) path = override_path;
    auto t = Tokenizer::from_file(path);
    it = loaded.emplace(name, t.ok() ? *t : Tokenizer{}).first;
  }
  return it->second;
}

const std::string kQuery = "a red car parked by the sea at sunset";
const std::string kParagraph =
    "People walking in the city at night, photographs of cats and dogs playing; a close-up "
    "photo of a flower in red, blue, green and yellow colours. Café, naïve, straße, 日本語, "
    "emoji 😀 and numbers 1234567 — the quick brown fox jumps over the lazy dog!";

void encode(benchmark::State& state, const char* name, const std::string& text) {
  // A copy, because the cached tokenizer is const and the next line changes its settings.
  Tokenizer tok = fixture(name);
  tok.with_truncation(77).with_padding(77, 0);
  for (auto _ : state) {
    auto enc = tok.encode(text);
    benchmark::DoNotOptimize(enc);
    if (!enc.ok()) state.SkipWithError(enc.error().c_str());
  }
  // Counts the UTF-8 bytes of the whole text for each iteration, so "é" counts as two and "日" as
  // three.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK_CAPTURE(encode, clip_query, "clip.json", kQuery);
BENCHMARK_CAPTURE(encode, clip_paragraph, "clip.json", kParagraph);
BENCHMARK_CAPTURE(encode, bert_query, "bert.json", kQuery);
BENCHMARK_CAPTURE(encode, bert_paragraph, "bert.json", kParagraph);
BENCHMARK_CAPTURE(encode, t5_query, "t5.json", kQuery);
BENCHMARK_CAPTURE(encode, t5_paragraph, "t5.json", kParagraph);
