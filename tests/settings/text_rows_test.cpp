#include "settings/text_rows.hpp"

#include <gtest/gtest.h>

#include <string>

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

  auto [same, same_norm] = text_and_norm("a dog running", "a dog running");
  EXPECT_TRUE(same.same_block(same_norm));
  auto [own, own_norm] = text_and_norm("a dog", std::nullopt);
  EXPECT_TRUE(own.same_block(own_norm));
  EXPECT_EQ(own_norm, "a dog");
  auto [text, norm] = text_and_norm("A Dog!", "a dog");
  EXPECT_EQ(text, "A Dog!");
  EXPECT_EQ(norm, "a dog");
  auto [blank, blank_norm] = text_and_norm(" ", "");
  EXPECT_EQ(blank, " ");
  EXPECT_TRUE(blank_norm.empty());
}

}  // namespace
}  // namespace tolvane::settings
