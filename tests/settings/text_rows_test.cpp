#include "settings/text_rows.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::settings {
namespace {

TEST(SharedText, CopiesShareOneBlockThatOutlivesTheOriginal) {
  SharedText copy, moved;
  {
    SharedText a(std::string(100, 'x') + "/clip.mp4");
    copy = a;
    SharedText b = a;
    moved = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(copy.same_block(a));
    copy = copy;  // self-assignment keeps the text
  }
  EXPECT_EQ(copy, std::string(100, 'x') + "/clip.mp4");
  EXPECT_TRUE(copy.same_block(moved));
  EXPECT_EQ(std::string(copy.c_str()), copy.str());

  EXPECT_TRUE(SharedText("").empty());
  EXPECT_EQ(SharedText(""), SharedText());
  EXPECT_EQ(SharedText().c_str(), std::string());
  EXPECT_EQ(SharedText(std::string_view("a\0b", 3)).size(), 3u);
  EXPECT_FALSE(SharedText("ab") == SharedText("abc"));
}

TEST(SharedText, InternerAndNormalFormShareBlocks) {
  TextInterner files;
  const SharedText a = files("/v/a.mp4"), b = files("/v/b.mp4"), a2 = files(std::string("/v/a.mp4"));
  EXPECT_TRUE(a.same_block(a2));
  EXPECT_FALSE(a.same_block(b));
  EXPECT_EQ(b, "/v/b.mp4");

  const FileText fa = files.file("/v/a.mp4", "a.mp4"), fa2 = files.file("/v/a.mp4", "a.mp4");
  EXPECT_TRUE(fa.same_block(fa2));
  EXPECT_EQ(fa.path(), "/v/a.mp4");
  EXPECT_EQ(fa.name(), "a.mp4");
  // Another name for the same path is another file; the joining keeps them apart.
  const FileText other = files.file("/v/a.mp4", "A.MP4"), split = files.file("/v/a.mp4\0a", ".mp4");
  EXPECT_FALSE(other.same_block(fa));
  EXPECT_EQ(other.name(), "A.MP4");
  EXPECT_EQ(FileText("", "").path(), "");
  EXPECT_EQ(FileText("/p", "").name(), "");
  EXPECT_EQ(FileText().path(), "");
  EXPECT_EQ(FileText().name(), "");

  // A row's text and its normal form: kept once when they match, both when they differ, even
  // when the normal form is empty or the text holds a NUL.
  TextArena arena;
  struct Case {
    std::string text;
    std::optional<std::string> norm;
    std::string want_norm;
    bool once;
  };
  const Case cases[] = {
      {"a dog running", "a dog running", "a dog running", true},
      {"a dog", std::nullopt, "a dog", true},
      {"A Dog!", "a dog", "a dog", false},
      {" ", "", "", false},
      {std::string("a\0b", 3), "a b", "a b", false},
      {"", std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    const SearchText kept = SearchText::in(arena, c.text, c.norm);
    EXPECT_EQ(kept.text(), c.text) << c.text;
    EXPECT_EQ(kept.norm(), c.want_norm) << c.text;
    EXPECT_EQ(kept.norm_is_text(), c.once) << c.text;
    const SearchText made(c.text, c.want_norm);  // the same without an arena
    EXPECT_EQ(made.text(), c.text);
    EXPECT_EQ(made.norm(), c.want_norm);
    EXPECT_EQ(made.norm_is_text(), c.once);
  }
  EXPECT_EQ(SearchText().text(), "");
  EXPECT_EQ(SearchText().norm(), "");
}

// Whether the page holding `p` is still mapped into the process.
bool mapped(const char* p) {
  const long page = ::sysconf(_SC_PAGESIZE);
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~static_cast<std::uintptr_t>(page - 1));
  unsigned char resident = 0;
  return ::mincore(start, 1, &resident) == 0;
}

TEST(TextArena, TextsOutliveTheArenaAndAChunkGoesWithItsLastText) {
  std::vector<SharedText> kept;
  std::vector<std::string> want;
  SharedText first, long_text;
  {
    TextArena arena;
    first = arena("first caption");
    // Enough texts for several chunks, of every length up to a few hundred bytes.
    for (int i = 0; i < 40000; ++i) {
      want.push_back("caption " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 300), 'a' + i % 26));
      kept.push_back(arena(want.back()));
    }
    long_text = arena(std::string(200000, 'z'));  // too long for a chunk: its own block
    EXPECT_TRUE(arena("").empty());
    SharedText copy = kept[7];
    EXPECT_TRUE(copy.same_block(kept[7]));
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i], want[i]) << i;
    ASSERT_EQ(kept[i].c_str()[kept[i].size()], '\0');
  }
  EXPECT_EQ(first, "first caption");
  EXPECT_EQ(long_text.size(), 200000u);
  EXPECT_EQ(long_text.view().back(), 'z');

  // The first chunk stays while any of its texts does, whatever the order they go in.
  const char* at = first.c_str();
  SharedText last_of_first_chunk = kept[100];
  kept.clear();
  EXPECT_TRUE(mapped(at));
  EXPECT_EQ(first, "first caption");
  first = SharedText();
  EXPECT_TRUE(mapped(at));
  EXPECT_EQ(last_of_first_chunk, want[100]);
  last_of_first_chunk = SharedText();
  EXPECT_FALSE(mapped(at));
}

TEST(TextArena, AChunkWhoseTextsAreGoneLivesUntilTheArenaIsDone) {
  TextArena arena;
  const char* at = nullptr;
  {
    SharedText t = arena("a dog running");
    at = t.c_str();
  }
  EXPECT_TRUE(mapped(at));  // still being filled
  EXPECT_EQ(arena("a cat"), "a cat");
}

}  // namespace
}  // namespace tolvane::settings
