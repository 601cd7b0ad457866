// The stages of the encoding pipeline, each built from its `tokenizer.json` object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/regex.hpp"
#include "tokenizer/tokenizer.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::platform::tokenizer {

using util::json;

// Rewrites a stretch of text (between added tokens) before it is split.
class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(std::string& text) const = 0;
};

// A piece of text on its way to the model. `at_start` marks the piece that begins at the very
// start of the input (Metaspace's "first" prepend scheme looks at it).
struct Piece {
  std::string text;
  bool at_start = false;
};

// Splits pieces into smaller pieces; empty pieces are dropped.
class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual void pre_tokenize(std::vector<Piece>& pieces) const = 0;
};

// Turns one piece into tokens.
class Model {
 public:
  virtual ~Model() = default;
  virtual Status tokenize(std::string_view piece, std::vector<uint32_t>& ids,
                          std::vector<std::string>& tokens) const = 0;
  virtual std::optional<uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::optional<std::string> id_to_token(uint32_t id) const = 0;
  virtual std::size_t vocab_size() const = 0;
};

// Adds special tokens and sets type ids on a single encoded sequence.
class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual std::size_t added_tokens() const = 0;
  virtual void process(Encoding& encoding, bool add_special_tokens) const = 0;
};

// Each returns nullptr (no error) for a JSON null.
Result<std::unique_ptr<Normalizer>> make_normalizer(const json& j);
Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const json& j);
Result<std::unique_ptr<Model>> make_model(const json& j);
Result<std::unique_ptr<PostProcessor>> make_post_processor(const json& j);

// The pattern of Replace and Split: {"String": literal} or {"Regex": pattern}.
Result<Regex> make_pattern(const json& j);

// JSON field helpers shared by the factories.
bool bool_or(const json& j, const char* key, bool fallback);
std::string string_or(const json& j, const char* key, std::string fallback);

}  // namespace tolvane::platform::tokenizer
