#include "engine/common/sockopt/sockopt.h"

#include "engine/common/net/packet/udp_conn.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace bk::sockopt {
namespace {

int GetInt(int fd, int opt) {
  int v = -1;
  socklen_t l = sizeof(v);
  ::getsockopt(fd, SOL_SOCKET, opt, &v, &l);
  return v;
}

TEST(Sockopt, ReuseOnUdpSocket) {
  boost::asio::io_context io;
  auto c = net::packet::UdpConn::Listen(io.get_executor(), net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
  EXPECT_TRUE(UDPReuseaddr(*c));
  int fd = c->socket().native_handle();
  EXPECT_EQ(GetInt(fd, SO_REUSEADDR), 1);
  EXPECT_EQ(GetInt(fd, SO_REUSEPORT), 1);
  auto rc = RawConnOf(c.get());
  ASSERT_NE(rc, nullptr);
  int seen = -1;
  EXPECT_TRUE(rc->Control([&](int f) { seen = f; }));
  EXPECT_EQ(seen, fd);
}

TEST(Sockopt, ErrorsAndMark) {
  // A descriptor that is no socket fails both options; the first error wins.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto r = reuseControl(fds[0]);
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_NE(r.error().Message().find("SO_REUSEADDR"), std::string::npos);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  FdRawConn closed(-1);
  EXPECT_FALSE(RawConnReuseaddr(closed));

  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  FdRawConn rc(s);
  auto m = RawConnMark(rc, (std::int64_t{1} << 32) + 7);
  // Setting a mark needs CAP_NET_ADMIN; where it is granted, only the low
  // 32 bits count.
  if (m) {
    EXPECT_EQ(GetInt(s, SO_MARK), 7);
  }
  ::close(s);
}

}  // namespace
}  // namespace bk::sockopt
