/*
 * Implements datagram reads and writes on a non-blocking Asio socket, with a separate deadline for
 * each direction. A read tries to receive at once and waits for readability only when nothing is
 * queued; callers can also use these two steps on their own. Waits and sends are bound to a
 * cancellation slot from their deadline object, which afterwards tells whether the deadline ended
 * them. Close and the deadline setters go through the socket's executor, so they may be called
 * from elsewhere.
 */
#include "engine/common/net/packet/udp_conn.h"

#include "engine/common/net/op_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bk::net::packet {

namespace {
// Makes operations return their error code as a value instead of throwing, so that each failure
// can be wrapped with its operation and address.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Rejects a null address and one without a valid IP and port, so that such a write fails before it
// reaches the socket.
Result<asio::ip::udp::endpoint> Endpoint(const AddrPtr& to) {
  if (!to) return Fail("missing destination address");
  if (auto ap = to->AddrPort(); ap && ap->Addr().IsValid()) return ap->ToUdp();
  return Fail(Error::Format("address {}: not an IP endpoint", to->String()));
}
}  // namespace

AddrPtr UdpSource(const asio::ip::udp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4()) return MakeUdpAddr(AddrPort(IpAddr::V4(a.to_v4().to_bytes()), ep.port()));
  auto v6 = a.to_v6();
  std::string zone = v6.scope_id() != 0 ? std::to_string(v6.scope_id()) : std::string();
  return MakeUdpAddr(AddrPort(IpAddr::V6(v6.to_bytes(), std::move(zone)), ep.port()));
}

// Both deadline objects take their executor from socket_, which therefore has to be declared
// before them.
UdpConn::UdpConn(Socket s) : socket_(std::move(s)), rd_(socket_.get_executor()), wr_(socket_.get_executor()) {
  boost::system::error_code ec;
  // Taken once, so LocalAddr needs no socket call and still answers after Close. It stays null if
  // the query fails.
  if (auto ep = socket_.local_endpoint(ec); !ec) local_ = UdpSource(ep);
  // TryReceive depends on this: a receive on an empty blocking socket would hold up the executor's
  // thread instead of reporting would_block.
  socket_.non_blocking(true, ec);
}

UdpConn::~UdpConn() {
  boost::system::error_code ec;
  socket_.close(ec);
}

Result<std::shared_ptr<UdpConn>> UdpConn::Listen(asio::any_io_executor ex, const AddrPort& at) {
  Socket s(ex);
  boost::system::error_code ec;
  auto ep = at.ToUdp();
  s.open(ep.protocol(), ec);
  // Skipping bind after a failed open keeps the first error for the report.
  if (!ec) s.bind(ep, ec);
  if (ec) return Fail(MakeOpError("listen", "udp", nullptr, MakeUdpAddr(at), Error::FromCode(ec)));
  // Shared ownership is required, since Close and the deadline setters call shared_from_this.
  return std::make_shared<UdpConn>(std::move(s));
}

awaitable<Result<PacketRead>> UdpConn::ReadFrom(std::span<std::byte> b) {
  for (;;) {
    if (auto r = TryReceive(b)) co_return std::move(*r);
    BK_CO_CHECK(co_await WaitReadable());
  }
}

awaitable<Status> UdpConn::WaitReadable() {
  if (rd_.Expired()) co_return Fail(MakeOpError("read", "udp", nullptr, local_, ErrDeadlineExceeded()));
  auto slot = rd_.Begin();
  auto [ec] = co_await socket_.async_wait(Socket::wait_read, asio::bind_cancellation_slot(slot, kTuple));
  bool timed_out = rd_.End();
  // Success is tested before the timeout, so a wait that completed just as the deadline passed
  // still counts as completed.
  if (!ec) co_return Ok();
  if (timed_out) co_return Fail(MakeOpError("read", "udp", nullptr, local_, ErrDeadlineExceeded()));
  co_return Fail(MakeOpError("read", "udp", nullptr, local_, Error::FromCode(ec)));
}

std::optional<Result<PacketRead>> UdpConn::TryReceive(std::span<std::byte> b) {
  // A passed deadline fails the read even when a datagram is waiting.
  if (rd_.Expired()) return Result<PacketRead>(Fail(MakeOpError("read", "udp", nullptr, local_, ErrDeadlineExceeded())));
  // After Close a read reports the closed error rather than whatever the system returns for an
  // invalid descriptor.
  if (!socket_.is_open()) return Result<PacketRead>(Fail(ErrNetClosed()));
  asio::ip::udp::endpoint from;
  boost::system::error_code ec;
  std::size_t n = socket_.receive_from(asio::buffer(b.data(), b.size()), from, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  if (ec) return Result<PacketRead>(Fail(MakeOpError("read", "udp", nullptr, local_, Error::FromCode(ec))));
  return Result<PacketRead>(PacketRead{n, UdpSource(from)});
}

awaitable<Result<std::size_t>> UdpConn::WriteTo(std::span<const std::byte> b, const AddrPtr& to) {
  // The destination is checked before the deadline, so a bad address is reported as such even when
  // the deadline has passed.
  BK_CO_TRY(auto ep, Endpoint(to));
  if (wr_.Expired()) co_return Fail(MakeOpError("write", "udp", local_, to, ErrDeadlineExceeded()));
  auto slot = wr_.Begin();
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(b.data(), b.size()), ep,
                                                asio::bind_cancellation_slot(slot, kTuple));
  bool timed_out = wr_.End();
  // A datagram that went out is reported as sent even if the deadline passed meanwhile; calling it
  // a timeout could make the caller send it twice.
  if (!ec) co_return n;
  if (timed_out) co_return Fail(MakeOpError("write", "udp", local_, to, ErrDeadlineExceeded()));
  co_return Fail(MakeOpError("write", "udp", local_, to, Error::FromCode(ec)));
}

Status UdpConn::Close() {
  // The socket must not be used from two threads at once, so closing runs on its executor, and
  // self keeps the connection alive until then. Closing ends pending waits and sends with an
  // error. From another thread, this call can return before the socket is closed.
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
  return Ok();
}

Status UdpConn::SetReadDeadline(Time t) {
  // Changing the deadline on the executor keeps it from racing with a read that is using rd_.
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), t] { self->rd_.Set(t); });
  return Ok();
}

Status UdpConn::SetWriteDeadline(Time t) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), t] { self->wr_.Set(t); });
  return Ok();
}

}  // namespace bk::net::packet
