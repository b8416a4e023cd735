/*
 * Builds port-unreachable packets for rejected UDP flows and carries forwarded pings over a direct
 * ICMP socket. The builders fill a zeroed buffer field by field and add checksums last. For pings,
 * OpenDirectEcho opens and binds the socket, DirectEcho sends requests on it, and a reader
 * coroutine passes matching replies to the callback. The reader shares only the socket with the
 * route object, so it can finish after that object is gone.
 */
#include "engine/listener/tun/icmp.h"

#include "engine/listener/tun/stack/checksum.h"
#include "engine/listener/tun/stack/packet.h"

#include <cstring>

namespace bk::listener::tun {
namespace {

namespace st = ::bk::tun::stack;

// Stores the checksum in the byte order st::Checksum returns; the other 16-bit fields go through
// Store16.
void PutChecksum(uint8_t* field, uint16_t ck) { std::memcpy(field, &ck, 2); }

// Writes 4 or 16 bytes depending on the unmapped family, so the family must match the header being
// filled.
void Copy(uint8_t* to, const net::IpAddr& a) {
  auto b = a.Unmap().Bytes();
  std::memcpy(to, b.data(), b.size());
}

st::IpAddress ToStack(const net::IpAddr& a) {
  auto b = a.Bytes();
  return a.Is4() ? st::IpAddress::V4(b.data()) : st::IpAddress::V6(b.data());
}

}  // namespace

std::vector<uint8_t> BuildICMPUnreachableIPv4(const net::AddrPort& source, const net::AddrPort& destination,
                                              std::size_t payload_len) {
  // 20 bytes IP, 8 ICMP, 20 inner IP and 8 UDP make 56.
  std::vector<uint8_t> p(56, 0);
  uint8_t* b = p.data();
  b[0] = 0x45;
  st::Store16(b + 2, 56);
  st::Store16(b + 6, 0x4000);
  b[8] = 64;
  b[9] = 1;
  Copy(b + 12, destination.Addr());
  Copy(b + 16, source.Addr());
  // Type 3, code 3 is port unreachable.
  b[20] = 3;
  b[21] = 3;
  uint8_t* in = b + 28;
  in[0] = 0x45;
  // Describes the rejected datagram, not this packet: a payload of 100 gives 128 here and 108 in
  // the UDP length.
  st::Store16(in + 2, static_cast<uint16_t>(payload_len + 28));
  st::Store16(in + 6, 0x4000);
  in[8] = 64;
  in[9] = 17;
  Copy(in + 12, source.Addr());
  Copy(in + 16, destination.Addr());
  // Must come before the ICMP checksum, which covers these bytes. The UDP checksum stays 0, which
  // in IPv4 means none was computed.
  PutChecksum(in + 10, st::Checksum(in, 20));
  st::Store16(in + 20, source.Port());
  st::Store16(in + 22, destination.Port());
  st::Store16(in + 24, static_cast<uint16_t>(payload_len + 8));
  PutChecksum(b + 22, st::Checksum(b + 20, 36));
  PutChecksum(b + 10, st::Checksum(b, 20));
  return p;
}

std::vector<uint8_t> BuildICMPUnreachableIPv6(const net::AddrPort& source, const net::AddrPort& destination,
                                              std::size_t payload_len) {
  // 40 bytes IPv6, 8 ICMPv6, 40 inner IPv6 and 8 UDP make 96. The outer payload length leaves out
  // the first 40, hence 56.
  std::vector<uint8_t> p(96, 0);
  uint8_t* b = p.data();
  b[0] = 0x60;
  st::Store16(b + 4, 56);
  b[6] = 58;
  b[7] = 64;
  Copy(b + 8, destination.Addr());
  Copy(b + 24, source.Addr());
  // Type 1, code 4 is port unreachable in ICMPv6.
  b[40] = 1;
  b[41] = 4;
  uint8_t* in = b + 48;
  in[0] = 0x60;
  st::Store16(in + 4, static_cast<uint16_t>(payload_len + 8));
  in[6] = 17;
  in[7] = 64;
  Copy(in + 8, source.Addr());
  Copy(in + 24, destination.Addr());
  st::Store16(in + 40, source.Port());
  st::Store16(in + 42, destination.Port());
  st::Store16(in + 44, static_cast<uint16_t>(payload_len + 8));
  // ICMPv6 also sums a pseudo header of both addresses, the length 56 and protocol 58. The IPv6
  // header has no checksum of its own.
  uint64_t sum = st::PseudoHeaderSum(ToStack(destination.Addr()), ToStack(source.Addr()), 58, 56);
  PutChecksum(b + 42, st::ChecksumFinish(st::ChecksumAdd(sum, b + 40, 56)));
  return p;
}

std::vector<uint8_t> BuildICMPUnreachable(const net::AddrPort& source, const net::AddrPort& destination,
                                          std::size_t payload_len) {
  auto s = source.Addr().Unmap(), d = destination.Addr().Unmap();
  if (s.Is4() && d.Is4()) return BuildICMPUnreachableIPv4(source, destination, payload_len);
  if (s.Is6() && d.Is6()) return BuildICMPUnreachableIPv6(source, destination, payload_len);
  return {};
}

}  // namespace bk::listener::tun

#include "engine/common/async/runtime.h"
#include "engine/component/dialer/dialer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace bk::listener::tun {
namespace {

namespace asio = boost::asio;

Error SysErr(const std::string& what, int err) {
  return Error::Wrap(what, Error::FromCode(boost::system::error_code(err, boost::system::system_category())));
}

// The socket-control step of direct ICMP sockets.
Status ICMPControl(int fd, const net::IpAddr& destination) {
  // A fixed global interface name takes precedence; the finder is asked only when there is none.
  std::string name = dialer::GlobalInterfaceName();
  if (name.empty()) {
    if (auto f = dialer::GlobalInterfaceFinder()) name = f->FindInterfaceName(destination);
  }
  if (!name.empty()) {
    // The finder's "<invalid>" names no device, so the bind fails here and the ping is not sent
    // into the TUN.
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) != 0) {
      return Fail(SysErr("bind icmp socket to " + name, errno));
    }
  }
  if (int mark = dialer::GlobalRoutingMark(); mark != 0) {
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return Fail(SysErr("set icmp mark", errno));
  }
  return {};
}

class DirectEcho final : public st::EchoRoute {
 public:
  DirectEcho(int fd, bool raw, net::IpAddr dst, uint16_t ident, st::EchoReply reply)
      : raw_(raw), dst_(std::move(dst)), ident_(ident), reply_(std::move(reply)) {
    sock_ = std::make_shared<asio::posix::stream_descriptor>(async::Runtime::Default().NextExecutor(), fd);
    // The coroutine gets copies and a share of the socket, never this, so destroying the route
    // does not leave it with a dangling pointer.
    async::Spawn(sock_->get_executor(), ReadLoop(sock_, raw_, dst_.Is4(), ident_, reply_));
  }
  ~DirectEcho() override {
    auto s = sock_;
    // Closing on the socket's executor keeps it from running alongside the reader there. It ends
    // the pending wait with an error, which stops ReadLoop; reply may still be called until then.
    asio::post(s->get_executor(), [s] {
      boost::system::error_code ec;
      s->close(ec);
    });
  }

  void Send(uint16_t seq, std::span<const uint8_t> data) override {
    std::vector<uint8_t> p(8 + data.size());
    p[0] = dst_.Is4() ? st::kIcmpEchoRequest : st::kIcmp6EchoRequest;
    st::Store16(&p[4], ident_);
    st::Store16(&p[6], seq);
    std::memcpy(p.data() + 8, data.data(), data.size());
    // For ICMPv6 the kernel fills in the checksum, since it depends on the source address it
    // picks.
    if (dst_.Is4()) {
      uint16_t ck = st::Checksum(p.data(), p.size());
      std::memcpy(&p[2], &ck, 2);
    }
    sockaddr_storage ss{};
    socklen_t len;
    auto b = dst_.Bytes();
    if (dst_.Is4()) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      std::memcpy(&a->sin_addr, b.data(), 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      std::memcpy(&a->sin6_addr, b.data(), 16);
      len = sizeof(sockaddr_in6);
    }
    (void)::sendto(sock_->native_handle(), p.data(), p.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), len);
  }

 private:
  static asio::awaitable<void> ReadLoop(std::shared_ptr<asio::posix::stream_descriptor> s, bool raw, bool v4,
                                        uint16_t ident, st::EchoReply reply) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto [ec] = co_await s->async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
      // The socket may have been closed after the wait had already succeeded, so both are tested.
      if (ec || !s->is_open()) co_return;
      for (;;) {
        // Drains the queue until recv has nothing left or fails, then waits again.
        ssize_t n = ::recv(s->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        std::size_t off = 0;
        // Raw IPv4 sockets deliver the IP header too.
        if (raw && v4 && n >= 20) off = static_cast<std::size_t>(buf[0] & 0x0f) * 4;
        // The low four bits count 32-bit words: 0x45 gives an offset of 20, so at least 28 bytes
        // are needed.
        if (static_cast<std::size_t>(n) < off + 8) continue;
        const uint8_t* icmp = buf.data() + off;
        uint8_t want = v4 ? st::kIcmpEchoReply : st::kIcmp6EchoReply;
        if (icmp[0] != want) continue;
        // A raw socket sees the replies of other pings too. On a ping socket the kernel replaces
        // the identifier with its own and delivers only matching replies, so comparing ident there
        // would drop them.
        if (raw && st::Load16(icmp + 4) != ident) continue;
        // The span points into buf, which the next recv overwrites; reply must copy what it keeps.
        reply(st::Load16(icmp + 6), std::span(icmp + 8, static_cast<std::size_t>(n) - off - 8));
      }
    }
  }

  bool raw_;
  net::IpAddr dst_;
  uint16_t ident_;
  st::EchoReply reply_;
  std::shared_ptr<asio::posix::stream_descriptor> sock_;
};

}  // namespace

Result<std::unique_ptr<st::EchoRoute>> OpenDirectEcho(const net::IpAddr& destination, uint16_t ident,
                                                      st::EchoReply reply) {
  // dst_ decides header type and socket address, so it has to be unmapped.
  auto dst = destination.Unmap();
  int family = dst.Is4() ? AF_INET : AF_INET6;
  int proto = dst.Is4() ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  bool raw = false;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
  if (fd < 0) {
    // Ping sockets are limited by the ping_group_range sysctl; the raw fallback needs CAP_NET_RAW.
    // If both fail, errno is that of the raw attempt.
    fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
    raw = true;
  }
  if (fd < 0) return Fail(SysErr("open icmp socket", errno));
  if (auto st = ICMPControl(fd, dst); !st) {
    ::close(fd);
    return Fail(st.error());
  }
  return std::unique_ptr<st::EchoRoute>(new DirectEcho(fd, raw, dst, ident, std::move(reply)));
}

}  // namespace bk::listener::tun
