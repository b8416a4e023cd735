// A multiplexed connection from the network, server side: the protocol
// request, padding, smux/yamux/h2mux frames and stream requests, over
// scripted bytes. Streams are read to their end and dropped.
#include "engine/transport/mux/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstring>

namespace {

using namespace bk;

// Hands out the fuzz input, then the end of the stream; swallows writes.
class InputConn final : public net::Conn {
 public:
  InputConn(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  net::awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override {
    if (closed_) co_return Fail(ErrClosedPipe());
    if (off_ == n_) co_return Fail(ErrEOF());
    std::size_t k = std::min(b.size(), n_ - off_);
    std::memcpy(b.data(), d_ + off_, k);
    off_ += k;
    co_return k;
  }
  net::awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    if (closed_) co_return Fail(ErrClosedPipe());
    co_return b.size();
  }
  Status Close() override {
    closed_ = true;
    return Ok();
  }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Time) override { return Ok(); }
  Status SetWriteDeadline(net::Time) override { return Ok(); }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t off_ = 0;
  bool closed_ = false;
};

net::awaitable<void> Drain(net::ConnPtr s) {
  std::array<std::byte, 512> buf;
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
  }
  (void)s->Close();
}

net::awaitable<void> Serve(std::shared_ptr<InputConn> conn, transport::mux::ServerOptions o) {
  (void)co_await transport::mux::ServeConn(std::move(conn), std::move(o));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  transport::mux::ServerOptions o;
  o.tcp = [](net::ConnPtr s, net::SocketAddr) { return Drain(std::move(s)); };
  o.udp = [](net::ConnPtr s, transport::mux::StreamRequest) { return Drain(std::move(s)); };
  auto conn = std::make_shared<InputConn>(data, size);
  boost::asio::co_spawn(io, Serve(conn, o), boost::asio::detached);
  io.run();
  return 0;
}
