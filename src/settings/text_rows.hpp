// Rows of the text tables as text search reads them: each keeps its stored text and the
// normalised form beside it. A large library keeps a row per frame in memory, so the strings are
// compact shared blocks: the rows of one file share one block of its path and name, and a row's
// text and normalised form are one block, which holds the text once when it is already normal.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvane::settings {

// An immutable, reference-counted string in one allocation (count, size, characters); one
// pointer wide. Copies share the block.
class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string_view s) {
    if (s.empty()) return;
    check_size(s.size());
    b_ = fill(::operator new(sizeof(Block) + s.size() + 1), s, 0);
  }
  SharedText(const SharedText& o) noexcept : b_(o.b_) {
    if (b_) b_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  SharedText& operator=(SharedText o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~SharedText() {
    if (b_ && b_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_block(b_);
  }

  std::string_view view() const { return b_ ? std::string_view(chars(b_), b_->size & kSizeMask) : std::string_view(); }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view()); }
  const char* c_str() const { return b_ ? chars(b_) : ""; }
  std::size_t size() const { return b_ ? b_->size & kSizeMask : 0; }
  bool empty() const { return !b_; }
  // Whether both share one block (or are both empty).
  bool same_block(const SharedText& o) const { return b_ == o.b_; }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.b_ == b.b_ || a.view() == b.view(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& s) { return os << s.view(); }

 private:
  friend class TextArena;
  struct Block {
    std::atomic<std::uint32_t> refs;
    std::uint32_t size;  // the top bit marks a block inside a TextArena chunk
  };
  static constexpr std::uint32_t kInArena = 0x8000'0000u;
  static constexpr std::uint32_t kSizeMask = ~kInArena;

  explicit SharedText(Block* b) noexcept : b_(b) {}
  static void check_size(std::size_t n) {
    if (n > kSizeMask) throw std::length_error("text too long to keep");
  }
  // Writes a block holding `s` (and a terminating NUL) at `mem`.
  static Block* fill(void* mem, std::string_view s, std::uint32_t flags) {
    auto* b = new (mem) Block{{1}, static_cast<std::uint32_t>(s.size()) | flags};
    char* d = chars(b);
    std::memcpy(d, s.data(), s.size());
    d[s.size()] = '\0';
    return b;
  }
  static void free_block(Block* b) noexcept;
  static char* chars(Block* b) { return reinterpret_cast<char*>(b + 1); }
  static const char* chars(const Block* b) { return reinterpret_cast<const char*>(b + 1); }
  Block* b_ = nullptr;
};

// Lays the blocks of many long-lived texts (the rows of a table) end to end in large chunks of
// their own. They then cost no allocator header each, and the short-lived allocations made while
// the table is read leave no gaps between them that stay resident once freed. A chunk is handed
// back when the arena and the last of the texts in it are gone. Texts are shared across threads
// like any SharedText; the arena itself is used from one thread.
class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  ~TextArena();

  SharedText operator()(std::string_view s);

 private:
  friend class SharedText;
  struct Chunk;
  static void release(SharedText::Block* b) noexcept;
  Chunk* chunk_ = nullptr;  // the one being filled, held by the arena
  std::size_t used_ = 0;
};

inline void SharedText::free_block(Block* b) noexcept {
  if (b->size & kInArena) return TextArena::release(b);
  b->~Block();
  ::operator delete(b);
}

// A file's path and name in one block, "path" NUL "name": the rows of one file share it.
class FileText {
 public:
  FileText() = default;
  FileText(std::string_view path, std::string_view name) {
    std::string key;
    join(key, path, name);
    b_ = SharedText(key);
  }

  std::string_view path() const {
    const std::string_view v = b_.view();
    return v.substr(0, v.find('\0'));
  }
  std::string_view name() const {
    const std::string_view v = b_.view();
    const auto at = v.find('\0');
    return at == std::string_view::npos ? std::string_view() : v.substr(at + 1);
  }
  bool same_block(const FileText& o) const { return b_.same_block(o.b_); }

  // Sets `key` to "path" NUL "name", the form blocks are kept and looked up in.
  static void join(std::string& key, std::string_view path, std::string_view name) {
    key.assign(path).push_back('\0');
    key.append(name);
  }

 private:
  friend class TextInterner;
  explicit FileText(SharedText b) : b_(std::move(b)) {}
  SharedText b_;
};

// Hands out one block per distinct string, or per distinct file, while a table is read.
class TextInterner {
 public:
  SharedText operator()(std::string_view s) {
    auto it = seen_.find(s);
    if (it != seen_.end()) return it->second;
    SharedText t = arena_(s);
    seen_.emplace(t.view(), t);
    return t;
  }
  FileText file(std::string_view path, std::string_view name) {
    FileText::join(key_, path, name);
    return FileText((*this)(key_));
  }

 private:
  TextArena arena_;
  std::unordered_map<std::string_view, SharedText> seen_;  // keys view the values' blocks
  std::string key_;
};

// A row's text and its normalised form in one block: a 4-byte header (the text's length, its
// top bit set when the text is its own normalised form), the text, then the normalised form
// unless it is the text.
class SearchText {
 public:
  SearchText() = default;
  SearchText(std::string_view text, std::string_view norm) : b_(packed(text, norm == text ? nullptr : &norm)) {}

  std::string_view text() const {
    const std::string_view v = b_.view();
    return v.empty() ? v : v.substr(kHeader, header() & kLengthMask);
  }
  std::string_view norm() const {
    if (norm_is_text()) return text();
    const std::string_view v = b_.view();
    return v.empty() ? v : v.substr(kHeader + (header() & kLengthMask));
  }
  bool norm_is_text() const { return b_.empty() || (header() & kSame) != 0; }

  // `text` with its normalised form `norm` (already computed; none when the text is its own),
  // laid out in `arena`.
  static SearchText in(TextArena& arena, std::string_view text, const std::optional<std::string>& norm) {
    const std::string_view n = norm ? std::string_view(*norm) : std::string_view();
    return SearchText(arena(packed(text, norm && n != text ? &n : nullptr)));
  }

 private:
  static constexpr std::size_t kHeader = 4;
  static constexpr std::uint32_t kSame = 0x8000'0000u;
  static constexpr std::uint32_t kLengthMask = ~kSame;

  explicit SearchText(SharedText b) : b_(std::move(b)) {}
  std::uint32_t header() const {
    std::uint32_t h = 0;
    std::memcpy(&h, b_.c_str(), kHeader);
    return h;
  }
  // The block's contents; empty for an empty text whose normalised form is empty too.
  static std::string packed(std::string_view text, const std::string_view* norm) {
    if (text.empty() && (!norm || norm->empty())) return {};
    if (text.size() > kLengthMask) throw std::length_error("text too long to keep");
    const std::uint32_t h = static_cast<std::uint32_t>(text.size()) | (norm ? 0 : kSame);
    std::string out(kHeader, '\0');
    std::memcpy(out.data(), &h, kHeader);
    out.append(text);
    if (norm) out.append(*norm);
    return out;
  }
  SharedText b_;
};

// A transcript segment of the `speech` table.
struct SpeechRow {
  FileText file;
  SearchText texts;
  double start = 0, end = 0;
  std::string_view path() const { return file.path(); }
  std::string_view name() const { return file.name(); }
  std::string_view text() const { return texts.text(); }
  std::string_view text_norm() const { return texts.norm(); }
};

// A caption (`captions`) or on-screen text (`ocr`) of one frame.
struct TextRow {
  FileText file;
  SearchText texts;
  double t = 0;
  std::string_view path() const { return file.path(); }
  std::string_view name() const { return file.name(); }
  std::string_view text() const { return texts.text(); }
  std::string_view text_norm() const { return texts.norm(); }
};

}  // namespace tolvane::settings
