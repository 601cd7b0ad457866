/*
 * Turns text and reference samples into a waveform with the four sessions of an engine. token_loop
 * embeds the text, puts the encoded reference voice before it and lets the language model pick one
 * speech token per step, feeding each token and the model's cache into the next step.
 * decode_speech then turns the reference's audio tokens and the generated ones into samples.
 * tts_synthesis_task is the entry for both sets; they differ in embedding inputs, layer count and
 * what is appended before decoding. Sessions are locked per run, not per narration, so the loop's
 * state lives in local variables.
 */
#include "tts/synth.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace tolvane::tts {
namespace {

namespace ort = inference::ort;

// Sum over all sessions and threads. Runs that overlap are each counted in full, so it can exceed
// the elapsed time. Relaxed order is enough because no other data depends on it.
std::atomic<std::int64_t> g_run_ns{0};

// Runs a session under its lock; `read` takes what it needs from the outputs before the lock
// is released.
template <class Read>
auto run_locked(LockedSession& s, const std::vector<ort::Session::Input>& inputs,
                const std::vector<std::string>& outputs, Read read) -> decltype(read(std::declval<std::vector<ort::Value>&>())) {
  std::lock_guard lock(s.mutex);
  // Taken after the lock, so waiting for another narration is not counted; a failed run is.
  const auto start = std::chrono::steady_clock::now();
  auto out = s.session.run(inputs, outputs);
  g_run_ns.fetch_add((std::chrono::steady_clock::now() - start).count(), std::memory_order_relaxed);
  TOLVANE_TRY(out);
  return read(*out);
}

// A model output that is missing from the model is named before the run, not left to the
// runtime's generic message.
Status require_outputs(const LockedSession& s, std::string_view model, const std::vector<std::string>& names) {
  const auto& have = s.session.output_names();
  for (const auto& n : names)
    if (std::find(have.begin(), have.end(), n) == have.end())
      return fail("the " + std::string(model) + " model has no output named \"" + n + "\"");
  return {};
}

// Writes {1, 5, 80} as "[1, 5, 80]", for error messages.
std::string dims_text(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// The output's shape when it has `rank` dimensions, none negative, and the data fits them.
Result<std::vector<std::int64_t>> checked_shape(const ort::Value& v, std::string_view name, std::size_t rank) {
  TOLVANE_TRY_ASSIGN(auto info, v.info());
  if (info.shape.size() != rank)
    return fail("output \"" + std::string(name) + "\" has the shape " + dims_text(info.shape) + ", expected " +
                std::to_string(rank) + " dimensions");
  std::size_t count = 1;
  for (auto d : info.shape) {
    if (d < 0) return fail("output \"" + std::string(name) + "\" has the shape " + dims_text(info.shape));
    // A dimension of 0 is allowed and makes the count 0. For {1, 5, 80} the tensor has to hold 400
    // elements.
    count *= static_cast<std::size_t>(d);
  }
  if (count != info.element_count) return fail("output \"" + std::string(name) + "\" does not fill its shape");
  return info.shape;
}

// The span points into a tensor that is destroyed when run_locked returns, so data needed later
// has to be copied inside `read`.
template <class T>
Result<std::vector<T>> copy_out(Result<std::span<const T>> data) {
  TOLVANE_TRY_ASSIGN(auto span, std::move(data));
  return std::vector<T>(span.begin(), span.end());
}

// Gives "present.3.key" for stem "present.", layer 3 and key true.
std::string layer_name(std::string_view stem, int layer, bool key) {
  return std::string(stem) + std::to_string(layer) + (key ? ".key" : ".value");
}

// Filled once, at step 0 of token_loop, and handed to decode_speech after the loop.
struct Conditioning {
  std::vector<std::int64_t> audio_tokens;
  std::vector<float> speaker_embeddings;
  std::vector<float> speaker_features;
};

struct LoopSet {
  int layers;     // 24 turbo, 30 multilingual
  bool ml;        // embedding positions and exaggeration; no position ids for the language model
};

// The greedy loop shared by both sets. Answers the generated list (start token first) and the
// conditioning of the reference.
Result<std::vector<std::int64_t>> token_loop(TtsEngine& e, const LoopSet& set, std::vector<std::int64_t> ids,
                                             std::vector<std::int64_t> embed_positions,
                                             std::span<const float> reference, Conditioning& cond) {
  std::vector<std::string> lm_outputs = {"logits"};
  std::vector<std::string> past_names;
  for (int i = 0; i < set.layers; ++i)
    for (bool key : {true, false}) {
      // Both lists grow together, so past_names[i] belongs to lm_outputs[i + 1], with "logits" in
      // front. The cache handover below relies on this offset. 24 layers give 48 cache tensors and
      // 49 outputs.
      lm_outputs.push_back(layer_name("present.", i, key));
      past_names.push_back(layer_name("past_key_values.", i, key));
    }
  TOLVANE_TRY(require_outputs(e.embed_tokens, "embed_tokens", {"inputs_embeds"}));
  // The encoder's reader takes these by index, so the order here has to match out[0] to out[3]
  // below.
  const std::vector<std::string> enc_outputs = {"audio_features", "audio_tokens", "speaker_embeddings",
                                                "speaker_features"};
  TOLVANE_TRY(require_outputs(e.speech_encoder, "speech_encoder", enc_outputs));
  TOLVANE_TRY(require_outputs(e.language_model, "language_model", lm_outputs));

  // The start token is in the list from the beginning, so it takes part in the repetition penalty;
  // callers skip it afterwards.
  std::vector<std::int64_t> generated = {kSpeechStartToken};
  std::vector<std::int64_t> mask, positions;
  std::vector<ort::Value> cache;  // the previous step's present tensors, fed back as they came
  std::vector<float> row;

  // Step 0 feeds the whole prompt, later steps just the token chosen before. The loop ends at the
  // stop token or at the step limit, and in the second case the list has no stop token at its end.
  for (int step = 0; step < kMaxSpeechSteps; ++step) {
    // Embed the fed ids.
    const auto n = static_cast<std::int64_t>(ids.size());
    TOLVANE_TRY_ASSIGN(auto ids_t, ort::Value::tensor(ids, {1, n}));
    std::vector<ort::Session::Input> embed_in = {{"input_ids", &ids_t}};
    // Declared outside the branch because embed_in keeps pointers to them until the run.
    ort::Value pos_t, exag_t;
    if (set.ml) {
      TOLVANE_TRY_ASSIGN(auto p, ort::Value::tensor(embed_positions, {1, n}));
      pos_t = std::move(p);
      TOLVANE_TRY_ASSIGN(auto x, ort::Value::tensor(std::vector<float>{kExaggeration}, {1}));
      exag_t = std::move(x);
      embed_in.push_back({"position_ids", &pos_t});
      embed_in.push_back({"exaggeration", &exag_t});
    }
    std::int64_t width = 0;
    auto embeds = run_locked(e.embed_tokens, embed_in, {"inputs_embeds"},
                             [&](std::vector<ort::Value>& out) -> Result<ort::Value> {
                               TOLVANE_TRY_ASSIGN(auto shape, checked_shape(out[0], "inputs_embeds", 3));
                               if (shape[0] != 1 || shape[1] != n)
                                 return fail("output \"inputs_embeds\" has the shape " + dims_text(shape) +
                                             " for " + std::to_string(n) + " ids");
                               width = shape[2];
                               // Confirms that the data can be read as floats before the tensor is
                               // passed on; later steps hand it to the language model without
                               // looking inside.
                               TOLVANE_TRY(out[0].floats());
                               return std::move(out[0]);
                             });
    TOLVANE_TRY(embeds);

    ort::Value step_embeds;
    std::int64_t fed = n;
    if (step == 0) {
      // Conditioning of the reference voice, then the text.
      TOLVANE_TRY_ASSIGN(auto ref_t, ort::Value::tensor(std::vector<float>(reference.begin(), reference.end()),
                                                        {1, static_cast<std::int64_t>(reference.size())}));
      std::vector<float> features;
      std::int64_t frames = 0;
      auto enc = run_locked(
          e.speech_encoder, {{"audio_values", &ref_t}}, enc_outputs, [&](std::vector<ort::Value>& out) -> Status {
            TOLVANE_TRY_ASSIGN(auto shape, checked_shape(out[0], "audio_features", 3));
            if (shape[0] != 1) return fail("output \"audio_features\" has the shape " + dims_text(shape));
            if (shape[2] != width)
              return fail("the speech encoder's conditioning width " + std::to_string(shape[2]) +
                          " differs from the text embedding width " + std::to_string(width));
            frames = shape[1];
            TOLVANE_TRY_ASSIGN(auto f, copy_out(out[0].floats()));
            features = std::move(f);
            TOLVANE_TRY_ASSIGN(auto t, copy_out(out[1].int64s()));
            cond.audio_tokens = std::move(t);
            TOLVANE_TRY_ASSIGN(auto se, copy_out(out[2].floats()));
            cond.speaker_embeddings = std::move(se);
            TOLVANE_TRY_ASSIGN(auto sf, copy_out(out[3].floats()));
            cond.speaker_features = std::move(sf);
            return {};
          });
      TOLVANE_TRY(enc);
      fed = n + frames;
      if (fed == 0) return fail("nothing to synthesise: the voice gave no conditioning and the text no tokens");
      TOLVANE_TRY_ASSIGN(auto text_part, embeds->floats());
      // Appending is enough to join the two along the sequence, because both are rows of `width`
      // values. With 2 frames, 3 ids and width 4, 8 and 12 values form the 20 of shape {1, 5, 4};
      // this is why the widths were compared above.
      features.insert(features.end(), text_part.begin(), text_part.end());
      TOLVANE_TRY_ASSIGN(auto t, ort::Value::tensor(std::move(features), {1, fed, width}));
      step_embeds = std::move(t);
      mask.assign(static_cast<std::size_t>(fed), 1);
      positions.resize(static_cast<std::size_t>(fed));
      for (std::int64_t i = 0; i < fed; ++i) positions[static_cast<std::size_t>(i)] = i;
      cache.clear();
      for (std::size_t i = 0; i < past_names.size(); ++i) {
        // The third dimension is 0, so each tensor is empty: there is no past yet, but the model
        // still takes every cache input. Half precision matches what is demanded of the outputs
        // that replace them.
        TOLVANE_TRY_ASSIGN(auto c, ort::Value::tensor_f16({}, {1, 16, 0, 64}));
        cache.push_back(std::move(c));
      }
    } else {
      step_embeds = std::move(*embeds);  // fed to the language model as the embedder gave it
    }

    TOLVANE_TRY_ASSIGN(auto mask_t, ort::Value::tensor(mask, {1, static_cast<std::int64_t>(mask.size())}));
    std::vector<ort::Session::Input> lm_in = {{"inputs_embeds", &step_embeds}, {"attention_mask", &mask_t}};
    ort::Value pos_lm;
    if (!set.ml) {
      TOLVANE_TRY_ASSIGN(auto p, ort::Value::tensor(positions, {1, static_cast<std::int64_t>(positions.size())}));
      pos_lm = std::move(p);
      lm_in.push_back({"position_ids", &pos_lm});
    }
    // These pointers stay valid because `cache` keeps its size from here on; only its elements are
    // replaced.
    for (std::size_t i = 0; i < past_names.size(); ++i) lm_in.push_back({past_names[i], &cache[i]});

    auto ran = run_locked(e.language_model, lm_in, lm_outputs, [&](std::vector<ort::Value>& out) -> Status {
      TOLVANE_TRY_ASSIGN(auto shape, checked_shape(out[0], "logits", 3));
      if (shape[0] != 1 || shape[1] < 1) return fail("output \"logits\" has the shape " + dims_text(shape));
      TOLVANE_TRY_ASSIGN(auto logits, out[0].floats());
      const auto vocab = static_cast<std::size_t>(shape[2]);
      // Only the last position predicts the next token. With 5 positions the row starts at 4 *
      // vocab.
      const auto last = static_cast<std::size_t>(shape[1] - 1) * vocab;
      row.assign(logits.begin() + static_cast<std::ptrdiff_t>(last),
                 logits.begin() + static_cast<std::ptrdiff_t>(last + vocab));
      for (std::size_t i = 1; i < out.size(); ++i) {
        TOLVANE_TRY_ASSIGN(auto info, out[i].info());
        if (info.type != ort::ElementType::Float16 || info.shape.size() != 4)
          return fail("output \"" + lm_outputs[i] + "\" is not a half-precision tensor of 4 dimensions");
        // The inputs in lm_in point at these same elements. They may be replaced here because the
        // reader is called after the run has finished.
        cache[i - 1] = std::move(out[i]);  // the next step's past, without a copy
      }
      return {};
    });
    TOLVANE_TRY(ran);

    // Has to come before the choice, and works on the copied row, not on the model's output.
    apply_repetition_penalty(row, generated);
    const std::int64_t token = greedy_token(row);
    // Stored before the stop check, so a finished list ends with the stop token.
    generated.push_back(token);
    if (token == kSpeechStopToken) break;
    // The mask covers everything fed so far, while ids and positions describe just the new token.
    // After a prompt of 160 entries the mask has 161, and the position is 160.
    mask.push_back(1);
    positions = {positions.back() + 1};
    ids = {token};
    // Speech tokens are counted on their own, apart from the text: the first generated token gets
    // 1. Only the multilingual embedder reads this.
    embed_positions = {step + 1};
  }
  return generated;
}

Result<std::vector<std::int64_t>> text_ids(const TtsEngine& e, std::string_view text, std::string_view prefix) {
  auto enc = e.tokenizer.encode(text, true);
  if (!enc) return fail(std::string(prefix) + enc.error());
  // Checked before any session runs; exactly kMaxTextTokens tokens still pass.
  if (enc->ids.size() > kMaxTextTokens)
    return fail("The narration text is too long for one clip (" + std::to_string(enc->ids.size()) +
                " tokens, at most " + std::to_string(kMaxTextTokens) + "). Split it into shorter narrations.");
  return enc->ids_i64();
}

}  // namespace

// Dividing a negative score would raise it, so the sign decides the operation. With a factor of 2,
// a score of 3 becomes 1.5 and -3 becomes -6. An id that is listed twice is scaled twice.
void apply_repetition_penalty(std::span<float> row, std::span<const std::int64_t> generated) {
  for (std::int64_t t : generated) {
    // Ids outside the row have no score to change, and using them as an index would reach past it.
    if (t < 0 || static_cast<std::uint64_t>(t) >= row.size()) continue;
    float& x = row[static_cast<std::size_t>(t)];
    x = x < 0 ? x * kRepetitionPenalty : x / kRepetitionPenalty;
  }
}

std::int64_t greedy_token(std::span<const float> row) {
  float best = -std::numeric_limits<float>::infinity();
  std::int64_t choice = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    // Strictly greater, so the lowest index wins a tie: {0.5, 2, 2} gives 1. NaN never compares
    // greater and is passed over; an empty row gives 0.
    if (row[i] > best) {
      best = row[i];
      choice = static_cast<std::int64_t>(i);
    }
  }
  return choice;
}

// Both ends of the range are included: 2351 stays, 2352 and 6560 become 1, 6561 stays.
std::vector<std::int64_t> remap_text_ids(std::vector<std::int64_t> ids) {
  for (auto& id : ids)
    if (id >= 2352 && id <= 6560) id = 1;
  return ids;
}

// Ids below the start token get their index minus one, so the first gets -1; the start token and
// higher ids get 0. Three ordinary ids followed by the start token give {-1, 0, 1, 0}.
std::vector<std::int64_t> text_position_ids(std::span<const std::int64_t> ids) {
  std::vector<std::int64_t> out(ids.size());
  for (std::size_t j = 0; j < ids.size(); ++j)
    out[j] = ids[j] < kSpeechStartToken ? static_cast<std::int64_t>(j) - 1 : 0;
  return out;
}

// Stops before decoding and returns the tokens with the conditioning; tts_synthesis_task joins and
// decodes them.
Result<GeneratedSpeech> synthesize_speech(TtsEngine& engine, std::string_view text, std::span<const float> reference) {
  TOLVANE_TRY_ASSIGN(auto ids, text_ids(engine, text, "分词失败："));
  Conditioning cond;
  TOLVANE_TRY_ASSIGN(auto generated, token_loop(engine, {24, false}, std::move(ids), {}, reference, cond));
  GeneratedSpeech out;
  out.speech_tokens.assign(generated.begin() + 1, generated.end());
  // The stop token is there only if the loop ended by itself, so it is removed after a check.
  if (!out.speech_tokens.empty() && out.speech_tokens.back() == kSpeechStopToken) out.speech_tokens.pop_back();
  out.audio_tokens = std::move(cond.audio_tokens);
  out.speaker_embeddings = std::move(cond.speaker_embeddings);
  out.speaker_features = std::move(cond.speaker_features);
  return out;
}

Result<std::vector<float>> synthesize_speech_ml(TtsEngine& engine, std::string_view text,
                                                std::span<const float> reference) {
  TOLVANE_TRY_ASSIGN(auto ids, text_ids(engine, text, "tokenize failed: "));
  auto remapped = remap_text_ids(std::move(ids));
  // Computed from the remapped ids, the same ones that token_loop embeds, and before the next call
  // moves them away.
  auto positions = text_position_ids(remapped);
  Conditioning cond;
  TOLVANE_TRY_ASSIGN(auto generated,
      token_loop(engine, {30, true}, std::move(remapped), std::move(positions), reference, cond));
  std::vector<std::int64_t> tokens = std::move(cond.audio_tokens);
  // The slice leaves out the first and last entry: {start, a, b, stop} adds a and b after the
  // reference's audio tokens. With fewer than two entries its end would lie before its beginning.
  if (generated.size() >= 2) tokens.insert(tokens.end(), generated.begin() + 1, generated.end() - 1);
  return decode_speech(engine, std::move(tokens), cond.speaker_embeddings, cond.speaker_features);
}

Result<std::vector<float>> decode_speech(TtsEngine& engine, std::vector<std::int64_t> tokens,
                                         std::span<const float> speaker_embeddings,
                                         std::span<const float> speaker_features) {
  // The shape below divides by 80, which would silently drop a remainder: 160 values make 2
  // frames, 165 are refused.
  if (speaker_features.size() % 80 != 0)
    return fail("the speaker features hold " + std::to_string(speaker_features.size()) +
                " values, not whole frames of 80");
  TOLVANE_TRY(require_outputs(engine.conditional_decoder, "conditional_decoder", {"waveform"}));
  // Read before the next line moves the tokens away.
  const auto n = static_cast<std::int64_t>(tokens.size());
  TOLVANE_TRY_ASSIGN(auto tok, ort::Value::tensor(std::move(tokens), {1, n}));
  TOLVANE_TRY_ASSIGN(auto emb,
      ort::Value::tensor(std::vector<float>(speaker_embeddings.begin(), speaker_embeddings.end()),
                         {1, static_cast<std::int64_t>(speaker_embeddings.size())}));
  TOLVANE_TRY_ASSIGN(auto feat,
      ort::Value::tensor(std::vector<float>(speaker_features.begin(), speaker_features.end()),
                         {1, static_cast<std::int64_t>(speaker_features.size() / 80), 80}));
  return run_locked(engine.conditional_decoder,
                    {{"speech_tokens", &tok}, {"speaker_embeddings", &emb}, {"speaker_features", &feat}},
                    {"waveform"}, [](std::vector<ort::Value>& out) { return copy_out(out[0].floats()); });
}

Result<std::vector<float>> tts_synthesis_task(const std::shared_ptr<TtsEngine>& engine, const std::string& text,
                                              const std::vector<float>& reference, bool multilingual) {
  // The multilingual path decodes by itself. The turbo path is finished here: audio tokens of the
  // reference first, then the generated speech, then three pad tokens.
  if (multilingual) return synthesize_speech_ml(*engine, text, reference);
  TOLVANE_TRY_ASSIGN(auto speech, synthesize_speech(*engine, text, reference));
  std::vector<std::int64_t> tokens = std::move(speech.audio_tokens);
  tokens.insert(tokens.end(), speech.speech_tokens.begin(), speech.speech_tokens.end());
  tokens.insert(tokens.end(), 3, kDecoderPadToken);
  return decode_speech(*engine, std::move(tokens), speech.speaker_embeddings, speech.speaker_features);
}

// The total since the process started; the time of one narration is the difference of two
// readings, provided no other runs meanwhile.
std::chrono::nanoseconds tts_session_run_time() { return std::chrono::nanoseconds(g_run_ns.load()); }

}  // namespace tolvane::tts
