#include "engine/adapter/outbound/idle_closer.h"

#include "engine/common/net/test_util.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace bk::outbound {
namespace {

using std::chrono::seconds;

struct Fixture {
  ScopedFakeClock clock;
  boost::asio::io_context io;
  int closes = 0;
  std::shared_ptr<idleCloser> idle =
      std::make_shared<idleCloser>(io.get_executor(), seconds(60), [this] { ++closes; });
  void Pass(seconds d) {
    io.restart();
    io.poll();
    clock->Advance(d);
    io.restart();
    io.poll();
  }
};

TEST(IdleCloser, ClosesAfterTheIdleTimeUnlessUsedAgain) {
  Fixture f;
  f.idle->acquire();
  f.idle->release();
  f.Pass(seconds(59));
  EXPECT_EQ(f.closes, 0);
  f.Pass(seconds(1));
  EXPECT_EQ(f.closes, 1);

  // A connection within the idle time cancels the close.
  f.idle->acquire();
  f.idle->release();
  f.Pass(seconds(30));
  f.idle->acquire();
  f.Pass(seconds(60));
  EXPECT_EQ(f.closes, 1);
  // A failed dial releases like a close.
  f.idle->release();
  f.Pass(seconds(60));
  EXPECT_EQ(f.closes, 2);
}

TEST(IdleCloser, CloseIdleAndRepeatedCloses) {
  Fixture f;
  // Never used: nothing to close.
  f.idle->closeIdle();
  EXPECT_EQ(f.closes, 0);

  boost::asio::io_context io;
  auto [a, b] = net::testing::RunCo(io, net::testing::TcpPair());
  f.idle->acquire();
  auto c = f.idle->trackConn(a);
  f.idle->closeIdle();
  EXPECT_EQ(f.closes, 0);  // a connection is open
  (void)c->Close();
  (void)c->Close();  // releases once
  f.idle->closeIdle();
  EXPECT_EQ(f.closes, 1);
  // The timer of the last release no longer acts.
  f.Pass(seconds(120));
  EXPECT_EQ(f.closes, 1);

  // Two connections: the first close leaves the transport in use.
  f.idle->acquire();
  f.idle->acquire();
  f.idle->release();
  f.Pass(seconds(120));
  EXPECT_EQ(f.closes, 1);
  f.idle->release();
  f.Pass(seconds(60));
  EXPECT_EQ(f.closes, 2);
  (void)b->Close();
}

}  // namespace
}  // namespace bk::outbound
