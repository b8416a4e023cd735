/*
 * Sends an oversized and a small answer through a Link over a socket pair, then checks that the
 * first arrives as an error frame and the second still follows it.
 */
#include "core/link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace bk::core {
namespace {

TEST(Link, AnswerAboveTheAppsLimitBecomesAnError) {
  asio::io_context io;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Socket ours(io, asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
  Socket app(io, asio::generic::stream_protocol(AF_UNIX, 0), fds[1]);
  Link link(std::move(ours));
  link.setMaxWriteFrame(1000);
  link.send(ActionResult{"id-1", "getProxies", std::string(2000, 'x'), 0});
  link.send(ActionResult{"id-2", "getLogs", std::string("[]"), 0});
  std::vector<std::string> frames;
  async::Spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto f = co_await readFrame(app);
      if (!f) co_return;
      frames.push_back(*f);
    }
  });
  io.run();
  ASSERT_EQ(frames.size(), 2u);
  // The size reported is that of the refused answer: 55 bytes of header with code 0, one newline
  // and the 2000-byte body make 2056.
  EXPECT_EQ(frames[0], "{\"id\":\"id-1\",\"method\":\"getProxies\",\"code\":-1,\"raw\":true}\nanswer too large: 2056 bytes");
  EXPECT_EQ(frames[1], "{\"id\":\"id-2\",\"method\":\"getLogs\",\"code\":0,\"raw\":true}\n[]") << "frames keep their order";
}

}  // namespace
}  // namespace bk::core
