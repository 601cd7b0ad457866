// Reads Hugging Face `tokenizer.json` files and encodes text into token ids.
//
// Covered: models BPE (byte-level, byte fallback, end-of-word suffixes), WordPiece and Unigram;
// normalizers Lowercase, NFC/NFD/NFKC/NFKD, Strip, StripAccents, Replace, Prepend, Precompiled,
// BertNormalizer, Sequence; pre-tokenizers ByteLevel, Whitespace, WhitespaceSplit, Metaspace,
// Split, Punctuation, Digits, BertPreTokenizer, Sequence; post-processors TemplateProcessing,
// BertProcessing, RobertaProcessing, ByteLevel, Sequence; added and special tokens; truncation
// and padding. A file that uses anything else fails to load with a message naming it.
//
// A Tokenizer is cheap to copy (the loaded pipeline is shared and immutable) and `encode` is
// safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tolvane::platform::tokenizer {

struct Encoding {
  std::vector<uint32_t> ids;
  std::vector<uint32_t> type_ids;
  std::vector<std::string> tokens;
  std::vector<uint32_t> attention_mask;       // 1 for a real token, 0 for padding
  std::vector<uint32_t> special_tokens_mask;  // 1 for tokens added by post-processing or padding

  std::size_t size() const { return ids.size(); }
  // The same values widened, as model inputs take them.
  std::vector<int64_t> ids_i64() const { return {ids.begin(), ids.end()}; }
  std::vector<int64_t> type_ids_i64() const { return {type_ids.begin(), type_ids.end()}; }
  std::vector<int64_t> attention_mask_i64() const {
    return {attention_mask.begin(), attention_mask.end()};
  }
};

enum class Direction { Right, Left };

struct Truncation {
  std::size_t max_length = 512;  // counts the special tokens the post-processor adds
  Direction direction = Direction::Right;
};

struct Padding {
  std::optional<std::size_t> length;  // pad to this length; unset: no padding beyond the text
  Direction direction = Direction::Right;
  std::size_t pad_to_multiple_of = 0;  // 0: none
  uint32_t pad_id = 0;
  uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

class Tokenizer {
 public:
  static Result<Tokenizer> from_file(const std::filesystem::path& path);
  static Result<Tokenizer> from_json(std::string_view json_text);

  // Encodes one text. With `add_special_tokens` the post-processor adds its tokens
  // (e.g. [CLS] … [SEP]). Text that is not valid UTF-8 is read with U+FFFD in place of the
  // bad bytes. Fails only when the model cannot represent a piece (no unknown token).
  Result<Encoding> encode(std::string_view text, bool add_special_tokens = true) const;

  std::optional<uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(uint32_t id) const;
  // Size of the model vocabulary plus the added tokens not in it.
  std::size_t vocab_size() const;

  // Truncation and padding start as the file stores them; callers may replace them.
  const std::optional<Truncation>& truncation() const { return truncation_; }
  const std::optional<Padding>& padding() const { return padding_; }
  void set_truncation(std::optional<Truncation> t) { truncation_ = std::move(t); }
  void set_padding(std::optional<Padding> p) { padding_ = std::move(p); }
  // Shorthands: truncate to `max_length` tokens; pad to exactly `length` tokens with `pad_id`.
  Tokenizer& with_truncation(std::size_t max_length);
  Tokenizer& with_padding(std::size_t length, uint32_t pad_id);

 private:
  struct Pipeline;
  static Result<Tokenizer> load(std::string_view json_text);
  std::shared_ptr<const Pipeline> pipeline_;
  std::optional<Truncation> truncation_;
  std::optional<Padding> padding_;
};

}  // namespace tolvane::platform::tokenizer
