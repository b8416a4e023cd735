// SOCKS5 input from the network: the UDP header, the address form and the
// server handshake over scripted bytes.
#include "engine/transport/socks5/socks5.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using namespace bk;

// Hands out the fuzz input, then the end of the stream; swallows writes.
class InputConn final : public net::Conn {
 public:
  // Keeps a pointer to the input without copying it, so the connection must not be read after the
  // fuzz entry returns.
  InputConn(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  net::awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override {
    if (off_ == n_) co_return Fail(ErrEOF());
    // Gives at most what is left, so a read near the end comes back short and the next one reports
    // the end of the stream.
    std::size_t k = std::min(b.size(), n_ - off_);
    std::memcpy(b.data(), d_ + off_, k);
    off_ += k;
    co_return k;
  }
  net::awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Status Close() override { return Ok(); }
  net::AddrPtr LocalAddr() const override {
    return net::MakeTcpAddr(net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 1080));
  }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Time) override { return Ok(); }
  Status SetWriteDeadline(net::Time) override { return Ok(); }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t off_ = 0;
};

// Holding the connection by value keeps it alive in the coroutine after the loop that made it has
// moved on. The authenticator is a plain pointer and must outlive the run.
net::awaitable<void> Handshake(std::shared_ptr<InputConn> conn, const component::auth::Authenticator* auth) {
  auto r = co_await transport::socks5::ServerHandshake(*conn, auth);
  if (r) (void)transport::socks5::String(r->target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace socks5 = transport::socks5;
  auto span = std::span<const std::uint8_t>(data, size);
  if (auto p = socks5::DecodeUDPPacket(span)) {
    (void)socks5::String(p->addr);
    (void)socks5::ToSocketAddr(p->addr);
  }
  (void)socks5::ParseAddr(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)socks5::String(span);

  static auto users = component::auth::NewAuthenticator({{"u", "p"}});
  boost::asio::io_context io;
  // Runs the handshake without and with a user list. Each run needs its own connection, because
  // reading uses up the input.
  for (auto* auth : {static_cast<const component::auth::Authenticator*>(nullptr), users.get()}) {
    auto conn = std::make_shared<InputConn>(data, size);
    boost::asio::co_spawn(io, Handshake(conn, auth), boost::asio::detached);
  }
  // The handshakes queued above run here. Reads and writes never wait, so both come to an end.
  io.run();
  return 0;
}
