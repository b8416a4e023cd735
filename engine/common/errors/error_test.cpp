/*
 * Tests that errors keep both their text and their identity through wrapping, code conversion and
 * the BK_TRY macro.
 */
#include "engine/common/errors/error.h"

#include <gtest/gtest.h>

namespace bk {
namespace {

Result<int> Half(int v) {
  if (v % 2) return Failf("odd value {}", v);
  return v / 2;
}

// Each BK_TRY names its temporary after its line number, so two in one scope must stand on
// separate lines.
Result<int> Quarter(int v) {
  BK_TRY(int h, Half(v));
  BK_TRY(int q, Half(h));
  return q;
}

TEST(Error, WrapKeepsTextAndChain) {
  Error inner("connection refused");
  Error outer = Error::Wrapf(Error::Wrap("connect", inner), "proxy group[{}]", 3);
  EXPECT_EQ(outer.Message(), "proxy group[3]: connect: connection refused");
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(outer.Is(Error("connection refused"))) << "identity, not text";
  // The chain runs from wrapper to cause only, so the inner error knows nothing of the outer one.
  EXPECT_FALSE(inner.Is(outer));
}

TEST(Error, SentinelsAndTimeout) {
  EXPECT_EQ(ErrEOF().Message(), "EOF");
  EXPECT_EQ(ErrClosedPipe().Message(), "io: read/write on closed pipe");
  EXPECT_EQ(ErrShortBuffer().Message(), "short buffer");
  EXPECT_TRUE(ErrDeadlineExceeded().IsTimeout());
  Error wrapped = Error::Wrap("read tcp", ErrDeadlineExceeded());
  EXPECT_TRUE(wrapped.IsTimeout());
  EXPECT_TRUE(wrapped.Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(ErrEOF().IsTimeout());
}

// The base is initialised before the member, so "dial " + addr reads the parameter before it is
// moved from.
struct AddrNode : ErrorNode {
  AddrNode(std::string addr, std::shared_ptr<const ErrorNode> cause)
      : ErrorNode("dial " + addr, std::move(cause)), addr(std::move(addr)) {}
  std::string addr;
};

TEST(Error, AsFindsStructuredLink) {
  // Three links: "outer", then the AddrNode, then the shared EOF node. As has to step past the
  // first, and Is has to reach the last.
  Error e = Error::Wrap("outer", Error(std::make_shared<AddrNode>("1.2.3.4:80", ErrEOF().Node())));
  const AddrNode* n = e.As<AddrNode>();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->addr, "1.2.3.4:80");
  EXPECT_TRUE(e.Is(ErrEOF()));
  EXPECT_EQ(ErrEOF().As<AddrNode>(), nullptr);
}

TEST(Error, FromCode) {
  EXPECT_TRUE(Error::FromCode(boost::asio::error::eof).Is(ErrEOF()));
  EXPECT_EQ(Error::FromCode(boost::asio::error::connection_refused).Message(), "connection refused");
  EXPECT_TRUE(Error::FromCode(boost::asio::error::timed_out).IsTimeout());
}

TEST(Error, TryMacroPropagates) {
  // 8 gives 4, then 2. With 6 the first Half gives 3 and the second fails, so the error names 3,
  // not 6.
  EXPECT_EQ(Quarter(8).value(), 2);
  ASSERT_FALSE(Quarter(6).has_value());
  EXPECT_EQ(Quarter(6).error().Message(), "odd value 3");
}

}  // namespace
}  // namespace bk
