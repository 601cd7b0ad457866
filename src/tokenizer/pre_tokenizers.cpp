// Pre-tokenizers: split normalized text into the pieces the model sees.
#include <array>
#include <functional>

#include "tokenizer/components.hpp"
#include "tokenizer/regex.hpp"
#include "tokenizer/unicode.hpp"

namespace tolvane::platform::tokenizer {

namespace {

// What emit does with delimiter spans: drop them, keep each as its own piece, join them to the
// neighbour before or after, or fuse neighbouring spans of the same kind.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Names are matched exactly, and an empty name is an error. The "Split" type relies on that to
// reject a configuration without a behavior.
Result<Behavior> parse_behavior(const std::string& name) {
  if (name == "Removed") return Behavior::Removed;
  if (name == "Isolated") return Behavior::Isolated;
  if (name == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (name == "MergedWithNext") return Behavior::MergedWithNext;
  if (name == "Contiguous") return Behavior::Contiguous;
  return fail("unknown split behavior \"" + name + "\"");
}

// A stretch of a piece: [start, end) and whether it is a delimiter match.
struct Span {
  // Offsets count bytes, not characters, and are relative to the piece being split.
  std::size_t start, end;
  bool match;
};

// Spans covering the text: regex matches and the gaps between them.
std::vector<Span> spans_from_matches(std::size_t size,
                                     const std::vector<std::pair<std::size_t, std::size_t>>& m) {
  std::vector<Span> spans;
  // Empty text gives one empty span, which emit later drops.
  if (size == 0) return {{0, 0, false}};
  std::size_t prev = 0;
  // Relies on the matches being in ascending order without overlap, as find_all returns them. For
  // size 5 and the match [1,2) the spans are [0,1) text, [1,2) match and [2,5) text.
  for (const auto& [s, e] : m) {
    if (prev != s) spans.push_back({prev, s, false});
    spans.push_back({s, e, true});
    prev = e;
  }
  if (prev != size) spans.push_back({prev, size, false});
  return spans;
}

// Spans where every character matching `pred` is a delimiter of its own.
template <class Pred>
std::vector<Span> spans_from_chars(std::string_view text, Pred pred) {
  std::vector<Span> spans;
  if (text.empty()) return {{0, 0, false}};
  std::size_t last = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t b = i;
    // next moves i past the character, so [b, i) holds exactly its bytes, however many there are.
    const char32_t c = unicode::next(text, i);
    if (pred(c)) {
      if (last < b) spans.push_back({last, b, false});
      spans.push_back({b, i, true});
      // last marks the end of the latest delimiter. Characters that do not match gather behind it
      // until the next delimiter or the end of the text closes their span.
      last = i;
    }
  }
  if (last < text.size()) spans.push_back({last, text.size(), false});
  return spans;
}

// Applies a split behaviour to the spans of `piece` and appends the resulting pieces.
void emit(const Piece& piece, const std::vector<Span>& spans, Behavior behavior,
          std::vector<Piece>& out) {
  // A span after merging. remove is set only under Removed, where the delimiters must not reach
  // the output.
  struct Part {
    std::size_t start, end;
    bool remove;
  };
  std::vector<Part> parts;
  parts.reserve(spans.size());
  switch (behavior) {
    case Behavior::Isolated:
      for (const Span& s : spans) parts.push_back({s.start, s.end, false});
      break;
    case Behavior::Removed:
      for (const Span& s : spans) parts.push_back({s.start, s.end, s.match});
      break;
    case Behavior::Contiguous: {
      // Extends the last part while the kind of span stays the same. With digits as delimiters,
      // "ab12" arrives as "ab", "1", "2" and leaves as "ab", "12". The parts.empty() test keeps
      // the first span from extending a part that does not exist.
      bool previous = false;
      for (const Span& s : spans) {
        if (s.match == previous && !parts.empty()) parts.back().end = s.end;
        else parts.push_back({s.start, s.end, false});
        previous = s.match;
      }
      break;
    }
    case Behavior::MergedWithPrevious: {
      // Only the first delimiter of a run joins the text before it. With single "-" delimiters,
      // "a--b" becomes "a-", "-", "b".
      bool previous = false;
      for (const Span& s : spans) {
        if (s.match && !previous && !parts.empty()) parts.back().end = s.end;
        else parts.push_back({s.start, s.end, false});
        previous = s.match;
      }
      break;
    }
    case Behavior::MergedWithNext: {
      // The mirror image of MergedWithPrevious, walking backwards so that the following text is
      // already in parts when its delimiter is reached. With single "-" delimiters, "a--b" becomes
      // "a", "-", "-b".
      bool previous = false;
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->match && !previous && !parts.empty()) parts.back().start = it->start;
        else parts.push_back({it->start, it->end, false});
        previous = it->match;
      }
      // The backward walk collected the parts last to first, so text order has to be restored.
      std::reverse(parts.begin(), parts.end());
      break;
    }
  }
  for (const Part& p : parts) {
    // Zero-length parts, from empty text or empty regex matches, are dropped here, so the
    // functions that build spans need not filter them.
    if (p.remove || p.end <= p.start) continue;
    // Only a part that begins at byte 0 of a piece that itself began the input keeps at_start.
    // Metaspace reads this flag for its First scheme.
    out.push_back({piece.text.substr(p.start, p.end - p.start), piece.at_start && p.start == 0});
  }
}

template <class Fn>
void split_each(std::vector<Piece>& pieces, Fn fn) {
  std::vector<Piece> out;
  out.reserve(pieces.size() * 2);
  for (const Piece& p : pieces) fn(p, out);
  pieces = std::move(out);
}

// Treats each character accepted by the predicate as a delimiter of its own. The behavior alone
// decides whether runs of them stay split, fuse or vanish.
class CharSplit final : public PreTokenizer {
 public:
  CharSplit(std::function<bool(char32_t)> pred, Behavior behavior)
      : pred_(std::move(pred)), behavior_(behavior) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    split_each(pieces, [&](const Piece& p, std::vector<Piece>& out) {
      emit(p, spans_from_chars(p.text, pred_), behavior_, out);
    });
  }

 private:
  std::function<bool(char32_t)> pred_;
  Behavior behavior_;
};

class Split final : public PreTokenizer {
 public:
  Split(Regex pattern, Behavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    split_each(pieces, [&](const Piece& p, std::vector<Piece>& out) {
      auto spans = spans_from_matches(p.text.size(), pattern_.find_all(p.text));
      // Swapping the flags turns the matches into text and the gaps into delimiters. With Removed,
      // the pattern then describes what to keep instead of what to cut.
      if (invert_)
        for (Span& s : spans) s.match = !s.match;
      emit(p, spans, behavior_, out);
    });
  }

 private:
  Regex pattern_;
  Behavior behavior_;
  bool invert_;
};

// Runs of word characters and runs of other non-space characters; spaces dropped.
class Whitespace final : public PreTokenizer {
 public:
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    split_each(pieces, [](const Piece& p, std::vector<Piece>& out) {
      enum Kind { Space, Word, Other };
      std::size_t i = 0;
      std::size_t run_start = 0;
      // Starting in the Space state means nothing is flushed before the first visible character.
      // "Hi, you" gives "Hi", ",", "you".
      Kind run = Space;
      auto flush = [&](std::size_t end) {
        if (run != Space && end > run_start)
          out.push_back({p.text.substr(run_start, end - run_start), p.at_start && run_start == 0});
      };
      while (i < p.text.size()) {
        const std::size_t b = i;
        const char32_t c = unicode::next(p.text, i);
        // The word test comes first, then whitespace; whatever is neither counts as Other, so a
        // run such as "?!" stays in one piece.
        const Kind k = unicode::is_word(c) ? Word : unicode::is_whitespace(c) ? Space : Other;
        if (k != run) {
          flush(b);
          run = k;
          run_start = b;
        }
      }
      // The loop flushes only on a change of kind, so the last run has to be flushed here.
      flush(p.text.size());
    });
  }
};

// The byte-to-character table of byte-level BPE: printable bytes map to themselves, the others
// to U+0100 onwards, so every byte string becomes visible text.
const std::array<std::string, 256>& byte_chars() {
  // Built once on first use. Initialisation of a function-local static is thread-safe, so
  // concurrent encoders can share the table.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    std::array<bool, 256> direct{};
    for (int b = '!'; b <= '~'; ++b) direct[static_cast<std::size_t>(b)] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) direct[static_cast<std::size_t>(b)] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) direct[static_cast<std::size_t>(b)] = true;
    char32_t n = 0;
    for (int b = 0; b < 256; ++b) {
      // The remaining bytes take consecutive characters in byte order. Bytes 0x00 to 0x1F come
      // first and use n = 0 to 31, so the space, 0x20, gets 256 + 32 = U+0120.
      const char32_t c = direct[static_cast<std::size_t>(b)] ? static_cast<char32_t>(b) : 256 + n++;
      unicode::append(t[static_cast<std::size_t>(b)], c);
    }
    return t;
  }();
  return table;
}

// One optional space sticks to the word, number or symbol run after it. The lookahead makes a
// longer whitespace run give up its last space to the next word: "a  b" splits into "a", " ", "
// b".
constexpr const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Splits first and maps bytes afterwards. The order matters because the pattern looks for real
// spaces and letters, which the mapping replaces.
class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, std::optional<Regex> regex)
      : add_prefix_space_(add_prefix_space), regex_(std::move(regex)) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    const auto& table = byte_chars();
    split_each(pieces, [&](const Piece& p, std::vector<Piece>& out) {
      // The input pieces are const, so the prefix space goes into a copy.
      Piece piece = p;
      // Applies to every incoming piece, not just the one at the start of the input. Only a plain
      // space counts as already present.
      if (add_prefix_space_ && (piece.text.empty() || piece.text[0] != ' '))
        piece.text.insert(0, " ");
      // out already holds the results of earlier pieces. Remembering its size keeps the loop below
      // from mapping those a second time.
      const std::size_t first = out.size();
      if (regex_) {
        emit(piece, spans_from_matches(piece.text.size(), regex_->find_all(piece.text)),
             Behavior::Isolated, out);
      } else if (!piece.text.empty()) {
        out.push_back(std::move(piece));
      }
      for (std::size_t k = first; k < out.size(); ++k) {
        std::string mapped;
        // Each byte maps to a character of at most two UTF-8 bytes, so twice the length is enough.
        mapped.reserve(out[k].text.size() * 2);
        // The cast matters where char is signed: bytes from 0x80 up would otherwise give a
        // negative value and index outside the table.
        for (char ch : out[k].text) mapped.append(table[static_cast<unsigned char>(ch)]);
        out[k].text = std::move(mapped);
      }
    });
  }

 private:
  bool add_prefix_space_;
  std::optional<Regex> regex_;
};

// First prepends only to a piece that begins the input, while Always does so for every piece
// handed in.
enum class PrependScheme { Always, Never, First };

// Turns spaces into a visible marker, optionally puts one in front, and then cuts so that each
// marker leads the word after it. With "_" as the marker and Always, "Hey you" becomes "_Hey_you"
// and then "_Hey", "_you".
class Metaspace final : public PreTokenizer {
 public:
  Metaspace(char32_t replacement, PrependScheme scheme, bool split)
      : replacement_(replacement), scheme_(scheme), split_(split) {
    // The marker is kept in two forms: as UTF-8 for inserting and comparing, and as a code point
    // for the delimiter test.
    unicode::append(rep_, replacement);
  }
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    split_each(pieces, [&](const Piece& p, std::vector<Piece>& out) {
      Piece piece{std::string(), p.at_start};
      piece.text.reserve(p.text.size() + rep_.size());
      // Going byte by byte is fine for UTF-8, where 0x20 never occurs inside a multi-byte
      // character.
      for (char ch : p.text) {
        if (ch == ' ') piece.text.append(rep_);
        else piece.text.push_back(ch);
      }
      // Text that already starts with the marker, including one made from a leading space just
      // above, gets no second one. compare clips to the length of the text, so short or empty text
      // counts as not starting with it.
      const bool starts = piece.text.compare(0, rep_.size(), rep_) == 0;
      if (!starts && (scheme_ == PrependScheme::Always ||
                      (scheme_ == PrependScheme::First && piece.at_start)))
        piece.text.insert(0, rep_);
      if (split_) {
        const char32_t r = replacement_;
        emit(piece, spans_from_chars(piece.text, [r](char32_t c) { return c == r; }),
             Behavior::MergedWithNext, out);
      } else if (!piece.text.empty()) {
        out.push_back(std::move(piece));
      }
    });
  }

 private:
  char32_t replacement_;
  std::string rep_;
  PrependScheme scheme_;
  bool split_;
};

class Sequence final : public PreTokenizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    // Later parts see only the pieces left by earlier ones, so the order in the configuration
    // affects the result.
    for (const auto& p : parts_) p->pre_tokenize(pieces);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

// A fixed pair of steps, used for "BertPreTokenizer": b_ works on the pieces a_ produced.
class Chain final : public PreTokenizer {
 public:
  Chain(std::unique_ptr<PreTokenizer> a, std::unique_ptr<PreTokenizer> b)
      : a_(std::move(a)), b_(std::move(b)) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    a_->pre_tokenize(pieces);
    b_->pre_tokenize(pieces);
  }

 private:
  std::unique_ptr<PreTokenizer> a_, b_;
};

}  // namespace

// Chooses and configures the splitter named by "type". Null gives an empty pointer, which
// Pipeline::encode takes as leaving each segment whole; an unknown type is an error.
Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const json& j) {
  using Ptr = std::unique_ptr<PreTokenizer>;
  if (j.is_null()) return Ptr{};
  if (!j.is_object()) return fail("pre_tokenizer is not an object");
  const std::string type = string_or(j, "type", "");
  if (type == "ByteLevel") {
    std::optional<Regex> regex;
    // Without the regex, ByteLevel keeps each piece whole and only maps its bytes, which suits a
    // Sequence where an earlier step has done the splitting.
    if (bool_or(j, "use_regex", true)) {
      TOLVANE_TRY_ASSIGN(auto r, Regex::compile(kByteLevelPattern));
      regex = std::move(r);
    }
    return Ptr(std::make_unique<ByteLevel>(bool_or(j, "add_prefix_space", true), std::move(regex)));
  }
  if (type == "Whitespace") return Ptr(std::make_unique<Whitespace>());
  if (type == "WhitespaceSplit")
    return Ptr(std::make_unique<CharSplit>(unicode::is_whitespace, Behavior::Removed));
  // Whitespace is removed first, then each punctuation character becomes its own piece: "Hi, you"
  // gives "Hi", ",", "you".
  if (type == "BertPreTokenizer")
    return Ptr(std::make_unique<Chain>(
        std::make_unique<CharSplit>(unicode::is_whitespace, Behavior::Removed),
        std::make_unique<CharSplit>(unicode::is_bert_punctuation, Behavior::Isolated)));
  if (type == "Punctuation") {
    auto b = parse_behavior(string_or(j, "behavior", "Isolated"));
    if (!b) return fail("Punctuation pre-tokenizer: " + b.error());
    return Ptr(std::make_unique<CharSplit>(unicode::is_bert_punctuation, *b));
  }
  if (type == "Digits") {
    // For "a12" the two settings give "a", "1", "2" and "a", "12".
    const bool individual = bool_or(j, "individual_digits", false);
    return Ptr(std::make_unique<CharSplit>(
        unicode::is_numeric, individual ? Behavior::Isolated : Behavior::Contiguous));
  }
  if (type == "Metaspace") {
    const std::string rep = string_or(j, "replacement", "\xE2\x96\x81");
    std::size_t i = 0;
    // Text that repair_utf8 would change is not valid UTF-8, so it is refused before a character
    // is decoded from it.
    if (rep.empty() || unicode::repair_utf8(rep) != rep) return fail("Metaspace: bad replacement");
    const char32_t replacement = unicode::next(rep, i);
    // next has moved i past the first character; anything left over means there was more than one.
    if (i != rep.size()) return fail("Metaspace: replacement must be one character");
    // Older files have only add_prefix_space; false there means "never".
    const bool prefix_space = bool_or(j, "add_prefix_space", true);
    PrependScheme scheme = prefix_space ? PrependScheme::Always : PrependScheme::Never;
    if (auto it = j.find("prepend_scheme"); it != j.end() && it->is_string()) {
      const std::string s = it->get<std::string>();
      if (s == "always") scheme = PrependScheme::Always;
      else if (s == "never") scheme = PrependScheme::Never;
      else if (s == "first") scheme = PrependScheme::First;
      else return fail("Metaspace: unknown prepend_scheme \"" + s + "\"");
      // Only an explicit add_prefix_space of false can clash here, because a missing one reads as
      // true. False together with "first" is rejected, for example.
      if (!prefix_space && scheme != PrependScheme::Never)
        return fail("Metaspace: add_prefix_space does not match prepend_scheme");
    }
    return Ptr(std::make_unique<Metaspace>(replacement, scheme, bool_or(j, "split", true)));
  }
  if (type == "Split") {
    auto pattern = make_pattern(j.value("pattern", json()));
    if (!pattern) return fail("Split pre-tokenizer: " + pattern.error());
    // There is no default behavior for this type: leaving the field out passes an empty name,
    // which parse_behavior refuses.
    auto b = parse_behavior(string_or(j, "behavior", ""));
    if (!b) return fail("Split pre-tokenizer: " + b.error());
    return Ptr(std::make_unique<Split>(std::move(*pattern), *b, bool_or(j, "invert", false)));
  }
  if (type == "Sequence") {
    const json& list = j.value("pretokenizers", json::array());
    if (!list.is_array()) return fail("Sequence pre-tokenizer: pretokenizers is not a list");
    std::vector<Ptr> parts;
    for (const json& item : list) {
      TOLVANE_TRY_ASSIGN(auto p, make_pre_tokenizer(item));
      // Null entries are dropped because Sequence calls its parts without a null check.
      if (p) parts.push_back(std::move(p));
    }
    return Ptr(std::make_unique<Sequence>(std::move(parts)));
  }
  return fail("unsupported pre-tokenizer \"" + type + "\"");
}

}  // namespace tolvane::platform::tokenizer
