/*
 * Adapts Asio TCP sockets to the connection and listener interfaces, turning error codes into
 * results. Read and Write share one sequence: refuse if the deadline has passed, Begin, await the
 * socket with the slot Begin gave, End, then choose between bytes, timeout and socket error. Close
 * and the deadline setters dispatch their work to the socket's executor, where they can interrupt
 * an operation that is waiting. Accept and DialTcp hand out connections that are ready for use.
 */
#include "engine/common/net/tcp_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

namespace bk::net {

namespace {
// Delivers the error code as a value next to the result, so a failed socket operation doesn't
// throw.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

AddrPtr EndpointAddr(const asio::ip::tcp::endpoint& ep) { return MakeTcpAddr(AddrPort::FromEndpoint(ep)); }
}  // namespace

TcpConn::TcpConn(Socket s) : socket_(std::move(s)), rd_(socket_.get_executor()), wr_(socket_.get_executor()) {
  boost::system::error_code ec;
  // Addresses are stored now because a closed socket can no longer report them, and errors built
  // after a close still name them. A failed lookup leaves the pointer null.
  if (auto ep = socket_.local_endpoint(ec); !ec) local_ = EndpointAddr(ep);
  if (auto ep = socket_.remote_endpoint(ec); !ec) remote_ = EndpointAddr(ep);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // SpliceCopy calls splice on this descriptor and relies on EAGAIN; a blocking socket could stall
  // the executor's thread.
  socket_.non_blocking(true, ec);
}

TcpConn::~TcpConn() {
  boost::system::error_code ec;
  socket_.close(ec);
}

awaitable<Result<std::size_t>> TcpConn::Read(std::span<std::byte> b) {
  // Without this, a zero-byte success would fall through to the error return at the end.
  if (b.empty()) co_return 0;
  if (rd_.Expired()) co_return Fail(MakeOpError("read", "tcp", local_, remote_, ErrDeadlineExceeded()));
  auto slot = rd_.Begin();
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(b.data(), b.size()),
                                                  asio::bind_cancellation_slot(slot, kTuple));
  bool timed_out = rd_.End();
  // Bytes win over a timeout: if 4 arrive just as the deadline fires, they are returned, and the
  // next Read reports the timeout.
  if (n > 0) co_return n;
  if (timed_out) co_return Fail(MakeOpError("read", "tcp", local_, remote_, ErrDeadlineExceeded()));
  if (ec == asio::error::eof) co_return Fail(ErrEOF());
  co_return Fail(MakeOpError("read", "tcp", local_, remote_, Error::FromCode(ec)));
}

awaitable<Result<std::size_t>> TcpConn::Write(std::span<const std::byte> b) {
  if (wr_.Expired()) co_return Fail(MakeOpError("write", "tcp", local_, remote_, ErrDeadlineExceeded()));
  auto slot = wr_.Begin();
  // async_write goes on until the whole span is sent, so on success n equals b.size().
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(b.data(), b.size()),
                                            asio::bind_cancellation_slot(slot, kTuple));
  bool timed_out = wr_.End();
  if (!ec) co_return n;
  if (timed_out) co_return Fail(MakeOpError("write", "tcp", local_, remote_, ErrDeadlineExceeded()));
  co_return Fail(MakeOpError("write", "tcp", local_, remote_, Error::FromCode(ec)));
}

Status TcpConn::Close() {
  // The captured pointer keeps the object alive until the close has run, which may be after this
  // method returned.
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
  return Ok();
}

Status TcpConn::SetReadDeadline(Time t) {
  // rd_ is shared with a pending Read, so it is changed only on the executor.
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), t] { self->rd_.Set(t); });
  return Ok();
}

Status TcpConn::SetWriteDeadline(Time t) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), t] { self->wr_.Set(t); });
  return Ok();
}

// The filled optional says that half-closing is supported; the status inside says whether it
// worked.
std::optional<Status> TcpConn::CloseWrite() {
  boost::system::error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  if (ec) return Status(Fail(Error::FromCode(ec)));
  return Status(Ok());
}

// Takes no bytes from the socket. End of stream also counts as readable, so the read that follows
// reports it.
awaitable<Status> TcpConn::WaitReadable() {
  auto [ec] = co_await socket_.async_wait(Socket::wait_read, kTuple);
  if (ec) co_return Fail(Error::FromCode(ec));
  co_return Ok();
}

awaitable<Status> TcpConn::WaitWritable() {
  auto [ec] = co_await socket_.async_wait(Socket::wait_write, kTuple);
  if (ec) co_return Fail(Error::FromCode(ec));
  co_return Ok();
}

int TcpConn::NativeHandle() const {
  return socket_.is_open() ? const_cast<Socket&>(socket_).native_handle() : -1;
}

TcpListener::TcpListener(asio::ip::tcp::acceptor a) : acceptor_(std::move(a)) {
  boost::system::error_code ec;
  // Asks the socket and not the caller, so listening on port 0 yields the port the system chose.
  if (auto ep = acceptor_.local_endpoint(ec); !ec) addr_ = EndpointAddr(ep);
}

Result<std::shared_ptr<TcpListener>> TcpListener::Listen(asio::any_io_executor ex, const AddrPort& at) {
  asio::ip::tcp::acceptor a(ex);
  boost::system::error_code ec;
  auto ep = at.ToTcp();
  a.open(ep.protocol(), ec);
  // Each step runs only if the earlier ones succeeded, so ec keeps the first failure. The option
  // must precede bind to have effect.
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(MakeOpError("listen", "tcp", nullptr, MakeTcpAddr(at), Error::FromCode(ec)));
  return std::make_shared<TcpListener>(std::move(a));
}

awaitable<Result<ConnPtr>> TcpListener::Accept() {
  auto [ec, s] = co_await acceptor_.async_accept(kTuple);
  if (ec) co_return Fail(MakeOpError("accept", "tcp", nullptr, addr_, FromSysCode(ec)));
  co_return std::make_shared<TcpConn>(std::move(s));
}

Status TcpListener::Close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  return Ok();
}

awaitable<Result<std::shared_ptr<TcpConn>>> DialTcp(const AddrPort& to) {
  auto ex = co_await asio::this_coro::executor;
  TcpConn::Socket s(ex);
  auto [ec] = co_await s.async_connect(to.ToTcp(), kTuple);
  if (ec) co_return Fail(MakeOpError("dial", "tcp", nullptr, MakeTcpAddr(to), Error::FromCode(ec)));
  co_return std::make_shared<TcpConn>(std::move(s));
}

}  // namespace bk::net
