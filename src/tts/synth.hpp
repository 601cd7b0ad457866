// Speech synthesis on a loaded engine: the greedy speech-token loop (turbo and multilingual
// sets), the waveform decoder and the synthesis task that picks the path of the loaded set.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tts/engine.hpp"
#include "util/result.hpp"

namespace tolvane::tts {

inline constexpr std::int64_t kSpeechStartToken = 6561;
inline constexpr std::int64_t kSpeechStopToken = 6562;
inline constexpr int kMaxSpeechSteps = 1024;
inline constexpr float kRepetitionPenalty = 1.2f;
inline constexpr float kExaggeration = 0.5f;
inline constexpr std::int64_t kDecoderPadToken = 4299;
// A text of more tokens is refused before any model runs: the first step would feed them all
// at once, far more than the 1024 speech tokens of one narration can speak.
inline constexpr std::size_t kMaxTextTokens = 1024;

struct GeneratedSpeech {
  std::vector<std::int64_t> speech_tokens;  // without the start token and a final stop token
  std::vector<std::int64_t> audio_tokens;   // the reference's own tokens
  std::vector<float> speaker_embeddings;
  std::vector<float> speaker_features;
};

// Every entry of `generated` below the row's size (repeats and the start token included)
// scales its value: a negative one by 1.2, any other divided by 1.2.
void apply_repetition_penalty(std::span<float> row, std::span<const std::int64_t> generated);
// The index of the strictly greatest value, the lowest on ties; NaN never wins; 0 for a row
// without a finite or infinite maximum.
std::int64_t greedy_token(std::span<const float> row);

// Multilingual text ids: 2352 … 6560 become 1.
std::vector<std::int64_t> remap_text_ids(std::vector<std::int64_t> ids);
// The embedding positions of the text ids: index − 1, and 0 for ids of 6561 and above.
std::vector<std::int64_t> text_position_ids(std::span<const std::int64_t> ids);

// Turbo set: speech tokens and the speaker conditioning for `text` in the voice of `reference`.
Result<GeneratedSpeech> synthesize_speech(TtsEngine& engine, std::string_view text, std::span<const float> reference);
// Multilingual set: the waveform of a prepared text.
Result<std::vector<float>> synthesize_speech_ml(TtsEngine& engine, std::string_view text,
                                                std::span<const float> reference);
// The decoder's waveform (24 kHz mono) of speech tokens in the speaker's voice; the features
// must be whole frames of 80 values.
Result<std::vector<float>> decode_speech(TtsEngine& engine, std::vector<std::int64_t> tokens,
                                         std::span<const float> speaker_embeddings,
                                         std::span<const float> speaker_features);

// The whole synthesis of one narration on the set of `engine`.
Result<std::vector<float>> tts_synthesis_task(const std::shared_ptr<TtsEngine>& engine, const std::string& text,
                                              const std::vector<float>& reference, bool multilingual);

// Time this process has spent inside the speech sessions' runs (for the benchmark).
std::chrono::nanoseconds tts_session_run_time();

}  // namespace tolvane::tts
