/*
 * Loads a tokenizer from its JSON description and turns text into ids with it. Loading builds the
 * components first and registers the added tokens after them, because their ids depend on the
 * model vocabulary and their patterns on the normalizer. Encoding repairs the UTF-8, cuts out
 * added tokens before and again after normalisation, sends the remaining text through
 * pre-tokenizer and model, then truncates, adds special tokens and pads. The loaded parts sit
 * behind a shared pointer, while truncation and padding settings belong to each Tokenizer object.
 */
#include "tokenizer/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <unordered_map>

#include "tokenizer/components.hpp"
#include "tokenizer/unicode.hpp"
#include "util/files.hpp"

namespace tolvane::platform::tokenizer {

namespace {

struct AddedToken {
  uint32_t id = 0;
  std::string content;
  // normalized selects the matcher: true looks in normalized text, false in the raw input.
  // single_word refuses a match that touches a word character, and lstrip and rstrip make the
  // match swallow the whitespace beside it.
  bool single_word = false, lstrip = false, rstrip = false, normalized = true, special = false;
};

// Finds added tokens in text: leftmost match first, the longest one at that position.
class AddedMatcher {
 public:
  // Adds the pattern to a byte trie, creating nodes where the path does not exist yet. An empty
  // pattern, which normalisation can produce, is ignored: it would make the root a match.
  void add(std::string_view pattern, uint32_t token) {
    if (pattern.empty()) return;
    uint32_t node = 0;
    for (char ch : pattern) {
      const uint64_t e = edge(node, static_cast<unsigned char>(ch));
      auto it = edges_.find(e);
      if (it == edges_.end()) {
        // A node is just an index into terminal_, so growing that vector creates the node. The new
        // index has to be taken after the push.
        terminal_.push_back(-1);
        it = edges_.emplace(e, static_cast<uint32_t>(terminal_.size() - 1)).first;
      }
      node = it->second;
    }
    if (terminal_[node] < 0) terminal_[node] = static_cast<int64_t>(token);  // first one wins
    first_byte_[static_cast<unsigned char>(pattern[0])] = true;
    empty_ = false;
  }
  bool empty() const { return empty_; }

  // The longest pattern starting at `pos`: {end, token}, or {0, -1} when none.
  std::pair<std::size_t, int64_t> longest_at(std::string_view text, std::size_t pos) const {
    std::pair<std::size_t, int64_t> best{0, -1};
    // Requires pos < text.size(). The byte table rejects most positions without a hash lookup,
    // which matters because split_added asks at nearly every byte.
    if (!first_byte_[static_cast<unsigned char>(text[pos])]) return best;
    uint32_t node = 0;
    for (std::size_t k = pos; k < text.size(); ++k) {
      auto it = edges_.find(edge(node, static_cast<unsigned char>(text[k])));
      if (it == edges_.end()) break;
      node = it->second;
      // Walks on after a hit, since a longer pattern may follow. With "ab" and "abcd" added,
      // "abcx" still yields "ab".
      if (terminal_[node] >= 0) best = {k + 1, terminal_[node]};
    }
    return best;
  }

 private:
  static uint64_t edge(uint32_t node, unsigned char byte) {
    // Packs node and byte into one key without collisions: the byte takes the low 8 bits, so node
    // 3 with byte 0x41 gives 0x341.
    return (static_cast<uint64_t>(node) << 8) | byte;
  }
  std::unordered_map<uint64_t, uint32_t> edges_;
  // One entry per trie node: the token that ends there, or -1. It starts with the root, node 0.
  std::vector<int64_t> terminal_{-1};
  std::array<bool, 256> first_byte_{};
  bool empty_ = true;
};

// A stretch of the input: either an added token (id set) or text for the model.
struct Segment {
  std::string text;
  std::optional<uint32_t> id;
  bool at_start = false;
};

bool last_is_word(std::string_view s) {
  if (s.empty()) return false;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last character, so
  // that next decodes it whole.
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t i = start;
  return unicode::is_word(unicode::next(s, i));
}

bool first_is_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  return unicode::is_word(unicode::next(s, i));
}

// Start of the whitespace run that ends `s`.
std::size_t trailing_space_start(std::string_view s) {
  // Peels whole characters off the end while they are whitespace. "ab  " gives 2, text without
  // trailing space gives its full size, and all-space text gives 0.
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!unicode::is_whitespace(unicode::next(s, i))) break;
    end = start;
  }
  return end;
}

// Length of the whitespace run that starts `s`.
std::size_t leading_space_len(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Decodes with a copy of the position, so i moves only once the character has proved to be
    // whitespace.
    std::size_t j = i;
    if (!unicode::is_whitespace(unicode::next(s, j))) break;
    i = j;
  }
  return i;
}

// A missing direction means Right; any other unknown name is an error. Truncation and padding both
// read theirs here.
Result<Direction> read_direction(const json& j) {
  const std::string d = string_or(j, "direction", "Right");
  if (d == "Right") return Direction::Right;
  if (d == "Left") return Direction::Left;
  return fail("unknown direction \"" + d + "\"");
}

}  // namespace

// normalizer, pre_tokenizer and post_processor may be null, and encode then skips that step. The
// model is used without a check, so it must be set before the pipeline is used.
struct Tokenizer::Pipeline {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::unordered_map<std::string, uint32_t> added_ids;
  // split_added looks up matched ids here with at(), so every id given to a matcher needs an
  // entry; otherwise the lookup throws.
  std::unordered_map<uint32_t, AddedToken> added_by_id;
  AddedMatcher raw_matcher;         // tokens matched before normalisation
  AddedMatcher normalized_matcher;  // tokens matched in normalized text

  // Cuts text into added tokens and the stretches between them, appending both to out in order.
  // at_start says whether text begins the input, and only a segment at offset 0 inherits it.
  void split_added(std::string_view text, const AddedMatcher& matcher, bool at_start,
                   std::vector<Segment>& out) const {
    if (text.empty()) return;
    if (matcher.empty()) {
      out.push_back({std::string(text), std::nullopt, at_start});
      return;
    }
    std::size_t done = 0;  // end of the last emitted segment
    std::size_t pos = 0;
    auto push_text = [&](std::size_t from, std::size_t to) {
      if (to > from) out.push_back({std::string(text.substr(from, to - from)), std::nullopt,
                                    at_start && from == 0});
    };
    while (pos < text.size()) {
      const auto [end, index] = matcher.longest_at(text, pos);
      if (index < 0) {
        // No token starts here. The byte stays part of the open stretch that began at done and is
        // emitted with the next match or at the end.
        ++pos;
        continue;
      }
      const AddedToken& tok = added_by_id.at(static_cast<uint32_t>(index));
      std::size_t start = pos;
      std::size_t stop = end;
      // Set before the checks below, so a refused match is skipped as a whole and the scan goes on
      // after it. Its text is not lost, because done has not moved.
      pos = end;
      if (tok.single_word) {
        // Only this text is examined, so its two ends count as word boundaries. With the
        // single-word token "cat", "a cat" matches and "cats" does not.
        const bool start_ok = start == 0 || !last_is_word(text.substr(0, start));
        const bool stop_ok = stop == text.size() || !first_is_word(text.substr(stop));
        if (!start_ok || !stop_ok) continue;
      }
      if (start < done) continue;  // overlaps what a stripping token already took
      // Clamping to done keeps the swallowed whitespace from reaching back into the previous
      // segment.
      if (tok.lstrip) start = std::max(trailing_space_start(text.substr(0, start)), done);
      if (tok.rstrip) stop += leading_space_len(text.substr(stop));
      push_text(done, start);
      out.push_back({std::string(text.substr(start, stop - start)), tok.id, at_start && start == 0});
      done = stop;
      // Whitespace taken by rstrip lies beyond end, so the scan has to jump over it too.
      pos = std::max(pos, stop);
    }
    push_text(done, text.size());
  }

  Result<Encoding> encode(std::string_view input, bool add_special_tokens,
                          const std::optional<Truncation>& truncation,
                          const std::optional<Padding>& padding) const {
    // Everything after this may assume valid UTF-8. Regex::find_all depends on it, since it
    // switches off PCRE2's own check.
    const std::string text = unicode::repair_utf8(input);
    std::vector<Segment> raw;
    split_added(text, raw_matcher, true, raw);
    std::vector<Segment> segments;
    for (Segment& seg : raw) {
      if (seg.id) {
        segments.push_back(std::move(seg));
        continue;
      }
      if (normalizer) normalizer->normalize(seg.text);
      // Segments that are already added tokens bypass this step, so their text is neither
      // normalized nor matched again.
      split_added(seg.text, normalized_matcher, seg.at_start, segments);
    }

    Encoding enc;
    std::vector<Piece> pieces;
    for (const Segment& seg : segments) {
      if (seg.id) {
        // Added tokens go straight to the output and never reach the pre-tokenizer or the model.
        // With lstrip or rstrip, the stored text includes the swallowed whitespace.
        enc.ids.push_back(*seg.id);
        enc.tokens.push_back(seg.text);
        continue;
      }
      pieces.clear();
      pieces.push_back({seg.text, seg.at_start});
      if (pre_tokenizer) pre_tokenizer->pre_tokenize(pieces);
      for (const Piece& p : pieces) TOLVANE_TRY(model->tokenize(p.text, enc.ids, enc.tokens));
    }
    // Up to here only ids and tokens were filled. The other three are sized to match, and the
    // special mask is 0 even for added tokens found in the text.
    enc.type_ids.assign(enc.ids.size(), 0);
    enc.attention_mask.assign(enc.ids.size(), 1);
    enc.special_tokens_mask.assign(enc.ids.size(), 0);

    // Comes before the post-processor so that cutting cannot remove the special tokens. With
    // max_length 8 and two of them, ten text tokens are cut to 6 and the result has 8.
    if (truncation) {
      std::size_t max = truncation->max_length;
      if (add_special_tokens && post_processor) {
        const std::size_t added_count = post_processor->added_tokens();
        // The sizes are unsigned, so subtracting a larger count would wrap to a huge limit; 0 is
        // used instead.
        max = max > added_count ? max - added_count : 0;
      }
      if (enc.size() > max) {
        // Right drops tokens from the end, Left from the front. The same cut runs on all five
        // vectors to keep them aligned.
        auto cut = [&](auto& v) {
          if (truncation->direction == Direction::Right)
            v.resize(max);
          else
            v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(max));
        };
        cut(enc.ids);
        cut(enc.tokens);
        cut(enc.type_ids);
        cut(enc.attention_mask);
        cut(enc.special_tokens_mask);
      }
    }
    if (post_processor) post_processor->process(enc, add_special_tokens);

    if (padding) {
      // Without a fixed length the target is the current size, so only the multiple can cause
      // padding. The multiple also rounds up a fixed length: 10 with a multiple of 8 becomes 16.
      std::size_t target = padding->length.value_or(enc.size());
      if (padding->pad_to_multiple_of > 0 && target % padding->pad_to_multiple_of != 0)
        target += padding->pad_to_multiple_of - target % padding->pad_to_multiple_of;
      // Padding never shortens: an encoding already at or above the target is left alone.
      if (target > enc.size()) {
        const std::size_t n = target - enc.size();
        auto pad = [&](auto& v, const auto& value) {
          if (padding->direction == Direction::Right) v.insert(v.end(), n, value);
          else v.insert(v.begin(), n, value);
        };
        pad(enc.ids, padding->pad_id);
        pad(enc.tokens, padding->pad_token);
        pad(enc.type_ids, padding->pad_type_id);
        // Padding is hidden from attention but counted as special.
        pad(enc.attention_mask, 0u);
        pad(enc.special_tokens_mask, 1u);
      }
    }
    return enc;
  }
};

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = util::read_file(path);
  if (!text) return fail("cannot read " + path.string() + ": " + text.error());
  auto t = from_json(*text);
  if (!t) return fail(path.string() + ": " + t.error());
  return t;
}

Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  // The readers check shapes as they go; a value of an unexpected type that slips past them
  // makes the JSON library throw, which becomes a load error here.
  try {
    return load(json_text);
  } catch (const std::exception& e) {
    return fail(std::string("tokenizer.json is malformed: ") + e.what());
  }
}

Result<Tokenizer> Tokenizer::load(std::string_view json_text) {
  auto parsed = util::parse_json(json_text);
  if (!parsed) return fail("tokenizer.json is not valid JSON: " + parsed.error());
  const json& root = *parsed;
  if (!root.is_object()) return fail("tokenizer.json is not a JSON object");

  // Each component's factory reports its own errors, and the first failure ends the load. Nothing
  // is returned half built, since p is attached to a Tokenizer only at the end.
  auto p = std::make_shared<Pipeline>();
  // A missing key is passed on as null, leaving it to the factory to decide what that means.
  auto model = make_model(root.value("model", json()));
  if (!model) return fail("tokenizer.json: " + model.error());
  p->model = std::move(*model);
  auto normalizer = make_normalizer(root.value("normalizer", json()));
  if (!normalizer) return fail("tokenizer.json: " + normalizer.error());
  p->normalizer = std::move(*normalizer);
  auto pre = make_pre_tokenizer(root.value("pre_tokenizer", json()));
  if (!pre) return fail("tokenizer.json: " + pre.error());
  p->pre_tokenizer = std::move(*pre);
  auto post = make_post_processor(root.value("post_processor", json()));
  if (!post) return fail("tokenizer.json: " + post.error());
  p->post_processor = std::move(*post);

  // Added tokens are registered as the reference implementation does: a token whose text is
  // already known keeps that id (the model's, or an earlier added token's); a new text takes
  // the next id after the model vocabulary and the added tokens so far. The ids written in
  // the file are not consulted; in well-formed files they agree.
  const json& added = root.value("added_tokens", json::array());
  if (!added.is_array()) return fail("tokenizer.json: added_tokens is not a list");
  std::vector<AddedToken> listed;
  for (const json& a : added) {
    if (!a.is_object() || !a.contains("content") || !a["content"].is_string() ||
        !a.contains("id") || !a["id"].is_number_unsigned())
      return fail("tokenizer.json: an added token lacks its content or id");
    AddedToken t;
    t.id = a["id"].get<uint32_t>();
    t.content = a["content"].get<std::string>();
    t.special = bool_or(a, "special", false);
    t.single_word = bool_or(a, "single_word", false);
    t.lstrip = bool_or(a, "lstrip", false);
    t.rstrip = bool_or(a, "rstrip", false);
    // When the file does not say, special tokens are matched in the raw input and ordinary ones in
    // normalized text.
    t.normalized = bool_or(a, "normalized", !t.special);
    if (!t.content.empty()) listed.push_back(std::move(t));
  }
  // Patterns in matching order (special tokens first), each with its own `normalized` flag.
  std::vector<std::pair<std::string, bool>> patterns;
  std::unordered_map<std::string, bool> is_special;
  // One pattern for each distinct special text. They go first because AddedMatcher keeps the first
  // token registered for a text, so a special token wins if an ordinary one normalizes to the same
  // string.
  for (const AddedToken& t : listed)
    if (t.special && is_special.emplace(t.content, true).second)
      patterns.emplace_back(t.content, t.normalized);
  const std::size_t model_size = p->model->vocab_size();
  for (AddedToken t : listed) {
    if (auto it = p->added_ids.find(t.content); it != p->added_ids.end()) {
      const AddedToken& prev = p->added_by_id[it->second];
      if (prev.single_word == t.single_word && prev.lstrip == t.lstrip && prev.rstrip == t.rstrip &&
          prev.normalized == t.normalized && prev.special == t.special)
        continue;  // the same token twice
      t.id = it->second;
    } else if (auto model_id = p->model->token_to_id(t.content)) {
      t.id = *model_id;
    } else if (p->added_ids.empty()) {
      t.id = static_cast<uint32_t>(model_size);
    } else {
      // New texts are numbered upwards. With a model of 100 entries the first gets 100 and the
      // next 101; if the only earlier added token reused model id 5, the next new text gets 100.
      uint32_t max = 0;
      for (const auto& [content, id] : p->added_ids) max = std::max(max, id);
      t.id = (max >= model_size || model_size == 0) ? max + 1 : static_cast<uint32_t>(model_size);
    }
    // t.content and t.id are needed here and for the pattern, so t may be moved from only in the
    // last step.
    p->added_ids[t.content] = t.id;
    if (!is_special.count(t.content)) patterns.emplace_back(t.content, t.normalized);
    p->added_by_id[t.id] = std::move(t);
  }
  for (const auto& [content, normalized] : patterns) {
    const uint32_t id = p->added_ids.at(content);
    if (!normalized) {
      p->raw_matcher.add(content, id);
    } else {
      std::string text = content;
      // The pattern goes through the same normalizer as the text it is compared with. If that
      // lowercases, "[New]" has to be stored as "[new]" to be found.
      if (p->normalizer) p->normalizer->normalize(text);
      p->normalized_matcher.add(text, id);
    }
  }

  Tokenizer tok;
  // An absent or null entry leaves truncation off. A present object without a usable max_length
  // keeps the default from Truncation.
  if (const json& t = root.value("truncation", json()); t.is_object()) {
    Truncation tr;
    if (auto it = t.find("max_length"); it != t.end() && it->is_number_unsigned())
      tr.max_length = it->get<std::size_t>();
    auto d = read_direction(t);
    if (!d) return fail("tokenizer.json: truncation: " + d.error());
    tr.direction = *d;
    tok.truncation_ = tr;
  }
  if (const json& pd = root.value("padding", json()); pd.is_object()) {
    Padding pad;
    // Only a strategy object with an unsigned "Fixed" sets a length; other strategies leave the
    // default of Padding in place.
    if (auto it = pd.find("strategy"); it != pd.end() && it->is_object() && it->contains("Fixed") &&
                                       (*it)["Fixed"].is_number_unsigned())
      pad.length = (*it)["Fixed"].get<std::size_t>();
    auto d = read_direction(pd);
    if (!d) return fail("tokenizer.json: padding: " + d.error());
    pad.direction = *d;
    if (auto it = pd.find("pad_to_multiple_of"); it != pd.end() && it->is_number_unsigned())
      pad.pad_to_multiple_of = it->get<std::size_t>();
    if (auto it = pd.find("pad_id"); it != pd.end() && it->is_number_unsigned())
      pad.pad_id = it->get<uint32_t>();
    if (auto it = pd.find("pad_type_id"); it != pd.end() && it->is_number_unsigned())
      pad.pad_type_id = it->get<uint32_t>();
    pad.pad_token = string_or(pd, "pad_token", pad.pad_token);
    tok.padding_ = pad;
  }
  tok.pipeline_ = std::move(p);
  return tok;
}

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  if (!pipeline_) return fail("the tokenizer is not loaded");
  // Turns exceptions from the pipeline into an ordinary error result, so callers have one way to
  // detect failure.
  try {
    return pipeline_->encode(text, add_special_tokens, truncation_, padding_);
  } catch (const std::exception& e) {  // allocation failure on a huge text
    return fail(std::string("tokenizing failed: ") + e.what());
  }
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (!pipeline_) return std::nullopt;
  // Added tokens are asked first because those with new texts are unknown to the model; those it
  // does know were registered under the model's id.
  if (auto it = pipeline_->added_ids.find(std::string(token)); it != pipeline_->added_ids.end())
    return it->second;
  return pipeline_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  if (!pipeline_) return std::nullopt;
  // An added token's content takes precedence over the model's text for the same id.
  if (auto it = pipeline_->added_by_id.find(id); it != pipeline_->added_by_id.end())
    return it->second.content;
  return pipeline_->model->id_to_token(id);
}

std::size_t Tokenizer::vocab_size() const {
  if (!pipeline_) return 0;
  std::size_t n = pipeline_->model->vocab_size();
  // Added tokens that the model already knows are part of its own count, so only the others are
  // added.
  for (const auto& [content, id] : pipeline_->added_ids)
    if (!pipeline_->model->token_to_id(content)) ++n;
  return n;
}

Tokenizer& Tokenizer::with_truncation(std::size_t max_length) {
  // Starts from the loaded settings so that the direction survives and only the limit changes.
  // Other Tokenizer objects sharing the pipeline are unaffected.
  Truncation t = truncation_.value_or(Truncation{});
  t.max_length = max_length;
  truncation_ = t;
  return *this;
}

Tokenizer& Tokenizer::with_padding(std::size_t length, uint32_t pad_id) {
  Padding p = padding_.value_or(Padding{});
  p.length = length;
  p.pad_id = pad_id;
  // Keeps the pad text in step with the new id. If the id is unknown, the earlier pad text stays,
  // as do the direction, type id and multiple.
  if (auto token = id_to_token(pad_id)) p.pad_token = *token;
  padding_ = p;
  return *this;
}

}  // namespace tolvane::platform::tokenizer
