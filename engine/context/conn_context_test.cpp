#include "engine/context/conn_context.h"

#include <gtest/gtest.h>

namespace bk::context {
namespace {

// A connection that is never read; only its identity matters here.
class IdleConn : public net::Conn {
 public:
  net::awaitable<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  net::awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Status Close() override { return Ok(); }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Time) override { return Ok(); }
  Status SetWriteDeadline(net::Time) override { return Ok(); }
};

TEST(ConnContextTest, WrapsOnceAndKeepsMetadata) {
  auto md = std::make_shared<constant::Metadata>();
  auto raw = std::make_shared<IdleConn>();
  auto a = NewConnContext(raw, md);
  ASSERT_NE(a->Conn(), nullptr);
  EXPECT_EQ(a->Conn()->Upstream(), raw.get()) << "a plain connection gets a buffer";
  EXPECT_EQ(a->Metadata(), md);

  // An already buffered connection is stored as it is.
  auto b = NewConnContext(a->Conn(), md);
  EXPECT_EQ(b->Conn(), a->Conn());

  EXPECT_NE(a->ID(), b->ID());
  EXPECT_EQ(a->ID().Version(), 4);
  // Usable through the engine's interface.
  std::shared_ptr<constant::ConnContext> iface = a;
  EXPECT_EQ(iface->ID(), a->ID());
}

}  // namespace
}  // namespace bk::context
