// Normalizers: rewrite text before it is split.
#include <array>
#include <cstring>

#include "tokenizer/components.hpp"
#include "tokenizer/regex.hpp"
#include "tokenizer/unicode.hpp"

namespace tolvane::platform::tokenizer {

// Builds and runs the rewriting steps that text goes through before it is split, and supplies JSON
// helpers that the model loaders use as well. make_normalizer reads an object's type field and
// creates the matching class; for a Sequence it calls itself on each list entry. Each normalize
// replaces the caller's string with its result, so in a Sequence a step sees what the one before
// it left. The objects are not changed by normalizing. A Precompiled table is decoded from base64,
// checked and unpacked once, when it is built.
bool bool_or(const json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A field of the wrong type counts as absent: the caller gets the fallback and no error.
std::string string_or(const json& j, const char* key, std::string fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

namespace {

class Lowercase final : public Normalizer {
 public:
  void normalize(std::string& text) const override { text = unicode::lowercase(text); }
};

class UnicodeForm final : public Normalizer {
 public:
  explicit UnicodeForm(unicode::Form form) : form_(form) {}
  void normalize(std::string& text) const override { text = unicode::normalize(text, form_); }

 private:
  unicode::Form form_;
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  // Moves begin and end inwards over whole characters, then cuts once. If the text is all
  // whitespace, the left pass takes begin up to end, the right loop does not run, and the result
  // is empty.
  void normalize(std::string& text) const override {
    std::size_t begin = 0;
    std::size_t end = text.size();
    if (left_) {
      while (begin < end) {
        // next advances its index, so it works on a copy; begin then stays in front of the first
        // character that is not whitespace.
        std::size_t i = begin;
        if (!unicode::is_whitespace(unicode::next(text, i))) break;
        begin = i;
      }
    }
    if (right_) {
      while (end > begin) {
        // Decoding runs forwards only, so the start of the last character is found by stepping
        // back over continuation bytes. A three-byte space that ends at byte 9 is found to start
        // at byte 6.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t i = start;
        if (!unicode::is_whitespace(unicode::next(text, i))) break;
        end = start;
      }
    }
    text = text.substr(begin, end - begin);
  }

 private:
  bool left_, right_;
};

// Removes combining marks (meant to follow NFD / NFKD).
class StripAccents final : public Normalizer {
 public:
  // Only separate marks go. A precomposed é is one letter and stays unless an earlier step has
  // decomposed it.
  void normalize(std::string& text) const override {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
      const std::size_t start = i;
      const char32_t c = unicode::next(text, i);
      if (!unicode::is_mark(c)) out.append(text, start, i - start);
    }
    text = std::move(out);
  }
};

class Replace final : public Normalizer {
 public:
  Replace(Regex pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  // The matches must be byte ranges in ascending order without overlap, or s - prev would wrap.
  // For "a b" with the range 1 to 2 and content _, the output takes "a", then _, then the tail
  // "b". The content goes in as it is, without group references.
  void normalize(std::string& text) const override {
    const auto matches = pattern_.find_all(text);
    if (matches.empty()) return;
    std::string out;
    out.reserve(text.size());
    std::size_t prev = 0;
    for (const auto& [s, e] : matches) {
      out.append(text, prev, s - prev);
      out.append(content_);
      prev = e;
    }
    out.append(text, prev, std::string::npos);
    text = std::move(out);
  }

 private:
  Regex pattern_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  void normalize(std::string& text) const override {
    // Empty text stays empty, so the prefix never stands alone.
    if (!text.empty()) text.insert(0, prefix_);
  }

 private:
  std::string prefix_;
};

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean_text, bool chinese, bool strip_accents, bool lowercase)
      : clean_text_(clean_text), chinese_(chinese), strip_accents_(strip_accents),
        lowercase_(lowercase) {}

  // The order is fixed: cleaning and ideograph spacing share one pass, then accents are removed,
  // then the result is lowercased.
  void normalize(std::string& text) const override {
    if (clean_text_ || chinese_) {
      std::string out;
      out.reserve(text.size());
      std::size_t i = 0;
      while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = unicode::next(text, i);
        if (clean_text_) {
          // Tabs and line breaks are control characters too. They are singled out so that they
          // become spaces instead of vanishing and joining the words around them.
          const bool tab_or_break = c == '\t' || c == '\n' || c == '\r';
          if (c == 0 || c == 0xFFFD || (!tab_or_break && unicode::is_control(c))) continue;
          if (tab_or_break || unicode::is_whitespace(c)) {
            out.push_back(' ');
            continue;
          }
        }
        // Spaces on both sides let a later split on whitespace isolate each ideograph. Two in a
        // row end up with two spaces between them.
        if (chinese_ && unicode::is_cjk_ideograph(c)) {
          out.push_back(' ');
          out.append(text, start, i - start);
          out.push_back(' ');
          continue;
        }
        out.append(text, start, i - start);
      }
      text = std::move(out);
    }
    // ASCII text has nothing to decompose and skips this pass. Other text stays in NFD afterwards:
    // é ends up as e, and a Hangul syllable as its separate jamo.
    if (strip_accents_ && !unicode::is_ascii(text)) {
      const std::string decomposed = unicode::normalize(text, unicode::Form::NFD);
      std::string out;
      out.reserve(decomposed.size());
      std::size_t i = 0;
      while (i < decomposed.size()) {
        const std::size_t start = i;
        const char32_t c = unicode::next(decomposed, i);
        if (!unicode::is_nonspacing_mark(c)) out.append(decomposed, start, i - start);
      }
      text = std::move(out);
    }
    if (lowercase_) text = unicode::lowercase(text);
  }

 private:
  bool clean_text_, chinese_, strip_accents_, lowercase_;
};

// Reads up to the first = or the end of the input. Line breaks and spaces are skipped, another
// character outside the alphabet is an error, and fewer than eight leftover bits are dropped.
Result<std::string> base64_decode(std::string_view in) {
  // Built on the first call and kept; -1 marks bytes outside the alphabet.
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : in) {
    if (ch == '=') break;
    if (ch == '\n' || ch == '\r' || ch == ' ') continue;
    const int v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return fail("precompiled_charsmap is not valid base64");
    // Each character adds six bits, and old bits fall off the top of the unsigned value. For the
    // values 19 and 22, acc is 1238 with 12 bits, so 1238 >> 4 = 77 is output and four bits wait.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The sentencepiece normalisation table: a double-array trie (darts-clone layout) over UTF-8
// byte strings whose values are offsets of NUL-terminated replacements in a string pool.
// Blob layout: u32 trie byte size (little-endian), the trie units, then the pool.
class Precompiled final : public Normalizer {
 public:
  // Copies both the units and the pool out of the blob, so the caller may release it afterwards.
  static Result<std::unique_ptr<Normalizer>> parse(std::string_view blob) {
    if (blob.size() < 4) return fail("precompiled_charsmap is too short");
    uint32_t trie_size = 0;
    for (int k = 3; k >= 0; --k)
      trie_size = (trie_size << 8) | static_cast<unsigned char>(blob[static_cast<std::size_t>(k)]);
    // The units are four bytes each, hence the multiple of 4. The length check above must come
    // first, since blob.size() - 4 would wrap on a shorter blob.
    if (trie_size % 4 != 0 || trie_size > blob.size() - 4)
      return fail("precompiled_charsmap has a bad trie size");
    auto p = std::make_unique<Precompiled>();
    p->units_.resize(trie_size / 4);
    for (std::size_t u = 0; u < p->units_.size(); ++u) {
      // Assembled from the highest byte down, which gives the same number on hosts of either byte
      // order: the bytes 8, 0, 0, 0 read as 8.
      uint32_t v = 0;
      for (int k = 3; k >= 0; --k)
        v = (v << 8) | static_cast<unsigned char>(blob[4 + u * 4 + static_cast<std::size_t>(k)]);
      p->units_[u] = v;
    }
    p->pool_ = std::string(blob.substr(4 + trie_size));
    if (unicode::repair_utf8(p->pool_) != p->pool_)
      return fail("precompiled_charsmap replacements are not valid UTF-8");
    return std::unique_ptr<Normalizer>(std::move(p));
  }

  void normalize(std::string& text) const override {
    // transform reads units_[0] unchecked, so an empty trie has to stop here.
    if (units_.empty()) return;
    const auto bounds = unicode::grapheme_boundaries(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
      const std::string_view g(text.data() + bounds[b], bounds[b + 1] - bounds[b]);
      // A short grapheme is looked up whole first, so that a letter with its combining mark can
      // have a replacement of its own. Longer ones, and those without an entry, go character by
      // character.
      if (g.size() < 6) {
        if (const auto r = transform(g)) {
          out.append(*r);
          continue;
        }
      }
      std::size_t i = 0;
      while (i < g.size()) {
        const std::size_t len = unicode::seq_len(static_cast<unsigned char>(g[i]));
        const std::string_view part = g.substr(i, len);
        // An empty replacement is still a result and deletes the character; only nullopt keeps the
        // original.
        if (const auto r = transform(part)) out.append(*r);
        else out.append(part);
        i += len;
      }
    }
    text = std::move(out);
  }

 private:
  // Bit 9 selects a wide step: 1 << 9 shifted right by 6 is 8, so the upper 22 bits are multiplied
  // by 256. An upper part of 5 gives 5 with the bit clear and 1280 with it set.
  static uint32_t offset(uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }
  // Bit 31 is kept in the label so that a unit with it set can never equal a byte in transform.
  static uint32_t label(uint32_t unit) { return unit & ((1u << 31) | 0xFFu); }
  static bool has_leaf(uint32_t unit) { return ((unit >> 8) & 1u) != 0; }
  static uint32_t value(uint32_t unit) { return unit & ((1u << 31) - 1); }

  // The replacement under the shortest key that is a prefix of `chunk` (the match may be
  // shorter than the chunk; the whole chunk is replaced all the same, as sentencepiece does).
  std::optional<std::string_view> transform(std::string_view chunk) const {
    std::size_t pos = offset(units_[0]);
    for (char ch : chunk) {
      const auto c = static_cast<unsigned char>(ch);
      // A zero byte is not followed, because the slot at base XOR 0 is where a node's value is
      // read from.
      if (c == 0) break;
      // A child sits at its parent's base XOR the byte. The slot may belong to another node, so
      // its label has to match before it is followed.
      pos ^= c;
      if (pos >= units_.size()) return std::nullopt;
      const uint32_t unit = units_[pos];
      if (label(unit) != c) return std::nullopt;
      // pos is now the base of the matched node, and if the node has a leaf, its value is in this
      // very slot.
      pos ^= offset(unit);
      if (has_leaf(unit)) {
        if (pos >= units_.size()) return std::nullopt;
        const std::size_t start = value(units_[pos]);
        if (start > pool_.size()) return std::nullopt;
        std::size_t end = start;
        while (end < pool_.size() && pool_[end] != '\0') ++end;
        // The view points into pool_ and is valid only as long as this object.
        return std::string_view(pool_).substr(start, end - start);
      }
    }
    return std::nullopt;
  }

  std::vector<uint32_t> units_;
  std::string pool_;
};

class Sequence final : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  // The parts run in list order on the same string. An empty list leaves the text alone, and
  // make_normalizer uses that as its do-nothing normalizer.
  void normalize(std::string& text) const override {
    for (const auto& n : parts_) n->normalize(text);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

}  // namespace

// If both fields are strings, String wins. Its text is matched literally, so a dot in it is just a
// dot.
Result<Regex> make_pattern(const json& j) {
  if (j.is_object()) {
    if (auto it = j.find("String"); it != j.end() && it->is_string())
      return Regex::literal(it->get<std::string>());
    if (auto it = j.find("Regex"); it != j.end() && it->is_string())
      return Regex::compile(it->get<std::string>());
  }
  return fail("pattern must be {\"String\": …} or {\"Regex\": …}");
}

Result<std::unique_ptr<Normalizer>> make_normalizer(const json& j) {
  using Ptr = std::unique_ptr<Normalizer>;
  if (j.is_null()) return Ptr{};
  if (!j.is_object()) return fail("normalizer is not an object");
  const std::string type = string_or(j, "type", "");
  if (type == "Lowercase") return Ptr(std::make_unique<Lowercase>());
  if (type == "NFC") return Ptr(std::make_unique<UnicodeForm>(unicode::Form::NFC));
  if (type == "NFD") return Ptr(std::make_unique<UnicodeForm>(unicode::Form::NFD));
  if (type == "NFKC") return Ptr(std::make_unique<UnicodeForm>(unicode::Form::NFKC));
  if (type == "NFKD") return Ptr(std::make_unique<UnicodeForm>(unicode::Form::NFKD));
  if (type == "Strip")
    return Ptr(std::make_unique<Strip>(bool_or(j, "strip_left", true), bool_or(j, "strip_right", true)));
  if (type == "StripAccents") return Ptr(std::make_unique<StripAccents>());
  if (type == "Replace") {
    auto pattern = make_pattern(j.value("pattern", json()));
    if (!pattern) return fail("Replace normalizer: " + pattern.error());
    return Ptr(std::make_unique<Replace>(std::move(*pattern), string_or(j, "content", "")));
  }
  if (type == "Prepend") return Ptr(std::make_unique<Prepend>(string_or(j, "prepend", "")));
  if (type == "BertNormalizer") {
    const bool lowercase = bool_or(j, "lowercase", true);
    // Accent stripping follows the lowercase setting unless strip_accents is an actual boolean; a
    // JSON null also means follow.
    bool strip = lowercase;
    if (auto it = j.find("strip_accents"); it != j.end() && it->is_boolean()) strip = it->get<bool>();
    return Ptr(std::make_unique<BertNormalizer>(bool_or(j, "clean_text", true),
                                                bool_or(j, "handle_chinese_chars", true), strip,
                                                lowercase));
  }
  if (type == "Precompiled") {
    const json& map = j.value("precompiled_charsmap", json());
    // A missing map arrives here as null through the default. It gives an object that does
    // nothing, not nullptr, so the caller still has something to call.
    if (map.is_null() || (map.is_string() && map.get<std::string>().empty()))
      return Ptr(std::make_unique<Sequence>(std::vector<Ptr>{}));
    if (!map.is_string()) return fail("Precompiled normalizer: precompiled_charsmap is not a string");
    TOLVANE_TRY_ASSIGN(auto blob, base64_decode(map.get<std::string>()));
    return Precompiled::parse(blob);
  }
  if (type == "Sequence") {
    const json& list = j.value("normalizers", json::array());
    if (!list.is_array()) return fail("Sequence normalizer: normalizers is not a list");
    std::vector<Ptr> parts;
    for (const json& item : list) {
      TOLVANE_TRY_ASSIGN(auto n, make_normalizer(item));
      // A null entry makes make_normalizer return nullptr. Leaving it out here lets Sequence call
      // each part without a check.
      if (n) parts.push_back(std::move(n));
    }
    return Ptr(std::make_unique<Sequence>(std::move(parts)));
  }
  return fail("unsupported normalizer \"" + type + "\"");
}

}  // namespace tolvane::platform::tokenizer
