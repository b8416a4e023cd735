// Stream connections over Asio TCP sockets, and a TCP listener.
#pragma once

#include "engine/common/net/addr.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/op_error.h"
#include "engine/common/net/socket_deadline.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace bk::net {

// Must be owned by a shared_ptr, since Close and the deadline setters call shared_from_this. One
// read and one write may wait together because each has its own deadline; two reads would share
// rd_.
class TcpConn final : public Conn, public std::enable_shared_from_this<TcpConn> {
 public:
  using Socket = asio::ip::tcp::socket;
  explicit TcpConn(Socket s);
  ~TcpConn() override;

  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override;
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override;
  Status Close() override;
  AddrPtr LocalAddr() const override { return local_; }
  AddrPtr RemoteAddr() const override { return remote_; }
  Status SetReadDeadline(Time t) override;
  Status SetWriteDeadline(Time t) override;
  std::optional<Status> CloseWrite() override;
  // Lets Copy wait for data before it takes a buffer.
  bool CanWaitReadable() const override { return true; }
  awaitable<Status> WaitReadable() override;
  // Not part of Conn's overrides; SpliceCopy reaches it through TcpConn itself.
  awaitable<Status> WaitWritable();
  // Gives -1 once closed. Fetch it again after each wait, as a stored descriptor may be stale.
  int NativeHandle() const override;

  Socket& socket() { return socket_; }
  bool IsOpen() const { return socket_.is_open(); }

 private:
  // Declared before the deadlines, whose initialisers take their executor from it.
  Socket socket_;
  SocketDeadline rd_;
  SocketDeadline wr_;
  AddrPtr local_;
  AddrPtr remote_;
};

class TcpListener final : public Listener {
 public:
  // Expects an acceptor that is already bound and listening, as Listen prepares it.
  explicit TcpListener(asio::ip::tcp::acceptor a);
  static Result<std::shared_ptr<TcpListener>> Listen(asio::any_io_executor ex, const AddrPort& at);
  awaitable<Result<ConnPtr>> Accept() override;
  Status Close() override;
  AddrPtr Addr() const override { return addr_; }
  asio::ip::tcp::acceptor& acceptor() { return acceptor_; }

 private:
  asio::ip::tcp::acceptor acceptor_;
  AddrPtr addr_;
};

awaitable<Result<std::shared_ptr<TcpConn>>> DialTcp(const AddrPort& to);

}  // namespace bk::net
