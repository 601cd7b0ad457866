/*
 * Turns an installed model folder into a ready engine and shares it between callers.
 * TtsEngineCache::load picks the folder, preferring the multilingual set, and answers with the
 * engine it holds when that came from the same folder. Otherwise load_engine brings up the
 * runtime, the tokenizer, the Cangjie table where needed, and the four sessions. The first failing
 * step ends the load with its error, and the cached engine is replaced only after a complete load.
 * Callers get shared pointers, so a replaced engine lives on until its last user lets go.
 */
#include "tts/engine.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "inference/accel.hpp"
#include "tokenizer/unicode.hpp"
#include "util/json.hpp"

namespace tolvane::tts {

namespace uni = platform::tokenizer::unicode;
namespace ort = inference::ort;

Result<CangjieTable> parse_cangjie_table(std::string_view json_text) {
  util::json doc;
  try {
    doc = util::json::parse(json_text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!doc.is_array()) return fail("invalid type: " + util::describe_json_value(doc) + ", expected a sequence");
  CangjieTable t;
  for (const auto& v : doc) {
    if (!v.is_string()) return fail("invalid type: " + util::describe_json_value(v) + ", expected a string");
    const std::string entry = uni::repair_utf8(v.get_ref<const std::string&>());
    const auto tab = entry.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    std::size_t i = 0;
    // Only the first code point before the TAB is read, while the code is everything after that
    // TAB.
    const char32_t c = uni::next(entry, i);
    std::string code = entry.substr(tab + 1);
    // This use of `code` has to come before the next line, which moves it away. If a character is
    // listed first with code A and later with B, char_to_code ends at B, but the lists of both
    // codes keep the character.
    t.code_to_chars[code].push_back(c);
    t.char_to_code[c] = std::move(code);
  }
  return t;
}

Result<ort::Session> build_tts_session(const fs::path& model_dir, const std::string& file_name) {
  TOLVANE_TRY_ASSIGN(auto options, ort::SessionOptions::create());
  TOLVANE_TRY(options.set_graph_optimization_level(ort::kOptimizeLayout));
  TOLVANE_TRY(options.set_intra_op_threads(4));
  const fs::path file = model_dir / file_name;
  const std::string prefix = "load " + file_name + " failed: ";
  std::error_code ec;
  // An error of the lookup itself also counts as a missing file.
  if (!fs::exists(file, ec)) return fail(prefix + "File at `" + file.string() + "` does not exist");
  auto session = ort::Session::from_file(file, options);
  if (!session) return fail(prefix + session.error());
  inference::accel::install_fast_exit();
  return session;
}

namespace {

// Filled by position in the two tables below. All members have the same type, so a swapped pair of
// names would still compile.
struct SetFiles {
  const char* embed;
  const char* encoder;
  const char* lm;
  const char* decoder;
};
constexpr SetFiles kTurboFiles{"embed_tokens_q4f16.onnx", "speech_encoder_q4f16.onnx", "language_model_q4f16.onnx",
                               "conditional_decoder_q4f16.onnx"};
constexpr SetFiles kMultilingualFiles{"embed_tokens.onnx", "speech_encoder.onnx", "language_model_q4f16.onnx",
                                      "conditional_decoder.onnx"};
// The language model has this name in both sets, so one marker finds the folder of either.
constexpr const char* kMarker = "language_model_q4f16.onnx";
constexpr const char* kCangjieFile = "Cangjie5_TC.json";

Result<std::string> read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(std::string(std::strerror(errno ? errno : ENOENT)) + ": " + p.string());
  std::ostringstream s;
  // An empty file sets the fail bit of `s`, not the bad bit of `in`, so it comes back as empty
  // text and is refused later by the JSON parser.
  s << in.rdbuf();
  if (in.bad()) return fail(std::string(std::strerror(errno ? errno : EIO)) + ": " + p.string());
  return s.str();
}

Result<std::shared_ptr<TtsEngine>> load_engine(const fs::path& dir, bool multilingual) {
  TOLVANE_TRY(inference::accel::ensure_onnx_runtime());
  auto tokenizer = platform::tokenizer::Tokenizer::from_file(dir / "tokenizer.json");
  if (!tokenizer) return fail("load tokenizer failed: " + tokenizer.error());
  std::optional<CangjieTable> cangjie;
  if (multilingual) {
    TOLVANE_TRY_ASSIGN(auto text, read_text_file(dir / kCangjieFile));
    TOLVANE_TRY_ASSIGN(auto table, parse_cangjie_table(text));
    cangjie = std::move(table);
  }
  const SetFiles& f = multilingual ? kMultilingualFiles : kTurboFiles;
  TOLVANE_TRY_ASSIGN(auto embed, build_tts_session(dir, f.embed));
  TOLVANE_TRY_ASSIGN(auto encoder, build_tts_session(dir, f.encoder));
  TOLVANE_TRY_ASSIGN(auto lm, build_tts_session(dir, f.lm));
  TOLVANE_TRY_ASSIGN(auto decoder, build_tts_session(dir, f.decoder));
  return std::make_shared<TtsEngine>(dir, multilingual, std::move(*tokenizer), std::move(cangjie),
                                     std::move(embed), std::move(encoder), std::move(lm), std::move(decoder));
}

}  // namespace

Result<std::shared_ptr<TtsEngine>> TtsEngineCache::load(const inference::models::ModelLocations& where) {
  fs::path dir;
  bool multilingual = false;
  std::error_code ec;
  // A multilingual language model without the Cangjie table beside it does not count; the turbo
  // set is then looked up instead.
  if (auto ml = inference::models::installed_model_file(where, kMultilingualModelId, kMarker);
      ml && ml->has_parent_path() && fs::exists(ml->parent_path() / kCangjieFile, ec)) {
    dir = ml->parent_path();
    multilingual = true;
  } else {
    auto turbo = inference::models::installed_model_file(where, kTurboModelId, kMarker);
    if (!turbo) return fail(kVoiceModelMissing);
    if (!turbo->has_parent_path()) return fail("cannot locate turbo model dir");
    dir = turbo->parent_path();
  }
  // Held during the load too, so of two callers needing the same new folder the second waits and
  // then shares the first one's engine.
  std::lock_guard lock(mutex_);
  if (engine_ && engine_->model_dir == dir) return engine_;
  TOLVANE_TRY_ASSIGN(auto loaded, load_engine(dir, multilingual));
  engine_ = loaded;
  return engine_;
}

TtsEngineCache& tts_engine_cache() {
  static TtsEngineCache cache;
  return cache;
}

}  // namespace tolvane::tts
