/*
 * Reads keep-alive options back from a real TCP socket to check what ApplyToFd set on it. The
 * settings belong to the process, not to a socket, so each test holds a Reset that restores the
 * defaults on exit.
 */
#include "engine/component/keepalive/keepalive.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bk::component::keepalive {
namespace {

int GetOpt(int fd, int level, int name) {
  // Stays -1 when getsockopt fails, which matches none of the expected values.
  int v = -1;
  socklen_t len = sizeof(v);
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

struct Reset {
  ~Reset() {
    SetKeepAliveIdle({});
    SetKeepAliveInterval({});
    SetDisableKeepAlive(false);
  }
};

TEST(KeepAlive, ZeroSettingsProbeAfter15sEvery15sNineTimes) {
  Reset r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ApplyToFd(fd));
  EXPECT_EQ(GetOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(GetOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(GetOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(GetOpt(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
  ::close(fd);
}

TEST(KeepAlive, FractionsRoundUpAndDisableWins) {
  Reset r;
  // 30500 ms is 30.5 s, but the option counts whole seconds, so 31 is expected.
  SetKeepAliveIdle(std::chrono::milliseconds(30500));
  SetKeepAliveInterval(std::chrono::seconds(7));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(ApplyToFd(fd));
  EXPECT_EQ(GetOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 31);
  EXPECT_EQ(GetOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 7);
  // The socket was already configured above, so disabling must hold on a second apply too.
  SetDisableKeepAlive(true);
  ASSERT_TRUE(ApplyToFd(fd));
  EXPECT_EQ(GetOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  ::close(fd);
}

}  // namespace
}  // namespace bk::component::keepalive
