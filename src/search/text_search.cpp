#include "search/text_search.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <future>
#include <mutex>
#include <unordered_set>

#include <unicode/utf8.h>

#include "settings/db.hpp"
#include "search/search.hpp"
#include "index/text.hpp"
#include "platform/runtime.hpp"
#include "platform/sysinfo.hpp"
#include "vecdb/kernels.hpp"
#include "util/pass_batcher.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace tolvane::search {
namespace {

constexpr std::array<std::string_view, 47> kStopWords = {
    "a", "an", "the", "and", "or", "of", "to", "in", "on", "at", "for", "with", "is", "are", "was", "be",
    "it", "this", "that", "i", "you", "we", "he", "she", "they", "my", "your", "our", "me", "so", "do",
    "not", "but", "what", "about", "from", "as", "by", "just", "say", "says", "said", "someone",
    "somebody", "people", "talking", "saying"};

constexpr std::array<std::string_view, 21> kScreenWords = {
    "sign", "signs", "signboard", "poster", "posters", "banner", "label", "labels", "board", "billboard",
    "text", "word", "words", "writing", "written", "reads", "reading", "saying", "caption", "title", "screen"};

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// `hay` padded with spaces contains `needle` padded with spaces.
bool contains_as_words(std::string_view hay, std::string_view needle) {
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    if ((at == 0 || hay[at - 1] == ' ') && (end == hay.size() || hay[end] == ' ')) return true;
  }
  return false;
}

template <class F>
void for_each_word(std::string_view text, F&& f) {
  std::size_t start = 0;
  for (;;) {
    const auto sp = text.find(' ', start);
    if (!f(text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start))) return;
    if (sp == std::string_view::npos) return;
    start = sp + 1;
  }
}

}  // namespace

bool is_cjk_word(std::string_view word) {
  for (std::size_t i = 0; i < word.size();) {
    UChar32 c;
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(word.data()), pos, static_cast<int32_t>(word.size()), c);
    i = static_cast<std::size_t>(pos);
    if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
        (c >= 0xAC00 && c <= 0xD7AF))
      return true;
  }
  return false;
}

bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

bool is_screen_word(std::string_view word) {
  return std::find(kScreenWords.begin(), kScreenWords.end(), word) != kScreenWords.end();
}

std::optional<std::string> WordFilter::next() {
  while (pos_ < words_.size()) {
    const std::string& w = words_[pos_++];
    if (!drop_(w)) return w;
  }
  return std::nullopt;
}

std::vector<std::string> collect(WordFilter f) {
  std::vector<std::string> out;
  while (auto w = f.next()) out.push_back(std::move(*w));
  return out;
}

std::vector<std::string> remove_repeats(std::vector<std::string> words) {
  auto end = std::unique(words.begin(), words.end());
  words.erase(end, words.end());
  return words;
}

namespace {

// A text word equal to a query word, or starting it, or started by it with at least four
// characters, shares its first two bytes (its only byte when it has one).
std::uint32_t word_bit(std::string_view w) {
  const auto a = static_cast<unsigned char>(w[0]);
  const unsigned b = w.size() > 1 ? static_cast<unsigned char>(w[1]) : 0u;
  return std::uint32_t{1} << (((a * 31u) ^ (b * 131u) ^ (b >> 3)) & 31u);
}

}  // namespace

std::uint32_t word_signature(std::string_view text) {
  std::uint32_t sig = 0;
  for_each_word(text, [&](std::string_view t) {
    if (!t.empty()) sig |= word_bit(t);
    return true;
  });
  return sig;
}

TextMatcher::TextMatcher(const std::vector<std::string>& words, std::string_view query)
    : query_(query), phrase_(query.find(' ') != std::string_view::npos) {
  for (const auto& w : words) {
    if (is_cjk_word(w)) {
      cjk_.push_back(w);
      ++unsigned_words_;
    } else {
      // An empty word matches an empty text word, which sets no bit.
      words_.push_back({w, char_count(w) >= 4});
      if (w.empty())
        ++unsigned_words_;
      else
        bits_.push_back(word_bit(w));
    }
  }
  const std::size_t n = words.size();
  needed_ = n <= 2 ? n : static_cast<std::size_t>(std::ceil(static_cast<float>(n) * 0.6f));
}

// A query word matches a text word when they are equal, or when the shorter one has at least
// four characters and starts the longer one.
bool TextMatcher::matches(const Word& w, std::string_view t) {
  if (w.text.size() <= t.size()) return w.text == t || (w.long_enough && t.starts_with(w.text));
  return char_count(t) >= 4 && w.text.starts_with(t);
}

bool TextMatcher::may_match(std::uint32_t signature) const {
  if (needed_ == 0) return false;  // no words
  // Stops at the first miss too many: most rows miss most words.
  std::size_t misses_left = unsigned_words_ + bits_.size() - needed_;
  for (const std::uint32_t bit : bits_)
    if ((signature & bit) == 0 && misses_left-- == 0) return false;
  return true;
}

float TextMatcher::score(std::string_view text) const {
  const std::size_t n = cjk_.size() + words_.size();
  if (n == 0) return 0.0f;
  const std::size_t allowed_misses = n - needed_;
  std::size_t matched = 0, missed = 0;
  for (const auto w : cjk_) {
    if (text.find(w) != std::string_view::npos)
      ++matched;
    else if (++missed > allowed_misses)
      return 0.0f;
  }
  // The other words take one pass over the text's words per 64 of them.
  for (std::size_t first = 0; first < words_.size(); first += 64) {
    const std::size_t count = std::min<std::size_t>(64, words_.size() - first);
    std::uint64_t pending = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    for_each_word(text, [&](std::string_view t) {
      for (std::uint64_t left = pending; left != 0; left &= left - 1) {
        const int j = std::countr_zero(left);
        const Word& w = words_[first + static_cast<std::size_t>(j)];
        if (!t.empty() && !w.text.empty() && t[0] != w.text[0]) continue;
        if (matches(w, t)) pending &= ~(std::uint64_t{1} << j);
      }
      return pending != 0;
    });
    const auto misses = static_cast<std::size_t>(std::popcount(pending));
    matched += count - misses;
    missed += misses;
    if (missed > allowed_misses) return 0.0f;
  }
  float score = static_cast<float>(matched) / static_cast<float>(n) * 0.8f;
  if (phrase_ && contains_as_words(text, query_)) score += 0.2f;
  return score;
}

float text_match_score(const std::vector<std::string>& words, std::string_view query, std::string_view text) {
  const TextMatcher matcher(words, query);
  return matcher.may_match(word_signature(text)) ? matcher.score(text) : 0.0f;
}

bool person_name_matches(std::string_view query, std::string_view name) {
  const std::string norm = index::normalize_search_text(name);
  if (norm.empty()) return false;
  if (contains_as_words(query, norm)) return true;
  bool hit = false;
  for_each_word(norm, [&](std::string_view w) {
    hit = w == query;
    return !hit;
  });
  return hit;
}

bool title_matches_query(std::string_view query, std::string_view title) {
  return index::normalize_search_text(title).find(query) != std::string::npos;
}

float row_text_similarity(const settings::TextVecMap& map, std::span<const float> query, std::string_view text) {
  if (map.empty()) return 0.0f;
  const std::uint32_t row = map.find(settings::path_hash(text));
  if (row == settings::TextVecMap::kNone) return 0.0f;
  return settings::dot_f32(query, map.vector(row));
}

namespace {

// Whether m + 0.04 is above 0.8 for m = s. Rounding keeps order, so in the ascending order (NaN
// lowest, and never above) every entry for which this is false comes before every entry for
// which it is true.
bool above_floor(float s) { return s + 0.04f > 0.8f; }

// The rank-th smallest of the entries above the floor, of which there are `high`. These are
// positive, so their bits order as they do: a large list is counted into buckets of its upper
// bits on all cores, and only the bucket that holds the rank is ranked.
float ranked_above_floor(std::span<const float> similarities, std::size_t high, std::size_t rank) {
  auto ranked = [&](auto&& in_range) {
    std::vector<float> top;
    for (float s : similarities)
      if (above_floor(s) && in_range(s)) top.push_back(s);
    std::nth_element(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(rank), top.end());
    return top[rank];
  };
  if (high < (1u << 16)) return ranked([](float) { return true; });
  // Buckets of 2^12 bit patterns from 0.75 (below every entry above the floor) up to 2, about
  // 0.0002 wide below 1, and one for all that are larger.
  constexpr unsigned kShift = 12;
  const std::uint32_t first = std::bit_cast<std::uint32_t>(0.75f) >> kShift, last = std::bit_cast<std::uint32_t>(2.0f) >> kShift;
  auto bucket = [&](float s) { return std::min(std::bit_cast<std::uint32_t>(s) >> kShift, last) - first; };
  const std::size_t buckets = last - first + 1, kBlock = 1 << 16;
  std::vector<std::vector<std::uint32_t>> counts((similarities.size() + kBlock - 1) / kBlock);
  tbb::parallel_for(std::size_t{0}, counts.size(), [&](std::size_t b) {
    counts[b].assign(buckets, 0);
    const std::size_t end = std::min(similarities.size(), (b + 1) * kBlock);
    for (std::size_t i = b * kBlock; i != end; ++i)
      if (above_floor(similarities[i])) ++counts[b][bucket(similarities[i])];
  });
  std::size_t at = 0, before = 0;
  for (;; ++at) {
    std::size_t in = 0;
    for (const auto& c : counts) in += c[at];
    if (before + in > rank) break;
    before += in;
  }
  rank -= before;
  return ranked([&](float s) { return bucket(s) == at; });
}

}  // namespace

float semantic_text_threshold(std::span<const float> similarities) {
  // m is above the floor exactly when enough entries are, and is then found among them alone.
  const std::size_t n = similarities.size(), k = n / 2;
  const auto high = static_cast<std::size_t>(std::count_if(similarities.begin(), similarities.end(), above_floor));
  if (high < n - k) return 0.8f;
  return ranked_above_floor(similarities, high, k - (n - high)) + 0.04f;
}

namespace {

float semantic_text_score(float similarity, float threshold) {
  if (!(similarity >= threshold)) return 0.0f;
  return std::min((similarity - threshold) / 0.1f, 1.0f) * 0.4f + 0.45f;
}

}  // namespace

std::vector<float> semantic_text_scores(const std::vector<float>& similarities) {
  if (similarities.empty()) return {};
  const float threshold = semantic_text_threshold(similarities);
  std::vector<float> out;
  out.reserve(similarities.size());
  for (float s : similarities) out.push_back(semantic_text_score(s, threshold));
  return out;
}

namespace {

std::vector<std::string> code_points(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    UChar32 c;
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(pos);
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

struct TextMatch {
  double start, end;
  float score;
  std::string_view text;  // views the row's text, alive through the search
};

// A run of matches. Its text views a row's; a transcript segment that joins several rows' texts
// holds them in `joined`.
struct Segment {
  double start, end;
  float score;
  std::string_view row_text;
  std::string joined;
  std::string_view text() const { return joined.empty() ? row_text : std::string_view(joined); }
};

enum class Source { Speech, Caption, Onscreen };

// Files of one source in the order of their first matching row, with views of the rows' paths
// and names.
struct SourceMatches {
  std::vector<std::string_view> paths, names;
  std::vector<std::vector<TextMatch>> files;
  std::unordered_map<std::string_view, std::size_t> index;
  std::size_t last = 0;  // the file of the row before, which the next row most often shares

  void add(std::string_view path, std::string_view name, TextMatch m) {
    if (files.empty() || paths[last] != path) {
      auto [it, inserted] = index.try_emplace(path, files.size());
      if (inserted) {
        paths.push_back(path);
        names.push_back(name);
        files.emplace_back();
      }
      last = it->second;
    }
    files[last].push_back(m);
  }
};

// The files of a source, as SourceMatches orders them, with their best segments.
struct SourceSegments {
  std::vector<std::string_view> paths, names;
  std::vector<std::vector<Segment>> files;
};

// A file's matches merged into segments, at most kSegmentsPerFile of them: the best, those of
// equal score in the order of their start.
std::vector<Segment> file_segments(std::vector<TextMatch>& list, Source source) {
  std::stable_sort(list.begin(), list.end(), [](const TextMatch& a, const TextMatch& b) { return a.start < b.start; });
  std::vector<Segment> segs;
  for (const auto& m : list) {
    if (!segs.empty() && m.start - segs.back().end <= kTextMergeGapSeconds) {
      Segment& g = segs.back();
      const float before = g.score;
      g.end = std::max(g.end, m.end);
      g.score = std::max(g.score, m.score);
      if (source == Source::Speech) {
        if (g.text().find(m.text) == std::string_view::npos) {
          if (g.joined.empty()) g.joined = g.row_text;
          g.joined.append(" ").append(m.text);
        }
      } else if (m.score > before) {
        g.row_text = m.text;
      }
    } else {
      segs.push_back({m.start, m.end, m.score, m.text, {}});
    }
  }
  // Scores are positive: the stable order by descending score, kept to its first few.
  std::vector<std::size_t> order(segs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::size_t kept = std::min(kSegmentsPerFile, segs.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(), [&](std::size_t a, std::size_t b) {
    return segs[a].score != segs[b].score ? segs[a].score > segs[b].score : a < b;
  });
  std::vector<Segment> best;
  best.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) best.push_back(std::move(segs[order[i]]));
  return best;
}

// The files are merged on the pool, each on its own.
SourceSegments merge_segments(SourceMatches& matches, Source source) {
  SourceSegments out;
  out.paths = std::move(matches.paths);
  out.names = std::move(matches.names);
  out.files.resize(matches.files.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, matches.files.size(), 64), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t f = r.begin(); f != r.end(); ++f) out.files[f] = file_segments(matches.files[f], source);
  });
  return out;
}

float word_or_vector(float word, float vec) {
  if (std::isnan(word)) return vec;
  return std::max(word, vec);
}

}  // namespace

std::vector<std::string> query_words(std::string_view normalized_query) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= normalized_query.size()) {
    auto sp = normalized_query.find(' ', start);
    if (sp == std::string_view::npos) sp = normalized_query.size();
    const std::string_view piece = normalized_query.substr(start, sp - start);
    start = sp + 1;
    if (piece.empty()) continue;
    if (is_cjk_word(piece)) {
      const auto cps = code_points(piece);
      if (cps.size() >= 2) {
        for (std::size_t i = 0; i + 1 < cps.size(); ++i) pieces.push_back(cps[i] + cps[i + 1]);
        continue;
      }
    }
    pieces.emplace_back(piece);
  }
  auto words = collect(next_non_stopword(pieces));
  if (words.empty()) words = pieces;
  return remove_repeats(std::move(words));
}

std::string file_stem(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

namespace {

// The word signatures of kept row lists, made on a list's first search and kept for as long as
// the list lives. Lists are immutable; a changed table comes as a new list.
class SignatureCache {
 public:
  template <class Row>
  std::shared_ptr<const std::vector<std::uint32_t>> of(const std::shared_ptr<const std::vector<Row>>& rows) {
    if (rows->empty()) return std::make_shared<const std::vector<std::uint32_t>>();
    {
      std::lock_guard l(m_);
      std::erase_if(entries_, [](const Entry& e) { return e.rows.expired(); });
      for (const auto& e : entries_)
        if (e.list == rows.get() && !e.rows.owner_before(rows) && !rows.owner_before(e.rows)) return e.signatures;
    }
    auto made = std::make_shared<std::vector<std::uint32_t>>(rows->size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows->size(), 4096), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) (*made)[i] = word_signature((*rows)[i].text_norm());
    });
    std::lock_guard l(m_);
    entries_.push_back({rows.get(), rows, made});
    return made;
  }

 private:
  struct Entry {
    const void* list;
    std::weak_ptr<const void> rows;
    std::shared_ptr<const std::vector<std::uint32_t>> signatures;
  };
  std::mutex m_;
  std::vector<Entry> entries_;
};

SignatureCache& signature_cache() {
  static SignatureCache cache;
  return cache;
}

// Where the vector of each speech and caption row is: resolved once for a pair of row lists and
// a text-vector map, and kept for as long as all three live.
struct RowVectors {
  // The map's rows that these lists use, each once, in the map's order, so that a pass over
  // them reads the matrix front to back and two rows of one text are scored once.
  std::vector<const float*> used;
  std::size_t width = 0;
  // Per row: its vector's place in `used`, or kNone.
  std::vector<std::uint32_t> speech, captions;
};

class RowVectorCache {
 public:
  using SpeechList = std::shared_ptr<const std::vector<settings::SpeechRow>>;
  using CaptionList = std::shared_ptr<const std::vector<settings::TextRow>>;
  using Map = std::shared_ptr<const settings::TextVecMap>;

  std::shared_ptr<const RowVectors> of(const SpeechList& speech, const CaptionList& captions, const Map& map) {
    {
      std::lock_guard l(m_);
      std::erase_if(entries_, [](const Entry& e) { return e.speech.expired() || e.captions.expired() || e.map.expired(); });
      for (const auto& e : entries_)
        if (same(e.speech, speech) && same(e.captions, captions) && same(e.map, map)) return e.rows;
    }
    auto made = resolve(*speech, *captions, *map);
    std::lock_guard l(m_);
    entries_.push_back({speech, captions, map, made});
    return made;
  }

 private:
  template <class T>
  static bool same(const std::weak_ptr<T>& kept, const std::shared_ptr<T>& p) {
    return !kept.owner_before(p) && !p.owner_before(kept) && kept.lock().get() == p.get();
  }
  static std::shared_ptr<const RowVectors> resolve(const std::vector<settings::SpeechRow>& speech,
                                                   const std::vector<settings::TextRow>& captions,
                                                   const settings::TextVecMap& map) {
    constexpr std::uint32_t kNone = settings::TextVecMap::kNone;
    auto out = std::make_shared<RowVectors>();
    out->width = map.width();
    auto find = [&](const auto& rows, std::vector<std::uint32_t>& to) {
      to.resize(rows.size());
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows.size(), 4096), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) to[i] = map.find(settings::path_hash(rows[i].text()));
      });
    };
    find(speech, out->speech);
    find(captions, out->captions);
    // Number the used rows in the map's order, then turn each row's map row into that number.
    std::vector<std::uint32_t> place(map.rows(), kNone);
    for (const auto* list : {&out->speech, &out->captions})
      for (const std::uint32_t r : *list)
        if (r != kNone) place[r] = 0;
    for (std::size_t r = 0; r < place.size(); ++r)
      if (place[r] == 0) {
        place[r] = static_cast<std::uint32_t>(out->used.size());
        out->used.push_back(map.row(static_cast<std::uint32_t>(r)));
      }
    for (auto* list : {&out->speech, &out->captions})
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, list->size(), 16384), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i)
          if ((*list)[i] != kNone) (*list)[i] = place[(*list)[i]];
      });
    return out;
  }

  struct Entry {
    std::weak_ptr<const std::vector<settings::SpeechRow>> speech;
    std::weak_ptr<const std::vector<settings::TextRow>> captions;
    std::weak_ptr<const settings::TextVecMap> map;
    std::shared_ptr<const RowVectors> rows;
  };
  std::mutex m_;
  std::vector<Entry> entries_;
};

RowVectorCache& row_vector_cache() {
  static RowVectorCache cache;
  return cache;
}

// The dot products of queries with the used vectors, in pieces on the pool. Queries of one
// width read and rearrange each vector once between them.
std::vector<std::vector<float>> used_vector_dots(const RowVectors& rv, const std::vector<const std::vector<float>*>& qs) {
  namespace kernels = platform::vecdb::kernels;
  std::vector<std::vector<float>> out(qs.size(), std::vector<float>(rv.used.size()));
  auto width = [&](std::size_t qi) { return std::min(qs[qi]->size(), rv.width); };
  bool one_width = true;
  for (std::size_t qi = 1; qi < qs.size(); ++qi) one_width = one_width && width(qi) == width(0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rv.used.size(), 4096), [&](const tbb::blocked_range<std::size_t>& r) {
    const std::size_t count = r.end() - r.begin();
    const float* const* rows = rv.used.data() + r.begin();
    if (one_width && qs.size() > 1) {
      std::vector<const float*> q(qs.size());
      std::vector<float*> to(qs.size());
      for (std::size_t qi = 0; qi < qs.size(); ++qi) {
        q[qi] = qs[qi]->data();
        to[qi] = out[qi].data() + r.begin();
      }
      kernels::dot_rows_in_order_many(q.data(), q.size(), width(0), rows, count, to.data());
      return;
    }
    for (std::size_t qi = 0; qi < qs.size(); ++qi)
      kernels::dot_rows_in_order(qs[qi]->data(), width(qi), rows, count, out[qi].data() + r.begin());
  });
  return out;
}

// Searches that score the same rows at the same time share a pass over their vectors.
std::vector<float> used_vector_dots(const std::shared_ptr<const RowVectors>& rv, const std::vector<float>& q) {
  static auto* batcher = new util::PassBatcher<const RowVectors*, const std::vector<float>*, std::vector<float>>;
  return batcher->run(
      rv.get(), &q, [&](const std::vector<float>* one) { return std::move(used_vector_dots(*rv, {one})[0]); },
      [&](const std::vector<const std::vector<float>*>& many) { return used_vector_dots(*rv, many); });
}

// The query as text search reads it: normalised, its words, and the words left when those that
// only say "on-screen text" are dropped (all of them when nothing would remain).
struct QueryText {
  std::string norm;
  std::size_t norm_chars = 0;
  std::vector<std::string> words, screen_words;
};

QueryText read_query(std::string_view query) {
  QueryText q;
  q.norm = index::normalize_search_text(query);
  q.norm_chars = code_points(q.norm).size();
  q.words = query_words(q.norm);
  q.screen_words = collect(next_non_screen_word(q.words));
  if (q.screen_words.empty()) q.screen_words = q.words;
  return q;
}

// The files read so far, for their lengths.
struct FileLengths {
  index::FrameMap files;
  void keep(const index::FrameMap& read) {
    for (const auto& [path, f] : read) files[path].dur = f.dur;
  }
};

template <class T>
using Shared = std::shared_ptr<const T>;

struct LoadedSources {
  std::optional<Result<Shared<std::vector<places::PlaceRecord>>>> places;
  std::optional<Result<Shared<std::vector<settings::SpeechRow>>>> speech;
  std::optional<Result<Shared<std::vector<settings::TextRow>>>> captions, ocr;
};

// The sources are read side by side: on a large library the first search reads each from disk.
// Side threads, not pool tasks: a source may hold a lock while its loading runs work on the
// pool, and a pool thread waiting there could pick up another source that wants that lock.
LoadedSources load_sources(const TextSearchSources& src, bool with_places) {
  LoadedSources loaded;
  {
    std::vector<std::future<void>> side;
    side.reserve(3);
    // The loads write into `loaded`: every one has ended before it goes, whatever throws.
    struct WaitAll {
      std::vector<std::future<void>>& loads;
      ~WaitAll() {
        for (auto& f : loads)
          if (f.valid()) f.wait();
      }
    } wait_all{side};
    if (with_places && src.places)
      side.push_back(platform::runtime::run_on_side_thread([&] { loaded.places.emplace(src.places()); }));
    if (src.caption_rows) side.push_back(platform::runtime::run_on_side_thread([&] { loaded.captions.emplace(src.caption_rows()); }));
    if (src.ocr_rows) side.push_back(platform::runtime::run_on_side_thread([&] { loaded.ocr.emplace(src.ocr_rows()); }));
    if (src.speech_rows) loaded.speech.emplace(src.speech_rows());
    for (auto& f : side) f.get();
  }
  return loaded;
}

// The files the query names: those located in a place it names, as found, then those whose title
// holds it, in path order, each once. A place list that failed to load names none.
std::vector<std::string> named_paths(const QueryText& q, const LoadedSources& loaded, const TextSearchSources& src) {
  std::vector<std::string> paths;
  if (loaded.places) {
    if (const auto& located = *loaded.places) {
      const std::string padded = " " + q.norm + " ";
      // Many files share a city, region and country: each name is tested once.
      std::unordered_map<std::string_view, bool> named;
      auto names_the_query = [&](const std::string& part) {
        auto [it, fresh] = named.try_emplace(part, false);
        if (fresh) {
          const std::string n = index::normalize_search_text(part);
          it->second = code_points(n).size() >= 3 && padded.find(" " + n + " ") != std::string::npos;
        }
        return it->second;
      };
      for (const auto& rec : **located) {
        if (!rec.place) continue;
        for (const std::string* part : {&rec.place->city, &rec.place->region, &rec.place->country}) {
          if (names_the_query(*part)) {
            // Place hits are listed as found; a later title hit of the same file is not repeated.
            paths.push_back(rec.path);
            break;
          }
        }
      }
    }
  }
  if (q.norm_chars >= 2 && src.titles) {
    std::vector<std::string> titled;
    for (const auto& [path, title] : src.titles())
      if (title_matches_query(q.norm, title)) titled.push_back(path);
    std::sort(titled.begin(), titled.end());  // a stable order for a map without one
    for (const auto& p : titled)
      if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
  }
  return paths;
}

// One hit of score 1 per named file still in the library, over all its frames.
Status add_name_hits(const std::vector<std::string>& paths, const TextSearchSources& src, FileLengths& lengths,
                     std::vector<index::Shot>& hits) {
  if (paths.empty() || !src.frames_of_paths) return {};
  TOLVANE_TRY_ASSIGN(auto frames, src.frames_of_paths(paths));
  lengths.keep(frames);
  for (const auto& path : paths) {
    auto it = frames.find(path);
    if (it == frames.end()) continue;
    auto list = it->second.frames;
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (list.empty()) continue;
    index::Shot s;
    s.id = "pl_" + settings::path_id(path);
    s.path = path;
    s.source = file_stem(path);
    s.thumb = list[list.size() / 2].second;
    s.kind = it->second.kind;
    s.start = s.kind == "clip" ? 0.0 : list.front().first;
    s.end = list.back().first + kFrameTextSeconds;
    s.score = 1.0f;
    hits.push_back(std::move(s));
  }
  return {};
}

// The row lists of the loaded sources; an absent one is empty, a failed one fails the search.
struct RowLists {
  Shared<std::vector<settings::SpeechRow>> speech;
  Shared<std::vector<settings::TextRow>> captions, ocr;
};

Result<RowLists> row_lists(LoadedSources& loaded) {
  // Absent sources read as the same empty lists every time, so what is kept per list stays kept.
  static const auto no_speech = std::make_shared<const std::vector<settings::SpeechRow>>();
  static const auto no_rows = std::make_shared<const std::vector<settings::TextRow>>();
  RowLists lists{no_speech, no_rows, no_rows};
  if (loaded.speech) {
    TOLVANE_TRY_ASSIGN(lists.speech, std::move(*loaded.speech));
  }
  if (loaded.captions) {
    TOLVANE_TRY_ASSIGN(lists.captions, std::move(*loaded.captions));
  }
  if (loaded.ocr) {
    TOLVANE_TRY_ASSIGN(lists.ocr, std::move(*loaded.ocr));
  }
  return lists;
}

// A row's score and its place in its list; lists of them are in row order.
struct RowScore {
  std::size_t row;
  float score;
};

// Blocks of rows scored on the pool; the rows whose score is not 0, in row order.
template <class ScoreOf>
std::vector<RowScore> scored_rows(std::size_t rows, ScoreOf&& score_of) {
  constexpr std::size_t kBlock = 4096;
  std::vector<std::vector<RowScore>> blocks((rows + kBlock - 1) / kBlock);
  tbb::parallel_for(std::size_t{0}, blocks.size(), [&](std::size_t b) {
    const std::size_t end = std::min(rows, (b + 1) * kBlock);
    for (std::size_t i = b * kBlock; i != end; ++i)
      if (const float score = score_of(i); score != 0.0f) blocks[b].push_back({i, score});
  });
  std::vector<RowScore> out;
  for (const auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

struct VectorScores {
  std::vector<RowScore> speech, captions;
};

// Vector scores of the speech rows then the caption rows. The similarity of a row is that of its
// text's vector, 0 without one; only the rows that reach the threshold score, so only those are
// kept.
Result<VectorScores> vector_scores(const std::vector<float>& qvec, const TextSearchSources& src, const RowLists& lists) {
  std::shared_ptr<const settings::TextVecMap> map = std::make_shared<const settings::TextVecMap>();
  if (src.text_vectors) {
    TOLVANE_TRY_ASSIGN(map, src.text_vectors());
  }
  VectorScores out;
  // Without a single vector every similarity is 0, below the threshold of at least 0.8.
  const auto rv = map->empty() ? nullptr : row_vector_cache().of(lists.speech, lists.captions, map);
  if (!rv || rv->used.empty()) return out;
  const std::vector<float> dots = used_vector_dots(rv, qvec);
  const std::size_t ns = lists.speech->size(), total = ns + lists.captions->size();
  std::vector<float> sims(total);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, total, 16384), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const std::uint32_t at = i < ns ? rv->speech[i] : rv->captions[i - ns];
      sims[i] = at == settings::TextVecMap::kNone ? 0.0f : dots[at];
    }
  });
  const float threshold = semantic_text_threshold(sims);
  for (const RowScore& h : scored_rows(total, [&](std::size_t i) { return semantic_text_score(sims[i], threshold); })) {
    if (h.row < ns) out.speech.push_back(h);
    else out.captions.push_back({h.row - ns, h.score});
  }
  return out;
}

// The rows with a word score other than 0, in row order, scored on all cores. Rows whose
// signature rules out enough words are not read. Only these are kept: a list of a million rows
// matches a few thousand at most.
template <class Row>
std::vector<RowScore> word_hits(const Shared<std::vector<Row>>& list, const std::vector<std::string>& words,
                                std::string_view norm) {
  const auto& rows = *list;
  const auto signatures = signature_cache().of(list);
  const TextMatcher matcher(words, norm);
  return scored_rows(rows.size(), [&](std::size_t i) {
    return matcher.may_match((*signatures)[i]) ? matcher.score(rows[i].text_norm()) : 0.0f;
  });
}

// Calls add(row, score) for each row whose score is positive, in row order: the better of its
// word score and its vector score, each 0 when the row is not in its list.
template <class Add>
void each_scored(const std::vector<RowScore>& words, const std::vector<RowScore>& vecs, Add&& add) {
  std::size_t w = 0, v = 0;
  while (w < words.size() || v < vecs.size()) {
    const std::size_t row = std::min(w < words.size() ? words[w].row : SIZE_MAX, v < vecs.size() ? vecs[v].row : SIZE_MAX);
    const float word = w < words.size() && words[w].row == row ? words[w++].score : 0.0f;
    const float vec = v < vecs.size() && vecs[v].row == row ? vecs[v++].score : 0.0f;
    if (const float score = word_or_vector(word, vec); score > 0) add(row, score);
  }
}

constexpr int kSources = 3;  // speech, captions, on-screen text, in this order
constexpr std::array<const char*, kSources> kSourcePrefixes = {"sp_", "cap_", "ocr_"};

// The word scores of each source's rows: speech and captions by the query's words, on-screen
// text by its screen words.
struct WordScores {
  std::vector<RowScore> speech, captions, ocr;
};

WordScores word_scores(const QueryText& q, const RowLists& lists) {
  return {word_hits(lists.speech, q.words, q.norm), word_hits(lists.captions, q.words, q.norm),
          word_hits(lists.ocr, q.screen_words, q.norm)};
}

// The matching rows of each source merged into segments, per file.
std::array<SourceSegments, kSources> matched_segments(const RowLists& lists, const WordScores& words,
                                                      const VectorScores& vec) {
  SourceMatches speech_m, caption_m, ocr_m;
  each_scored(words.speech, vec.speech, [&](std::size_t i, float score) {
    const auto& r = (*lists.speech)[i];
    speech_m.add(r.path(), r.name(), {r.start, r.end, score, r.text()});
  });
  each_scored(words.captions, vec.captions, [&](std::size_t i, float score) {
    const auto& r = (*lists.captions)[i];
    caption_m.add(r.path(), r.name(), {r.t, r.t + kFrameTextSeconds, score, r.text()});
  });
  for (const auto& h : words.ocr) {
    if (!(h.score > 0)) continue;
    const auto& r = (*lists.ocr)[h.row];
    ocr_m.add(r.path(), r.name(), {r.t, r.t + kFrameTextSeconds, h.score, r.text()});
  }
  return {merge_segments(speech_m, Source::Speech), merge_segments(caption_m, Source::Caption),
          merge_segments(ocr_m, Source::Onscreen)};
}

// The segments that reach the answer, as hits: only the best top_k can, since hits keep their
// list order and the final sort is stable, so a segment that top_k others outrank stays out
// whatever else is found. Frames are read for those segments' files alone; a common word matches
// thousands of files.
Status add_segment_hits(const std::array<SourceSegments, kSources>& segs, std::uint64_t top_k,
                        const std::optional<std::string>& prefix, const TextSearchSources& src, FileLengths& lengths,
                        std::vector<index::Shot>& hits) {
  struct Candidate {
    int source;
    std::size_t file, segment;
    float score;
  };
  std::vector<Candidate> candidates;
  for (int k = 0; k < kSources; ++k)
    for (std::size_t fi = 0; fi < segs[k].files.size(); ++fi) {
      if (prefix && !segs[k].paths[fi].starts_with(*prefix)) continue;
      for (std::size_t gi = 0; gi < segs[k].files[fi].size(); ++gi)
        candidates.push_back({k, fi, gi, segs[k].files[fi][gi].score});
    }
  // Rank order: descending score, NaN last, ties in list order. Only as much of it as the rounds
  // below reach is sorted: most searches keep the first top_k of thousands.
  std::vector<std::size_t> ranked(candidates.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) ranked[i] = i;
  auto before = [&](std::size_t a, std::size_t b) {
    const float sa = candidates[a].score, sb = candidates[b].score;
    const bool na = std::isnan(sa), nb = std::isnan(sb);
    if (na != nb) return nb;
    if (!na && sa != sb) return sa > sb;
    return a < b;
  };
  std::size_t sorted = 0;
  auto rank_through = [&](std::size_t end) {
    if (end <= sorted) return;
    end = std::min(ranked.size(), std::max(end, 2 * sorted));
    std::partial_sort(ranked.begin() + static_cast<std::ptrdiff_t>(sorted), ranked.begin() + static_cast<std::ptrdiff_t>(end),
                      ranked.end(), before);
    sorted = end;
  };
  auto path_of = [&](const Candidate& c) { return segs[c.source].paths[c.file]; };
  // In rank order until top_k are kept; a file gone from the library drops its segments and the
  // next ones in rank are read.
  index::FrameMap frames;
  std::unordered_set<std::string> missing;  // asked for and not in the library
  std::vector<std::size_t> kept;
  std::size_t next = 0;
  while (src.frames_of_paths && kept.size() < top_k && next < ranked.size()) {
    const std::size_t round_end = next + static_cast<std::size_t>(std::min<std::uint64_t>(top_k - kept.size(), ranked.size() - next));
    rank_through(round_end);
    std::vector<std::string> paths;
    for (std::size_t r = next; r < round_end; ++r) {
      const std::string path(path_of(candidates[ranked[r]]));
      if (!frames.contains(path) && !missing.contains(path) && std::find(paths.begin(), paths.end(), path) == paths.end())
        paths.push_back(path);
    }
    if (!paths.empty()) {
      TOLVANE_TRY_ASSIGN(auto f, src.frames_of_paths(paths));
      lengths.keep(f);
      for (auto& [path, file] : f) frames.try_emplace(path, std::move(file));
      for (const auto& path : paths)
        if (!frames.contains(path)) missing.insert(path);
    }
    for (; next < round_end; ++next)
      if (frames.contains(std::string(path_of(candidates[ranked[next]])))) kept.push_back(ranked[next]);
  }
  // The kept segments in list order.
  std::sort(kept.begin(), kept.end());
  for (const std::size_t ci : kept) {
    const Candidate& c = candidates[ci];
    const std::string path(path_of(c));
    const auto& file = frames.at(path);
    const Segment& g = segs[c.source].files[c.file][c.segment];
    const double mid = (g.start + g.end) * 0.5;
    const std::string* thumb = nullptr;
    double best = 0;
    for (const auto& [t, th] : file.frames) {
      const double d = std::abs(t - mid);
      if (!thumb || d < best) {
        thumb = &th;
        best = d;
      }
    }
    index::Shot s;
    s.id = index::clip_id(kSourcePrefixes[c.source] + settings::path_id(path), g.start);
    s.path = path;
    s.source = segs[c.source].names[c.file];
    s.thumb = thumb ? *thumb : std::string();
    s.kind = file.kind;
    s.start = g.start;
    s.end = g.end;
    s.score = g.score;
    if (c.source == 0) s.speech = std::string(g.text());
    else if (c.source == 1) s.caption = std::string(g.text());
    else s.onscreen = std::string(g.text());
    hits.push_back(std::move(s));
  }
  return {};
}

// People's clips come from the faces table, which knows no lengths: their files are read once.
Status read_remaining_lengths(const std::vector<index::Shot>& hits, const TextSearchSources& src, FileLengths& lengths) {
  if (!src.frames_of_paths) return {};
  std::vector<std::string> unread;
  for (const auto& h : hits)
    if (!lengths.files.contains(h.path) && std::find(unread.begin(), unread.end(), h.path) == unread.end())
      unread.push_back(h.path);
  if (unread.empty()) return {};
  TOLVANE_TRY_ASSIGN(auto f, src.frames_of_paths(unread));
  lengths.keep(f);
  return {};
}

// The query's text vector, made on a side thread from the moment the search starts: the text
// model's run takes about as long as the steps before the vector scores, which need none.
class QueryVector {
 public:
  QueryVector(const TextSearchSources& src, std::string_view query) {
    if (src.query_vector)
      run_ = platform::runtime::run_on_side_thread([this, &src, query] { vector_ = src.query_vector(query); });
  }
  // The run writes into this object: it has ended before the object goes, whatever throws.
  ~QueryVector() {
    if (run_.valid()) run_.wait();
  }
  QueryVector(const QueryVector&) = delete;
  QueryVector& operator=(const QueryVector&) = delete;

  // Waits for the run; what it threw is thrown here.
  const std::optional<std::vector<float>>& get() {
    if (run_.valid()) run_.get();
    return vector_;
  }

 private:
  std::optional<std::vector<float>> vector_;
  std::future<void> run_;
};

// The people's clips and the named files' hits, found on a side thread from construction on.
struct NamedHits {
  std::vector<index::Shot> hits;
  FileLengths lengths;

  NamedHits(const QueryText& q, const LoadedSources& loaded, const TextSearchSources& src)
      : run_(platform::runtime::run_on_side_thread([this, &q, &loaded, &src] {
          if (q.norm_chars >= 2 && src.people_hits) hits = src.people_hits(q.norm);
          status_ = add_name_hits(named_paths(q, loaded, src), src, lengths, hits);
        })) {}
  // The run writes into this object: it has ended before the object goes, whatever throws.
  ~NamedHits() {
    if (run_.valid()) run_.wait();
  }
  NamedHits(const NamedHits&) = delete;
  NamedHits& operator=(const NamedHits&) = delete;

  // Waits for the run; what it threw is thrown here.
  Status wait() {
    run_.get();
    return std::move(status_);
  }

 private:
  Status status_;
  std::future<void> run_;  // last: it starts once the members it writes exist
};

// The vector scores, made on a side thread from construction on, beside the word scores: the
// vectors' pass waits mostly on memory, the word scores mostly on the cores.
class SideVectorScores {
 public:
  SideVectorScores(QueryVector& qvec, const TextSearchSources& src, const RowLists& lists)
      : run_(platform::runtime::run_on_side_thread([this, &qvec, &src, &lists] {
          if (const auto& v = qvec.get()) scores_ = vector_scores(*v, src, lists);
        })) {}
  // The run writes into this object: it has ended before the object goes, whatever throws.
  ~SideVectorScores() {
    if (run_.valid()) run_.wait();
  }
  SideVectorScores(const SideVectorScores&) = delete;
  SideVectorScores& operator=(const SideVectorScores&) = delete;

  // Waits for the run; what it (or the query's vector) threw is thrown here.
  Result<VectorScores> get() {
    run_.get();
    return std::move(scores_);
  }

 private:
  Result<VectorScores> scores_ = VectorScores{};
  std::future<void> run_;  // last: it starts once the members it writes exist
};

Result<std::vector<index::Shot>> search_text_sources(std::string_view query, std::uint64_t top_k,
                                              const std::optional<std::string>& folder, const TextSearchSources& src) {
  const QueryText q = read_query(query);
  QueryVector qvec(src, query);
  // A query of no words searches by its vector alone.
  if (q.words.empty() && !qvec.get()) return std::vector<index::Shot>{};

  LoadedSources loaded = load_sources(src, q.norm_chars >= 3);
  // The people and the named files are found on a side thread beside the row scores: they wait
  // on the library's tables, the row scores on the cores. Their failure comes first, as though
  // they had run before.
  NamedHits named(q, loaded, src);
  Result<RowLists> lists = row_lists(loaded);
  WordScores words;
  Result<VectorScores> vec = VectorScores{};
  if (lists) {
    SideVectorScores side(qvec, src, *lists);
    words = word_scores(q, *lists);
    vec = side.get();
  }
  TOLVANE_TRY(named.wait());
  std::vector<index::Shot> hits = std::move(named.hits);
  FileLengths lengths = std::move(named.lengths);
  TOLVANE_TRY(lists);
  TOLVANE_TRY(vec);

  const auto prefix = index::folder_prefix(folder);
  TOLVANE_TRY(add_segment_hits(matched_segments(*lists, words, *vec), top_k, prefix, src, lengths, hits));

  if (prefix) std::erase_if(hits, [&](const index::Shot& s) { return !s.path.starts_with(*prefix); });
  TOLVANE_TRY(read_remaining_lengths(hits, src, lengths));
  clamp_hits_to_files(hits, lengths.files);
  sort_shots_by_score(hits);
  if (hits.size() > top_k) hits.resize(static_cast<std::size_t>(top_k));
  return hits;
}

}  // namespace

Result<std::vector<index::Shot>> text_search(std::string_view query, std::uint64_t top_k,
                                      const std::optional<std::string>& folder, const TextSearchSources& src) {
  auto hits = search_text_sources(query, top_k, folder, src);
  // A search allocates a score for every row and, for a common word, matches all over the
  // library: a peak the allocator would otherwise keep after the search.
  platform::sysinfo::release_free_heap();
  return hits;
}

}  // namespace tolvane::search
