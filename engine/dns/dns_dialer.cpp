/*
 * Opens plain sockets to DNS upstreams given as IP literals and returns them as net::Conn. The
 * network string picks the transport: a connected TCP stream is handed to net::TcpConn, while a
 * UDP socket is wrapped in a connection class defined here that moves one datagram per call.
 * Parse, open and connect failures come back as errors that name the dialled address. The dialer
 * keeps no state, so one instance can serve many dials.
 */
#include "engine/dns/dns_dialer.h"

#include "engine/common/net/addr.h"
#include "engine/common/net/tcp_conn.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bk::dns {

namespace asio = boost::asio;

namespace {

class PlainAddr final : public net::Addr {
 public:
  PlainAddr(std::string network, net::AddrPort ap) : network_(std::move(network)), ap_(std::move(ap)) {}
  std::string Network() const override { return network_; }
  std::string String() const override { return ap_.String(); }
  std::optional<net::AddrPort> AddrPort() const override { return ap_; }

 private:
  std::string network_;
  net::AddrPort ap_;
};

// A connected UDP socket: one datagram per read or write.
class UdpStreamConn final : public net::Conn, public std::enable_shared_from_this<UdpStreamConn> {
 public:
  explicit UdpStreamConn(asio::ip::udp::socket s) : s_(std::move(s)) {}
  net::awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override {
    // Holds the connection alive while the coroutine is suspended, since the pending operation
    // uses s_.
    auto self = shared_from_this();
    boost::system::error_code ec;
    // A datagram longer than b loses its tail: the next read starts with the next datagram, so b
    // must fit the largest expected reply.
    std::size_t n = co_await s_.async_receive(asio::buffer(b.data(), b.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
    // Closing aborts a pending receive with the first code, and a receive on an already closed
    // socket gives the second; callers see one "closed" error for both.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return Fail(ErrNetClosed());
    if (ec) co_return Fail(Error::FromCode(ec));
    co_return n;
  }
  net::awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    auto self = shared_from_this();
    boost::system::error_code ec;
    std::size_t n =
        co_await s_.async_send(asio::buffer(b.data(), b.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return Fail(ErrNetClosed());
    if (ec) co_return Fail(Error::FromCode(ec));
    co_return n;
  }
  Status Close() override {
    // The close runs on the socket's executor, so it may happen after Close has returned; the
    // captured pointer keeps the object alive until then.
    asio::dispatch(s_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->s_.close(ec);
    });
    return Ok();
  }
  net::AddrPtr LocalAddr() const override {
    boost::system::error_code ec;
    return std::make_shared<PlainAddr>("udp", net::AddrPort::FromEndpoint(s_.local_endpoint(ec)));
  }
  net::AddrPtr RemoteAddr() const override {
    boost::system::error_code ec;
    return std::make_shared<PlainAddr>("udp", net::AddrPort::FromEndpoint(s_.remote_endpoint(ec)));
  }
  // Time limits of DNS exchanges are kept by the exchange itself.
  Status SetReadDeadline(net::Time) override { return Fail("deadlines not supported on this connection"); }
  Status SetWriteDeadline(net::Time) override { return Fail("deadlines not supported on this connection"); }

 private:
  asio::ip::udp::socket s_;
};

class PlainDnsDialer final : public DnsDialer {
 public:
  async::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                     std::string address) override {
    if (auto err = ctx->Err()) co_return Fail(*err);
    auto ap = net::AddrPort::Parse(address);
    if (!ap) co_return Fail(Error::Wrap(fmt::format("dial {} {}", network, address), ap.error()));
    auto ex = co_await asio::this_coro::executor;
    auto ip = asio::ip::make_address(ap->Addr().String());
    boost::system::error_code ec;
    // The prefix match also takes "tcp4" and "tcp6"; other strings fall through to UDP.
    if (network.starts_with("tcp")) {
      asio::ip::tcp::socket s(ex);
      co_await s.async_connect({ip, ap->Port()}, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Fail(Error::Wrap(fmt::format("dial tcp {}", address), Error::FromCode(ec)));
      co_return std::make_shared<net::TcpConn>(std::move(s));
    }
    asio::ip::udp::socket s(ex);
    s.open(ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    // Connecting UDP sends no packet. It fixes the peer for sends and drops datagrams from other
    // sources, so a dead server shows up on a later read or write, not here.
    if (!ec) s.connect({ip, ap->Port()}, ec);
    if (ec) co_return Fail(Error::Wrap(fmt::format("dial udp {}", address), Error::FromCode(ec)));
    co_return std::make_shared<UdpStreamConn>(std::move(s));
  }
};

}  // namespace

DnsDialerPtr NewPlainDnsDialer() { return std::make_shared<PlainDnsDialer>(); }

}  // namespace bk::dns
