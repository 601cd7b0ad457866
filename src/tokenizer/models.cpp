// Models: BPE, WordPiece and Unigram, each mapping one pre-tokenized piece to tokens.
#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <queue>
#include <unordered_map>

#include "tokenizer/components.hpp"
#include "tokenizer/trie.hpp"
#include "tokenizer/unicode.hpp"

namespace tolvane::platform::tokenizer {

namespace {

// Turns one pre-tokenized piece of text into ids and token strings under one of three vocabulary
// schemes. make_model picks the scheme from the JSON and hands over to that class's load, which
// checks the fields and builds lookup tables that tokenize only reads. BPE starts from characters
// and merges neighbours by rank, WordPiece takes the longest match from the left, and Unigram
// searches for the best-scoring split. Each tokenize appends to the caller's ids and tokens in
// step, one string per id, and WordPiece relies on that when it rolls back.
struct StringHash {
  using is_transparent = void;
  // Hashing through string_view gives a string key and a view of the same text the same hash.
  // Together with is_transparent this lets find take a view without building a temporary string.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

std::optional<uint32_t> find_id(const Vocab& vocab, std::string_view token) {
  auto it = vocab.find(token);
  if (it == vocab.end()) return std::nullopt;
  return it->second;
}

// Reads a {token: id} object. Only integer ids are accepted, so 3.0 is refused, but the ids may
// have gaps.
Result<Vocab> read_vocab(const json& j) {
  if (!j.is_object()) return fail("model vocab is not an object");
  Vocab vocab;
  vocab.reserve(j.size());
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_number_unsigned() && !it.value().is_number_integer())
      return fail("model vocab id of \"" + it.key() + "\" is not a number");
    // Goes through a signed 64-bit value so that a negative id and one above 4294967295 are both
    // caught before the narrowing cast.
    const auto id = it.value().get<int64_t>();
    if (id < 0 || id > std::numeric_limits<uint32_t>::max())
      return fail("model vocab id of \"" + it.key() + "\" is out of range");
    vocab.emplace(it.key(), static_cast<uint32_t>(id));
  }
  return vocab;
}

// emplace keeps the first token met for an id. If two tokens shared one, the winner would depend
// on the hash map's iteration order, so the mapping is only well defined for unique ids.
std::unordered_map<uint32_t, std::string> reverse(const Vocab& vocab) {
  std::unordered_map<uint32_t, std::string> r;
  r.reserve(vocab.size());
  for (const auto& [token, id] : vocab) r.emplace(id, token);
  return r;
}

// "<0xE2>": the byte-fallback token of a byte.
std::string byte_token(unsigned char b) {
  char buf[8];
  // Two upper-case hex digits, so byte 10 becomes <0x0A>; the six characters and the terminator
  // fit in the buffer.
  std::snprintf(buf, sizeof buf, "<0x%02X>", b);
  return buf;
}

class Bpe final : public Model {
 public:
  // j must be an object, which make_model has checked, because value() throws on other types. The
  // vocabulary is read first since everything after it is resolved to ids against it; an unknown
  // token or a merge that is absent from it fails the load.
  static Result<std::unique_ptr<Model>> load(const json& j) {
    auto m = std::make_unique<Bpe>();
    auto vocab = read_vocab(j.value("vocab", json()));
    if (!vocab) return fail("BPE " + vocab.error());
    m->vocab_ = std::move(*vocab);
    m->vocab_r_ = reverse(m->vocab_);
    if (auto it = j.find("unk_token"); it != j.end() && it->is_string()) {
      m->unk_id_ = find_id(m->vocab_, it->get<std::string>());
      if (!m->unk_id_) return fail("BPE unk_token \"" + it->get<std::string>() + "\" is not in the vocab");
    }
    m->prefix_ = string_or(j, "continuing_subword_prefix", "");
    m->suffix_ = string_or(j, "end_of_word_suffix", "");
    m->fuse_unk_ = bool_or(j, "fuse_unk", false);
    m->byte_fallback_ = bool_or(j, "byte_fallback", false);
    m->ignore_merges_ = bool_or(j, "ignore_merges", false);
    // Filled once so that tokenize can find a byte's token by index. A byte without a token keeps
    // nullopt, which is not an error here.
    if (m->byte_fallback_)
      for (int b = 0; b < 256; ++b)
        m->byte_ids_[static_cast<std::size_t>(b)] =
            find_id(m->vocab_, byte_token(static_cast<unsigned char>(b)));

    // value() returns a copy, and binding it to a const reference keeps that copy alive until load
    // returns. A missing list means no merges at all.
    const json& merges = j.value("merges", json::array());
    if (!merges.is_array()) return fail("BPE merges is not a list");
    m->merges_.reserve(merges.size() * 2);
    // The rank counts the merges kept, not the list items: a #version line does not advance it, so
    // the first real pair after one still has rank 0. Lower ranks are applied earlier.
    uint32_t rank = 0;
    for (const json& item : merges) {
      std::string a, b;
      // The string form needs exactly one space between the two tokens; the array form can also
      // carry tokens that contain spaces.
      if (item.is_string()) {
        const std::string line = item.get<std::string>();
        if (line.rfind("#version", 0) == 0) continue;
        const std::size_t sp = line.find(' ');
        if (sp == std::string::npos || line.find(' ', sp + 1) != std::string::npos)
          return fail("BPE merge " + std::to_string(rank + 1) + " is not two tokens");
        a = line.substr(0, sp);
        b = line.substr(sp + 1);
      } else if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
        a = item[0].get<std::string>();
        b = item[1].get<std::string>();
      } else {
        return fail("BPE merge " + std::to_string(rank + 1) + " is not two tokens");
      }
      const auto ida = find_id(m->vocab_, a);
      const auto idb = find_id(m->vocab_, b);
      if (!ida || !idb)
        return fail("BPE merge \"" + a + " " + b + "\" uses a token not in the vocab");
      if (b.size() < m->prefix_.size())
        return fail("BPE merge \"" + a + " " + b + "\" is shorter than the subword prefix");
      // The second token loses its subword prefix when it is joined: with prefix ##, "un" and
      // "##able" give "unable". The cut goes by length alone, and the check above keeps substr
      // from throwing on a shorter token.
      const std::string merged = a + b.substr(m->prefix_.size());
      const auto idm = find_id(m->vocab_, merged);
      if (!idm) return fail("BPE merge result \"" + merged + "\" is not in the vocab");
      // A pair listed twice keeps the rank of its last entry.
      m->merges_[key(*ida, *idb)] = {rank, *idm};
      ++rank;
    }
    return std::unique_ptr<Model>(std::move(m));
  }

  // Maps the characters to symbols, lets merge_all join neighbours, then outputs the symbols still
  // alive. Their order in the vector is the text order, because a merge never moves a symbol.
  Status tokenize(std::string_view piece, std::vector<uint32_t>& ids,
                  std::vector<std::string>& tokens) const override {
    if (piece.empty()) return {};
    // A piece that is itself a token is output whole. One that is not goes on below, where merges
    // still apply.
    if (ignore_merges_) {
      if (auto id = find_id(vocab_, piece)) {
        push(*id, ids, tokens);
        return {};
      }
    }
    std::vector<Symbol> word;
    word.reserve(piece.size());
    bool has_unk = false;  // an unknown run waiting to be added (fused)
    uint32_t pending_unk = 0;
    std::string s;
    std::size_t i = 0;
    while (i < piece.size()) {
      const std::size_t start = i;
      // If the sequence length runs past the end of the piece, substr clamps the slice and the >=
      // test below still recognises the last character.
      i += unicode::seq_len(static_cast<unsigned char>(piece[i]));
      s.clear();
      // The prefix marks each character but the first, and the suffix marks the last. With prefix
      // ## and suffix </w>, "abc" is looked up as a, ##b and ##c</w>, while "a" alone becomes
      // a</w>.
      if (start != 0) s.append(prefix_);
      s.append(piece.substr(start, i - start));
      if (i >= piece.size()) s.append(suffix_);
      if (auto id = find_id(vocab_, s)) {
        // The waiting unknown token stands for earlier text, so it has to go in before this
        // character.
        if (has_unk) {
          add(word, pending_unk);
          has_unk = false;
        }
        add(word, *id);
        continue;
      }
      // Byte tokens are used only if each byte of s has one, so a character never comes out partly
      // as bytes.
      if (byte_fallback_) {
        bool all = true;
        for (char ch : s) all = all && byte_ids_[static_cast<unsigned char>(ch)].has_value();
        if (all) {
          for (char ch : s) add(word, *byte_ids_[static_cast<unsigned char>(ch)]);
          continue;
        }
      }
      if (unk_id_) {
        // Without fusing, the previous unknown is added now and the new one waits in its place;
        // with fusing they share one pending entry. Three unknown characters in a row give three
        // tokens or one.
        if (has_unk && !fuse_unk_) add(word, pending_unk);
        pending_unk = *unk_id_;
        has_unk = true;
      }
    }
    // A run that reaches the end of the piece has no later character to flush it.
    if (has_unk) add(word, pending_unk);
    merge_all(word);
    for (const Symbol& sym : word)
      if (sym.alive) push(sym.id, ids, tokens);
    return {};
  }

  std::optional<uint32_t> token_to_id(std::string_view token) const override {
    return find_id(vocab_, token);
  }
  std::optional<std::string> id_to_token(uint32_t id) const override {
    auto it = vocab_r_.find(id);
    if (it == vocab_r_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  // A node of a doubly linked list stored in a vector: prev and next are indexes, with -1 for
  // none. A merge reuses the left node's slot and clears alive on the right one, so positions held
  // in the merge queue stay meaningful.
  struct Symbol {
    uint32_t id;
    int prev, next;
    bool alive;
  };
  struct MergeInfo {
    uint32_t rank, new_id;
  };

  // Packs an ordered pair into 64 bits, so (a, b) and (b, a) differ: key(1, 2) is 4294967298.
  static uint64_t key(uint32_t a, uint32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }

  static void add(std::vector<Symbol>& word, uint32_t id) {
    const int n = static_cast<int>(word.size());
    if (n > 0) word.back().next = n;
    word.push_back({id, n - 1, -1, true});
  }

  void push(uint32_t id, std::vector<uint32_t>& ids, std::vector<std::string>& tokens) const {
    ids.push_back(id);
    auto it = vocab_r_.find(id);
    tokens.push_back(it == vocab_r_.end() ? std::string() : it->second);
  }

  // Applies merges by rank (lowest first, leftmost on ties) until none applies.
  void merge_all(std::vector<Symbol>& word) const {
    struct Candidate {
      std::size_t pos;
      uint32_t rank, new_id;
      bool operator>(const Candidate& o) const {
        return rank != o.rank ? rank > o.rank : pos > o.pos;
      }
    };
    // std::greater turns the default max-heap into a min-heap over Candidate's operator>, which
    // puts the next merge to apply on top.
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto lookup = [&](uint32_t a, uint32_t b) -> const MergeInfo* {
      auto it = merges_.find(key(a, b));
      return it == merges_.end() ? nullptr : &it->second;
    };
    for (std::size_t k = 0; k + 1 < word.size(); ++k)
      if (const MergeInfo* m = lookup(word[k].id, word[k + 1].id))
        queue.push({k, m->rank, m->new_id});
    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      Symbol& cur = word[top.pos];
      // Entries cannot be removed from the queue, so outdated ones are recognised when popped. For
      // a b c with ab ranked before bc, merging ab kills the symbol at position 1, and the bc
      // entry queued there is skipped.
      if (!cur.alive || cur.next < 0) continue;
      const auto next_pos = static_cast<std::size_t>(cur.next);
      const MergeInfo* m = lookup(cur.id, word[next_pos].id);
      // Either side may have changed since the entry was queued, so the pair is looked up again
      // and must still give the same token. After bc merges first, the old ab entry at position 0
      // finds a next to bc and is dropped.
      if (m == nullptr || m->new_id != top.new_id) continue;  // stale entry
      cur.id = top.new_id;
      word[next_pos].alive = false;
      cur.next = word[next_pos].next;
      // The symbol after the absorbed one must point back to the survivor, or a later merge there
      // would pair it with a dead slot.
      if (cur.next >= 0) word[static_cast<std::size_t>(cur.next)].prev = static_cast<int>(top.pos);
      // Only the pairs touching the merged symbol are new, one on each side, so nothing else has
      // to be queued again.
      if (cur.prev >= 0) {
        const auto prev = static_cast<std::size_t>(cur.prev);
        if (const MergeInfo* pm = lookup(word[prev].id, cur.id))
          queue.push({prev, pm->rank, pm->new_id});
      }
      if (cur.next >= 0) {
        if (const MergeInfo* nm = lookup(cur.id, word[static_cast<std::size_t>(cur.next)].id))
          queue.push({top.pos, nm->rank, nm->new_id});
      }
    }
  }

  Vocab vocab_;
  std::unordered_map<uint32_t, std::string> vocab_r_;
  std::unordered_map<uint64_t, MergeInfo> merges_;
  std::optional<uint32_t> unk_id_;
  std::string prefix_, suffix_;
  bool fuse_unk_ = false, byte_fallback_ = false, ignore_merges_ = false;
  // Indexed by byte value, and filled only when byte_fallback_ is on.
  std::array<std::optional<uint32_t>, 256> byte_ids_{};
};

// Greedy longest match from the left. The result is all or nothing: if one position has no match,
// the whole piece becomes a single unknown token.
class WordPiece final : public Model {
 public:
  // The unknown token is not checked against the vocabulary here. tokenize looks it up when a
  // piece fails, and an absent one is reported then.
  static Result<std::unique_ptr<Model>> load(const json& j) {
    auto m = std::make_unique<WordPiece>();
    auto vocab = read_vocab(j.value("vocab", json()));
    if (!vocab) return fail("WordPiece " + vocab.error());
    m->vocab_ = std::move(*vocab);
    m->vocab_r_ = reverse(m->vocab_);
    m->unk_ = string_or(j, "unk_token", "[UNK]");
    m->prefix_ = string_or(j, "continuing_subword_prefix", "##");
    // A negative or fractional limit is not an unsigned number and leaves the default of 100 in
    // place.
    if (auto it = j.find("max_input_chars_per_word"); it != j.end() && it->is_number_unsigned())
      m->max_chars_ = it->get<std::size_t>();
    return std::unique_ptr<Model>(std::move(m));
  }

  Status tokenize(std::string_view piece, std::vector<uint32_t>& ids,
                  std::vector<std::string>& tokens) const override {
    std::size_t chars = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the limit is
    // in characters rather than bytes.
    for (char ch : piece) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    // The rollback point. One index serves both vectors, so they must have equal length on entry.
    const std::size_t first = ids.size();
    bool bad = chars > max_chars_;
    std::size_t start = 0;
    std::string sub;
    while (!bad && start < piece.size()) {
      std::size_t end = piece.size();
      std::optional<uint32_t> found;
      // Tries the whole rest of the piece, then shortens it one character at a time. If un and
      // ##able are the only matching entries, "unable" is tried from 6 bytes down to 2, gives un,
      // and then matches ##able from byte 2.
      while (start < end) {
        sub.clear();
        if (start > 0) sub.append(prefix_);
        sub.append(piece.substr(start, end - start));
        if ((found = find_id(vocab_, sub))) break;
        // Drop the last character.
        --end;
        while (end > start && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80) --end;
      }
      if (!found) {
        bad = true;
        break;
      }
      ids.push_back(*found);
      // sub still holds the matched string, subword prefix included.
      tokens.push_back(sub);
      start = end;
    }
    if (bad) {
      // Takes back the tokens already output for this piece and leaves those of earlier pieces
      // alone.
      ids.resize(first);
      tokens.resize(first);
      const auto unk = find_id(vocab_, unk_);
      if (!unk) return fail("WordPiece unk_token \"" + unk_ + "\" is not in the vocab");
      ids.push_back(*unk);
      tokens.push_back(unk_);
    }
    return {};
  }

  std::optional<uint32_t> token_to_id(std::string_view token) const override {
    return find_id(vocab_, token);
  }
  std::optional<std::string> id_to_token(uint32_t id) const override {
    auto it = vocab_r_.find(id);
    if (it == vocab_r_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  Vocab vocab_;
  std::unordered_map<uint32_t, std::string> vocab_r_;
  std::string unk_, prefix_;
  std::size_t max_chars_ = 100;
};

// Unigram: the segmentation with the highest total score (Viterbi over the lattice of
// vocabulary pieces); characters no piece covers become the unknown token, runs of them fused.
class Unigram final : public Model {
 public:
  // A piece's id is its index in the list, so pieces_ keeps repeated entries too, while ids_ and
  // the trie hold each text once.
  static Result<std::unique_ptr<Model>> load(const json& j) {
    auto m = std::make_unique<Unigram>();
    const json& vocab = j.value("vocab", json());
    if (!vocab.is_array()) return fail("Unigram vocab is not a list");
    m->pieces_.reserve(vocab.size());
    m->ids_.reserve(vocab.size());
    for (const json& item : vocab) {
      if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_number())
        return fail("Unigram vocab entry is not [piece, score]");
      const std::string& piece = item[0].get_ref<const std::string&>();
      const double score = item[1].get<double>();
      const auto id = static_cast<uint32_t>(m->pieces_.size());
      m->pieces_.emplace_back(piece, score);
      m->ids_[piece] = id;  // a piece listed twice is scored and numbered by its last entry
      m->min_score_ = std::min(m->min_score_, score);
    }
    std::vector<std::pair<std::string_view, uint32_t>> entries;
    entries.reserve(m->ids_.size());
    for (const auto& [piece, id] : m->ids_) entries.emplace_back(piece, id);
    m->trie_ = ByteTrie(std::move(entries));
    // unk_id is an index into the list and must lie within it. Without one, tokenize fails on a
    // character that no piece covers by itself.
    if (auto it = j.find("unk_id"); it != j.end() && it->is_number_integer()) {
      const auto unk = it->get<int64_t>();
      if (m->pieces_.empty()) return fail("Unigram vocab is empty but has an unk_id");
      if (unk < 0 || static_cast<std::size_t>(unk) >= m->pieces_.size())
        return fail("Unigram unk_id is outside the vocab");
      m->unk_id_ = static_cast<uint32_t>(unk);
    }
    m->byte_fallback_ = bool_or(j, "byte_fallback", false);
    return std::unique_ptr<Model>(std::move(m));
  }

  // best[e] describes the best-scoring way to reach byte e. The forward pass fills it one
  // character at a time, and the backward walk follows the start fields to recover the
  // segmentation.
  Status tokenize(std::string_view piece, std::vector<uint32_t>& ids,
                  std::vector<std::string>& tokens) const override {
    if (piece.empty()) return {};
    struct Best {
      uint32_t id = 0;
      double score = 0;
      std::size_t start = 0;
      bool set = false;
    };
    const std::size_t n = piece.size();
    // Ranks an unknown character below each single piece: with a lowest score of -12.5 it costs
    // -22.5.
    const double unk_score = min_score_ - 10.0;
    std::vector<Best> best(n + 1);
    std::size_t pos = 0;
    while (pos < n) {
      const double here = best[pos].score;
      const std::size_t mblen = unicode::seq_len(static_cast<unsigned char>(piece[pos]));
      bool single = false;
      trie_.prefixes(piece, pos, [&](std::size_t end, uint32_t id) {
        // Scores add up along a path. With a at -1, b at -2 and ab at -2.5, byte 2 is first
        // reached by ab with -2.5, and a then b with -3 does not replace it. On a tie the earlier
        // candidate stays.
        const double cand = pieces_[id].second + here;
        Best& t = best[end];
        if (!t.set || cand > t.score) t = {id, cand, pos, true};
        if (end - pos == mblen) single = true;
      });
      // The unknown token is offered only where no piece covers exactly this character. One or the
      // other always sets the next position, so the walk back finds an unbroken path.
      if (!single) {
        if (!unk_id_) return fail("the text has a character the tokenizer cannot represent");
        Best& t = best[pos + mblen];
        const double cand = unk_score + here;
        if (!t.set || cand > t.score) t = {*unk_id_, cand, pos, true};
      }
      pos += mblen;
    }
    // Walk back along the best path, fusing consecutive unknown pieces.
    std::vector<std::string_view> parts;
    std::size_t end = n;
    std::size_t unk_end = 0;
    bool in_unk = false;
    // A run's end is met first, and its start is known once a known piece turns up before it. For
    // a X Y b with X and Y unknown, the parts come out as b, XY, a and are then reversed.
    while (end > 0) {
      const Best& node = best[end];
      if (unk_id_ && node.id == *unk_id_) {
        if (!in_unk) unk_end = end;
        in_unk = true;
      } else {
        if (in_unk) parts.push_back(piece.substr(end, unk_end - end));
        in_unk = false;
        parts.push_back(piece.substr(node.start, end - node.start));
      }
      end = node.start;
    }
    // A run that begins at byte 0 has no known piece in front of it to close it.
    if (in_unk) parts.push_back(piece.substr(0, unk_end));
    std::reverse(parts.begin(), parts.end());
    for (std::string_view part : parts) {
      if (auto it = ids_.find(part); it != ids_.end()) {
        ids.push_back(it->second);
        tokens.emplace_back(part);
        continue;
      }
      // The lookup stops at the first byte without a token. A count short of the part's length
      // then sends the whole run to the unknown token.
      if (byte_fallback_) {
        std::vector<uint32_t> bytes;
        for (char ch : part) {
          auto it = ids_.find(byte_token(static_cast<unsigned char>(ch)));
          if (it == ids_.end()) break;
          bytes.push_back(it->second);
        }
        if (bytes.size() == part.size()) {
          for (std::size_t k = 0; k < part.size(); ++k) {
            ids.push_back(bytes[k]);
            tokens.push_back(byte_token(static_cast<unsigned char>(part[k])));
          }
          continue;
        }
      }
      if (!unk_id_) return fail("the text has a character the tokenizer cannot represent");
      // The token string is the run's own text, whereas BPE and WordPiece output the name of the
      // unknown token.
      ids.push_back(*unk_id_);
      tokens.emplace_back(part);
    }
    return {};
  }

  std::optional<uint32_t> token_to_id(std::string_view token) const override {
    return find_id(ids_, token);
  }
  std::optional<std::string> id_to_token(uint32_t id) const override {
    if (id >= pieces_.size()) return std::nullopt;
    return pieces_[id].first;
  }
  std::size_t vocab_size() const override { return pieces_.size(); }

 private:
  std::vector<std::pair<std::string, double>> pieces_;
  Vocab ids_;
  ByteTrie trie_;
  // Starts at infinity so that the first score replaces it. An empty vocabulary leaves it there,
  // but then no unk_id is accepted and tokenize fails before the value counts.
  double min_score_ = std::numeric_limits<double>::infinity();
  std::optional<uint32_t> unk_id_;
  bool byte_fallback_ = false;
};

}  // namespace

Result<std::unique_ptr<Model>> make_model(const json& j) {
  if (!j.is_object()) return fail("model is missing");
  std::string type = string_or(j, "type", "");
  // The order of the tests matters: a BPE model can carry continuing_subword_prefix too, so merges
  // is looked for first. contains("vocab") guards the indexing, which is undefined for an absent
  // key in a const object.
  if (type.empty()) {
    // Older files leave the type out; the fields tell the model apart.
    if (j.contains("merges")) type = "BPE";
    else if (j.contains("unk_id") || (j.contains("vocab") && j["vocab"].is_array())) type = "Unigram";
    else if (j.contains("continuing_subword_prefix")) type = "WordPiece";
  }
  if (type == "BPE") return Bpe::load(j);
  if (type == "WordPiece") return WordPiece::load(j);
  if (type == "Unigram") return Unigram::load(j);
  return fail("unsupported model \"" + type + "\"");
}

}  // namespace tolvane::platform::tokenizer
