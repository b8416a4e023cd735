/*
 * Checks the content window's arithmetic and which storage each way of creating a buffer uses.
 */
#include "engine/common/buf/buffer.h"

#include <gtest/gtest.h>

namespace bk::buf {
namespace {

TEST(Buffer, PacketIsManagedAndReturnsToPool) {
  std::size_t before = pool::IdleBlocks(8);
  {
    Buffer b = NewPacket();
    EXPECT_TRUE(b.Managed());
    EXPECT_EQ(b.Cap(), 16384u);
    EXPECT_TRUE(b.IsEmpty());
  }
  EXPECT_EQ(pool::IdleBlocks(8), before + 1);
}

TEST(Buffer, WindowOperations) {
  Buffer b = NewSize(10);
  EXPECT_EQ(b.Cap(), 10u);
  // The text has 11 bytes and only 10 fit, so the final "d" is dropped.
  EXPECT_EQ(b.Write("hello world"), 10u);
  EXPECT_TRUE(b.IsFull());
  b.Advance(6);
  EXPECT_EQ(b.View(), "worl");
  b.Truncate(2);
  EXPECT_EQ(b.View(), "wo");
  // Leaves 10 - 4 = 6 bytes free; Reserve(2) lowers that to 4 and OverCap(2) restores it.
  b.Reset(4);
  b.Reserve(2);
  EXPECT_EQ(b.FreeLen(), 4u);
  b.OverCap(2);
  EXPECT_EQ(b.FreeLen(), 6u);
}

TEST(Buffer, SizesAndViews) {
  EXPECT_TRUE(NewSize(0).IsNull());
  Buffer big = NewSize(70000);
  EXPECT_FALSE(big.Managed());
  EXPECT_EQ(big.Cap(), 70000u);
  Buffer v = As(std::string_view("abc"));
  EXPECT_FALSE(v.Managed());
  EXPECT_EQ(v.View(), "abc");
  std::byte store[8];
  Buffer w = With(store);
  EXPECT_TRUE(w.IsEmpty());
  EXPECT_EQ(w.FreeLen(), 8u);
  Buffer moved = std::move(w);
  // Reading w is intended: a move leaves the source null.
  EXPECT_TRUE(w.IsNull());
  EXPECT_EQ(moved.FreeLen(), 8u);
}

}  // namespace
}  // namespace bk::buf
