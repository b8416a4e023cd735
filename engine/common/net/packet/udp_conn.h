// Datagram connections over Asio UDP sockets.
#pragma once

#include "engine/common/net/addr.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/socket_deadline.h"

#include <boost/asio/ip/udp.hpp>

namespace bk::net::packet {

class UdpConn final : public net::PacketConn, public std::enable_shared_from_this<UdpConn> {
 public:
  using Socket = asio::ip::udp::socket;
  explicit UdpConn(Socket s);
  ~UdpConn() override;
  static Result<std::shared_ptr<UdpConn>> Listen(asio::any_io_executor ex, const AddrPort& at);

  awaitable<Result<PacketRead>> ReadFrom(std::span<std::byte> b) override;
  awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const AddrPtr& to) override;
  Status Close() override;
  AddrPtr LocalAddr() const override { return local_; }
  Status SetReadDeadline(Time t) override;
  Status SetWriteDeadline(Time t) override;

  // Waits for readability honouring the read deadline and the socket's
  // closing; then one non-blocking receive into b. would_block is
  // reported as nullopt.
  awaitable<Status> WaitReadable();
  std::optional<Result<PacketRead>> TryReceive(std::span<std::byte> b);

  Socket& socket() { return socket_; }

 private:
  Socket socket_;
  SocketDeadline rd_;
  SocketDeadline wr_;
  AddrPtr local_;
};

// The sender of a datagram: IPv6 zones are the decimal scope identifier.
AddrPtr UdpSource(const asio::ip::udp::endpoint& ep);

}  // namespace bk::net::packet
