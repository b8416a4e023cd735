/*
 * Sets socket options through a RawConn, which lends out the descriptor for the length of one
 * callback. Two errors can arise, one from reaching the descriptor and one from setsockopt, and
 * the functions here fold them into one Status.
 */
#include "engine/common/sockopt/sockopt.h"

#include "engine/common/net/packet/udp_conn.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/net/upstream.h"

#include <sys/socket.h>

#include <cerrno>

namespace bk::sockopt {

namespace {
// Call right after the failed call, before anything else can change errno.
Error Errno(const char* what) {
  return Error::Wrapf(Error::FromCode({errno, boost::system::system_category()}), "setsockopt {}", what);
}
Status SetInt(int fd, int opt, int v, const char* name) {
  if (::setsockopt(fd, SOL_SOCKET, opt, &v, sizeof(v)) != 0) return Fail(Errno(name));
  return Ok();
}
}  // namespace

Status FdRawConn::Control(const std::function<void(int fd)>& f) {
  if (fd_ < 0) return Fail(ErrNetClosed());
  f(fd_);
  return Ok();
}

Status RawConnMark(RawConn& rc, std::int64_t mark) {
  Status inner = Ok();
  auto reach = rc.Control([&](int fd) {
    inner = SetInt(fd, SO_MARK, static_cast<int>(static_cast<std::uint32_t>(mark)), "SO_MARK");
  });
  // If Control fails before running the function, inner is still Ok and reach carries the error.
  if (!inner) return inner;
  return reach;
}

Status reuseControl(int fd) {
  auto a = SetInt(fd, SO_REUSEADDR, 1, "SO_REUSEADDR");
  auto b = SetInt(fd, SO_REUSEPORT, 1, "SO_REUSEPORT");
  if (!a) return a;
  return b;
}

Status RawConnReuseaddr(RawConn& rc) {
  Status inner = Ok();
  auto reach = rc.Control([&](int fd) { inner = reuseControl(fd); });
  if (!inner) return inner;
  return reach;
}

std::unique_ptr<RawConn> RawConnOf(const net::Unwrappable* c) {
  if (auto* t = net::FindUpstream<net::TcpConn>(c)) return std::make_unique<FdRawConn>(t->NativeHandle());
  if (auto* u = net::FindUpstream<net::packet::UdpConn>(c)) {
    // A closed socket gives -1 rather than nullptr, so the caller still gets a RawConn, whose
    // Control then fails with ErrNetClosed.
    return std::make_unique<FdRawConn>(u->socket().is_open() ? u->socket().native_handle() : -1);
  }
  return nullptr;
}

Status UDPReuseaddr(net::PacketConn& c) {
  auto* udp = dynamic_cast<net::packet::UdpConn*>(&c);
  if (udp == nullptr) return Ok();
  if (!udp->socket().is_open()) return Fail(ErrNetClosed());
  FdRawConn rc(udp->socket().native_handle());
  return RawConnReuseaddr(rc);
}

}  // namespace bk::sockopt
