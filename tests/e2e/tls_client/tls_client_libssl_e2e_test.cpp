// The engine's TLS 1.3 client against an OpenSSL server in this process, for
// what the command-line server cannot show: the exporter, key updates in
// both directions and bulk data across many records.
#include "engine/transport/tls/client.h"

#include "engine/common/net/tcp_conn.h"
#include "engine/common/net/test_util.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::tls {
namespace {

using net::testing::RunCo;

// One connection: handshake, export, then echo; after the first echo it
// asks for a key update in both directions.
class EchoServer {
 public:
  // The address is zeroed, so sin_port is 0 and the kernel picks a free port. The socket is
  // listening before the thread starts, so a client may connect as soon as the constructor
  // returns.
  EchoServer(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // Writes the port picked by bind back into a.
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(lfd_, 1);
    thread_ = std::thread([this] { Run(); });
  }
  // The join comes first because Run still uses lfd_ and ctx_. It waits up to ten seconds if no
  // client ever connects.
  ~EchoServer() {
    thread_.join();
    close(lfd_);
    SSL_CTX_free(ctx_);
  }
  uint16_t Port() const { return port_; }
  // Assigned before the first SSL_read, so an echo reaching the client means the value is already
  // set. It stays empty if the handshake or the export fails.
  std::string exported;
  std::atomic<int> echoed{0};

 private:
  void Run() {
    pollfd p{lfd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    int fd = accept(lfd_, nullptr, nullptr);
    // A client that goes silent makes SSL_read fail after ten seconds; without the limit the
    // thread would hang and so would the destructor's join.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      unsigned char out[32];
      const char label[] = "EXPORTER-test";
      const unsigned char context[] = {'c', 't', 'x'};
      // sizeof label counts the closing NUL, so 14 - 1 passes the 13 characters. The last argument
      // says that a context is given; label, context and length must match the client's call for
      // the results to be equal.
      if (SSL_export_keying_material(ssl, out, sizeof out, label, sizeof label - 1, context, sizeof context, 1) == 1)
        exported.assign(reinterpret_cast<char*>(out), sizeof out);
      std::vector<char> buf(64 * 1024);
      for (;;) {
        int n = SSL_read(ssl, buf.data(), int(buf.size()));
        if (n <= 0) break;
        // fetch_add returns the old count, so just the first pass gets 0 here. The call merely
        // schedules the update: it goes out with the SSL_write below, ahead of the echo, and
        // REQUESTED obliges the client to change its sending keys too.
        if (echoed.fetch_add(1) == 0) SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
        if (SSL_write(ssl, buf.data(), n) != n) break;
      }
      // Reached when the client's close_notify makes SSL_read return 0; it sends the close_notify
      // that the test's last Read waits for.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

class TlsClientLibsslTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = support::TempDir::Create("tls").value();
    std::string d = dir_->str();
    // The certificate is self-signed, so one file serves as both the server's chain and the
    // client's root. With -nodes the key is unencrypted and loads without a passphrase.
    auto r = support::RunChecked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                  "-nodes", "-keyout", d + "/k.pem", "-out", d + "/c.pem", "-days", "2", "-subj",
                                  "/CN=server.test", "-addext", "subjectAltName=DNS:server.test"},
                                 support::Millis(30000));
    ASSERT_TRUE(r) << r.error().Message();
  }
  std::unique_ptr<support::TempDir> dir_;
  boost::asio::io_context io_;
};

// Reads exactly n bytes.
net::awaitable<Result<std::string>> ReadN(Conn& c, size_t n) {
  std::string got;
  std::array<std::byte, 8192> b{};
  // One Read may bring only part of the data. Each is appended whole, so no more than n bytes may
  // be on their way when this is called.
  while (got.size() < n) {
    auto r = co_await c.Read(b);
    if (!r) co_return Fail(r.error());
    got.append(reinterpret_cast<const char*>(b.data()), *r);
  }
  co_return got;
}

TEST_F(TlsClientLibsslTest, ExporterKeyUpdateAndBulkData) {
  EchoServer server(dir_->Sub("c.pem"), dir_->Sub("k.pem"));
  Config cfg;
  cfg.ServerName = "server.test";
  cfg.RootCAs = ca::CertPool(X509_STORE_new(), ca::StoreDeleter{});
  {
    FILE* f = fopen(dir_->Sub("c.pem").c_str(), "r");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    // The store takes its own reference, so x must still be freed here.
    X509_STORE_add_cert(cfg.RootCAs.get(), x);
    X509_free(x);
  }
  std::string ours;
  // The closure is a temporary that lives until this statement ends, and the coroutine reaches its
  // captures through it, so it has to finish inside RunCo.
  auto st = RunCo(io_, [&]() -> net::awaitable<Status> {
    auto tcp = co_await net::DialTcp(net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), server.Port()));
    if (!tcp) co_return Fail(tcp.error());
    BK_CO_TRY(auto t, co_await Client(*tcp, cfg));
    const uint8_t context[] = {'c', 't', 'x'};
    BK_CO_TRY(auto ek, t->ExportKeyingMaterial("EXPORTER-test", ByteView(context, 3), 32));
    ours.assign(ek.begin(), ek.end());

    // The first echo comes back after the server's key update; the second
    // write carries our answering update first.
    BK_CO_CHECK(co_await net::WriteAll(*t, net::testing::Bytes("ping1")));
    BK_CO_TRY(auto a, co_await ReadN(*t, 5));
    if (a != "ping1") co_return Fail("first echo: " + a);
    // 204800 bytes at no more than 16384 per record need at least 13 records. The 26-letter
    // pattern does not divide 16384 (the remainder is 4), so losing a full record in the middle or
    // swapping two neighbours changes the text.
    std::string bulk(200 * 1024, 'x');
    for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = char('a' + i % 26);
    BK_CO_CHECK(co_await net::WriteAll(*t, net::testing::Bytes(bulk)));
    BK_CO_TRY(auto b, co_await ReadN(*t, bulk.size()));
    if (b != bulk) co_return Fail("bulk echo differs");
    BK_CO_CHECK(co_await t->CloseNotify());
    std::array<std::byte, 16> rest{};
    auto end = co_await t->Read(rest);
    // Data here is as wrong as an error other than EOF. The error is looked at only when the read
    // failed.
    if (end || !end.error().Is(ErrEOF())) co_return Fail("expected close_notify from the server");
    (void)t->Close();
    co_return Ok();
  }());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ours, server.exported);
  // The ping and the bulk data give at least one read each; how many more depends on how the bulk
  // is split into records, so only the lower bound is fixed.
  EXPECT_GE(server.echoed.load(), 2);
}

}  // namespace
}  // namespace bk::tls
