/*
 * Relays what the stack terminates to ordinary kernel sockets. Each connection or flow gets a
 * coroutine that dials the target address on the port the client asked for, then runs one loop per
 * direction until both have ended. The loops share the socket, so closing it in one wakes the
 * other, and TCP half-closes are passed on in both directions.
 */
#include "tests/e2e/tun_stack_e2e/kernel_forwarder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace bk::tun::stack::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// sock is a reference into the frame of RelayTcp, which stays alive because it awaits both loops.
async::awaitable<void> Up(std::shared_ptr<TcpStream> s, tcp::socket& sock) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) {
      boost::system::error_code ec;
      // At end of stream only the sending side is shut down, so the server can still finish its
      // reply. Any other error closes the socket, which also ends the read in Down.
      if (n.error().Is(ErrEOF())) {
        sock.shutdown(tcp::socket::shutdown_send, ec);
      } else {
        sock.close(ec);
      }
      co_return;
    }
    auto [ec, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), *n), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      s->Abort();
      co_return;
    }
  }
}

async::awaitable<void> Down(std::shared_ptr<TcpStream> s, tcp::socket& sock) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // eof is the server's half-close and is passed on as one. Other errors, including the one
    // caused by Up closing the socket, abort the stream.
    if (ec) {
      if (ec == asio::error::eof) {
        (void)s->CloseWrite();
      } else {
        s->Abort();
      }
      co_return;
    }
    auto w = co_await s->Write(std::span<const uint8_t>(buf.data(), n));
    if (!w) {
      boost::system::error_code ig;
      sock.close(ig);
      co_return;
    }
  }
}

async::awaitable<void> RelayTcp(std::shared_ptr<TcpStream> s, std::string target) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket sock(co_await asio::this_coro::executor);
  tcp::endpoint ep(asio::ip::make_address(target), s->Destination().port);
  auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    s->Abort();
    co_return;
  }
  sock.set_option(tcp::no_delay(true));
  // Waits for both loops. Socket errors are returned and not thrown, so one direction ending does
  // not cancel the other.
  co_await (Up(s, sock) && Down(s, sock));
  s->Close();
}

async::awaitable<void> RelayUdp(std::shared_ptr<UdpFlow> f, std::string target) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.connect(udp::endpoint(asio::ip::make_address(target), f->Destination().port), ec);
  if (ec) co_return;
  // Makes the inline send below fail at once on a full socket instead of blocking the thread that
  // runs the stack.
  sock.non_blocking(true, ec);
  auto up = [&]() -> async::awaitable<void> {
    for (;;) {
      auto d = co_await f->Receive();
      if (!d) {
        boost::system::error_code ig;
        // Completes the pending receive in down with an error, so that loop ends too.
        sock.close(ig);
        co_return;
      }
      // A datagram socket rarely blocks; sending inline keeps up with the
      // stack's input batches (a full socket drops, as UDP may).
      boost::system::error_code e;
      sock.send(asio::buffer(d->payload), 0, e);
    }
  };
  auto down = [&]() -> async::awaitable<void> {
    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto [e, n] = co_await sock.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (e) {
        f->Close();
        co_return;
      }
      (void)f->Send(std::span<const uint8_t>(buf.data(), n));
    }
  };
  co_await (up() && down());
}

}  // namespace

void KernelForwarder::NewConnection(std::shared_ptr<TcpStream> stream) {
  // Counted on arrival, so connections whose dial fails later are included.
  connections++;
  async::Spawn(ex_, RelayTcp(std::move(stream), target_));
}

void KernelForwarder::NewPacketFlow(std::shared_ptr<UdpFlow> flow) {
  flows++;
  async::Spawn(ex_, RelayUdp(std::move(flow), target_));
}

Result<std::unique_ptr<PacketDevice>> OpenTunDevice(async::Executor ex, const std::string& name,
                                                    bool checksum_offload) {
  // The descriptor and the device that wraps it must get the same offload setting.
  BK_TRY(int fd, OpenTun(name, nullptr, checksum_offload));
  return std::unique_ptr<PacketDevice>(std::make_unique<FdPacketDevice>(ex, fd, checksum_offload));
}

}  // namespace bk::tun::stack::testing
