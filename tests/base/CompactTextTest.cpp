// CompactText: one byte per character while every character is narrow, four from the first
// wide one on; the same characters either way, and every byte of storage counted while held.
#include <gtest/gtest.h>

#include <string>

#include "runtime/base/CompactText.h"
#include "runtime/base/HeapAccounting.h"

namespace {

rt::CompactText appendedInPieces(const rt::Text& text, std::size_t piece) {
  rt::CompactText t;
  for (std::size_t i = 0; i < text.size(); i += piece) {
    const std::size_t n = std::min(piece, text.size() - i);
    t.append(text.data() + i, text.data() + i + n);
  }
  return t;
}

}  // namespace

TEST(CompactText, HoldsTheSameCharactersNarrowOrWide) {
  const rt::Text narrow(1000, U'7');
  const rt::Text latin = U"caf\u00e9 \u00ff\r";
  const rt::Text wide = rt::Text(300, U'1') + U"\u0141" + rt::Text(300, U'2') + U"\U0001F600";
  for (std::size_t piece : {1, 7, 64, 5000}) {
    for (const rt::Text* text : {&narrow, &latin, &wide}) {
      rt::CompactText t = appendedInPieces(*text, piece);
      EXPECT_EQ(t.toText(), *text) << piece;
      EXPECT_EQ(t.narrow(), text != &wide) << piece;
      EXPECT_EQ(t.size(), text->size());
      EXPECT_EQ(t.back(), text->back());
    }
  }
  rt::CompactText t(latin);
  t.popBack();  // the CR of a line end
  EXPECT_EQ(rt::Text(t), U"caf\u00e9 \u00ff");
}

TEST(CompactText, ItsStorageIsCountedWhileHeld) {
  rt::installHeapAccounting();
  const std::int64_t base = rt::heapBytesInUse();
  {
    rt::CompactText t(rt::Text(100000, U'7'));
    const std::int64_t narrowBytes = rt::heapBytesInUse() - base;
    EXPECT_GE(narrowBytes, 100000);
    EXPECT_LT(narrowBytes, 2 * 100000 + 64);  // one byte a character, doubling
    const char32_t wide = U'\u0141';
    t.append(&wide, &wide + 1);
    EXPECT_GE(rt::heapBytesInUse() - base, 4 * 100001);
    rt::CompactText moved = std::move(t);
    EXPECT_EQ(moved.size(), 100001u);
  }
  EXPECT_EQ(rt::heapBytesInUse(), base);
}
