// Helpers for tests of connection code: run a coroutine to completion on a
// private io_context, and make connected loopback TCP pairs.
#pragma once

#include "engine/common/net/tcp_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace bk::net::testing {

// Returns once the context has no work left, so anything else the task started on it has finished
// too. An exception is rethrown before out is read, since out stays empty then.
template <class T>
T RunCo(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
  });
  // A context that has run dry counts as stopped, and run would return at once on a second call
  // without this.
  io.restart();
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

// A separate overload is needed because std::optional can't hold void.
inline void RunCo(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr err;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { err = e; });
  io.restart();
  io.run();
  if (err) std::rethrow_exception(err);
}

// A connected pair of loopback TCP connections.
inline asio::awaitable<std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>>> TcpPair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, so tests don't collide; the dial below uses the port
  // read back.
  auto l = TcpListener::Listen(ex, AddrPort(IpAddr::V4(127, 0, 0, 1), 0)).value();
  auto port = l->Addr()->AddrPort()->Port();
  using namespace asio::experimental::awaitable_operators;
  // Results follow the order of the operands, so the first of the pair is the accepted side and
  // the second the dialing one.
  auto [accepted, d] = co_await (l->Accept() && DialTcp(AddrPort(IpAddr::V4(127, 0, 0, 1), port)));
  (void)l->Close();
  // The cast holds because TcpListener::Accept creates a TcpConn.
  co_return std::pair{std::static_pointer_cast<TcpConn>(accepted.value()), d.value()};
}

// Forwards everything but admits no bypass, so copies must go through it.
class OpaqueConn : public Conn {
 public:
  explicit OpaqueConn(ConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Status Close() override { return c_->Close(); }
  AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  // Still shows the inner connection, so chain walks such as CloseWrite can reach the socket
  // beneath.
  Unwrappable* Upstream() const override { return c_.get(); }

 private:
  ConnPtr c_;
};

// A view without a copy: the text must outlive the span, as string literals do.
inline std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

}  // namespace bk::net::testing
