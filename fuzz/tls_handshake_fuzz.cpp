// Arbitrary bytes as a peer's side of a TLS handshake: the first byte picks
// client (the bytes are the server's flight) or server (the bytes are the
// client's); the hello parser also sees the bytes directly. Nothing may
// crash, and every outcome is an error value or a finished handshake.
#include "engine/common/net/test_util.h"
#include "engine/transport/tls/client.h"
#include "engine/transport/tls/server.h"

#include <cstdint>
#include <cstring>

namespace {

using namespace bk;

class BytesConn : public net::Conn {
 public:
  explicit BytesConn(std::span<const std::uint8_t> in) : in_(in) {}
  net::awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override {
    if (in_.empty()) co_return Fail(ErrEOF());
    std::size_t n = std::min(b.size(), in_.size());
    std::memcpy(b.data(), in_.data(), n);
    in_ = in_.subspan(n);
    co_return n;
  }
  net::awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Status Close() override { return Ok(); }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Time) override { return Ok(); }
  Status SetWriteDeadline(net::Time) override { return Ok(); }

 private:
  std::span<const std::uint8_t> in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  (void)tls::ParseClientHello(rest);
  boost::asio::io_context io;
  auto conn = std::make_shared<BytesConn>(rest);
  if (data[0] & 1) {
    tls::Config cfg;
    cfg.ServerName = "fuzz.test";
    cfg.InsecureSkipVerify = true;
    (void)net::testing::RunCo(io, tls::Client(conn, cfg));
  } else {
    static auto server = [] {
      auto cfg = std::make_shared<tls::ServerConfig>();
      cfg->Key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      X509* x = X509_new();
      X509_set_pubkey(x, cfg->Key);
      X509_sign(x, cfg->Key, EVP_sha256());
      cfg->Chain = sk_X509_new_null();
      sk_X509_push(cfg->Chain, x);
      return cfg;
    }();
    (void)net::testing::RunCo(io, tls::Server(conn, server));
  }
  return 0;
}
