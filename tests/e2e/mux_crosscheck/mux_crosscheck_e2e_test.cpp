// smux, yamux and h2mux framing against independent implementations run
// with Node.js (h2mux against Node's own HTTP/2 module): our sessions talk to them over loopback TCP. The packages live in
// tests/npm/mux (installed by scripts/install-deps.sh); without Node or the
// packages the tests skip.
#include "engine/transport/mux/h2mux.h"
#include "engine/transport/mux/smux.h"
#include "engine/transport/mux/yamux.h"

#include "engine/common/net/test_util.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <filesystem>
#include <regex>
#include <thread>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::transport::mux {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using support::Millis;
using support::Subprocess;

const net::IpAddr kLo = net::IpAddr::V4(127, 0, 0, 1);
const fs::path kDir = "tests/npm/mux";

std::vector<std::byte> Pattern(std::size_t n, int seed) {
  std::vector<std::byte> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::byte((i * 31 + seed) & 0xff);
  return b;
}

class MuxCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = support::RunCommand({"node", "--version"}, Millis(5000));
    if (!node || node->exit_code != 0) GTEST_SKIP() << "node is not installed";
    for (const char* pkg : {"@chainsafe/libp2p-yamux", "@libp2p/logger", "@hazae41/smux"}) {
      if (!fs::exists(kDir / "node_modules" / pkg))
        GTEST_SKIP() << pkg << " is missing: run scripts/install-deps.sh (npm install in " << kDir << ")";
    }
  }
};

// Runs an io_context on a thread of its own for servers the Node side dials.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread t{[this] { io.run(); }};
  ~Loop() {
    guard.reset();
    io.stop();
    t.join();
  }
};

// A loopback listener whose connections carry a server session that echoes
// every stream and half-closes at its end. smux_version 0 is yamux, -1 h2mux.
std::uint16_t ServeEcho(Loop& loop, int smux_version) {
  auto l = net::TcpListener::Listen(loop.io.get_executor(), net::AddrPort(kLo, 0)).value();
  auto port = l->Addr()->AddrPort()->Port();
  asio::co_spawn(
      loop.io,
      [l, smux_version]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
          auto c = co_await l->Accept();
          if (!c) co_return;
          SessionPtr s;
          if (smux_version > 0) {
            s = smux::NewSession(ex, *c, false, 0);
          } else if (smux_version == 0) {
            s = yamux::NewSession(ex, *c, false);
          } else {
            s = h2mux::NewSession(ex, *c, false);
          }
          asio::co_spawn(
              ex,
              [s]() -> asio::awaitable<void> {
                for (;;) {
                  auto st = co_await s->Accept();
                  if (!st) co_return;
                  auto conn = *st;
                  auto ex = co_await asio::this_coro::executor;
                  asio::co_spawn(
                      ex,
                      [conn]() -> asio::awaitable<void> {
                        std::vector<std::byte> buf(16384);
                        for (;;) {
                          auto n = co_await conn->Read(buf);
                          if (!n || !co_await net::WriteAll(*conn, std::span(buf).first(*n))) break;
                        }
                        (void)conn->CloseWrite();
                        (void)conn->Close();
                      },
                      asio::detached);
                }
              },
              asio::detached);
        }
      },
      asio::detached);
  return port;
}

void ExpectNodeOk(const std::vector<std::string>& argv) {
  auto r = support::RunCommand(argv, Millis(20000));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 0) << r->output;
  EXPECT_NE(r->output.find("OK"), std::string::npos) << r->output;
}

// The Node yamux client opens three streams of 600 kB each (past the 256 KiB
// window) against our server.
TEST_F(MuxCrossCheck, YamuxClientInNodeAgainstOurServer) {
  Loop loop;
  auto port = ServeEcho(loop, 0);
  ExpectNodeOk({"node", (kDir / "yamux_client.mjs").string(), std::to_string(port), "3", "600000"});
}

// Starts a Node server script that prints "LISTEN <port>".
std::pair<std::unique_ptr<Subprocess>, std::uint16_t> StartNodeServer(const std::string& script) {
  auto srv = Subprocess::Start({"node", (kDir / script).string()});
  if (!srv) return {nullptr, 0};
  if (!(*srv)->WaitForOutput("LISTEN ", Millis(10000))) return {std::move(*srv), 0};
  std::smatch m;
  std::string out = (*srv)->Output();
  if (!std::regex_search(out, m, std::regex("LISTEN (\\d+)"))) return {std::move(*srv), 0};
  return {std::move(*srv), static_cast<std::uint16_t>(std::stoi(m[1]))};
}

// Three streams of 600 kB each through a client session of ours to an
// echoing server, concurrently in both directions.
bool EchoThrough(std::uint16_t port, bool h2) {
  asio::io_context io;
  bool ok = false;
  asio::co_spawn(
      io,
      [port, h2, &ok]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto c = co_await net::DialTcp(net::AddrPort(kLo, port));
        EXPECT_TRUE(c.has_value());
        if (!c) co_return;
        SessionPtr s = h2 ? h2mux::NewSession(ex, *c, true) : yamux::NewSession(ex, *c, true);
        constexpr int kStreams = 3;
        constexpr std::size_t kSize = 600000;
        int done = 0;
        for (int i = 0; i < kStreams; ++i) {
          auto st = co_await s->Open();
          EXPECT_TRUE(st.has_value());
          if (!st) co_return;
          auto conn = *st;
          asio::co_spawn(
              ex,
              [conn, i]() -> asio::awaitable<void> {
                EXPECT_TRUE(co_await net::WriteAll(*conn, Pattern(kSize, i)));
                (void)conn->CloseWrite();
              },
              asio::detached);
          asio::co_spawn(
              ex,
              [conn, i, &done]() -> asio::awaitable<void> {
                std::vector<std::byte> got(kSize);
                auto r = co_await net::ReadFull(*conn, got);
                EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
                EXPECT_TRUE(got == Pattern(kSize, i)) << "stream " << i;
                std::array<std::byte, 1> more;
                auto end = co_await conn->Read(more);
                EXPECT_FALSE(end.has_value());
                ++done;
              },
              asio::detached);
        }
        asio::steady_timer t(ex);
        for (int i = 0; i < 15000 && done < kStreams; ++i) {
          t.expires_after(std::chrono::milliseconds(1));
          co_await t.async_wait(asio::use_awaitable);
        }
        ok = done == kStreams;
        (void)s->Close();
      },
      asio::detached);
  io.run();
  return ok;
}

// Our yamux client against the Node yamux server.
TEST_F(MuxCrossCheck, OurYamuxClientAgainstNodeServer) {
  auto [srv, port] = StartNodeServer("yamux_echo_server.mjs");
  ASSERT_NE(port, 0) << (srv ? srv->Output() : "node did not start");
  EXPECT_TRUE(EchoThrough(port, false)) << srv->Output();
  srv->Stop();
}

// Node's own HTTP/2 client sends CONNECT streams to our h2mux server.
TEST_F(MuxCrossCheck, Http2ClientInNodeAgainstOurH2MuxServer) {
  Loop loop;
  auto port = ServeEcho(loop, -1);
  ExpectNodeOk({"node", (kDir / "h2_connect_client.mjs").string(), std::to_string(port), "3", "600000"});
}

// Our h2mux client against Node's own HTTP/2 server answering CONNECT.
TEST_F(MuxCrossCheck, OurH2MuxClientAgainstNodeHttp2) {
  auto [srv, port] = StartNodeServer("h2_connect_echo_server.mjs");
  ASSERT_NE(port, 0) << (srv ? srv->Output() : "node did not start");
  EXPECT_TRUE(EchoThrough(port, true)) << srv->Output();
  srv->Stop();
}

// The Node smux client (version 2, one stream) against our server: 200 kB
// in pieces, so our window updates are what lets it go on.
TEST_F(MuxCrossCheck, SmuxV2ClientInNodeAgainstOurServer) {
  Loop loop;
  auto port = ServeEcho(loop, 2);
  ExpectNodeOk({"node", (kDir / "smux_client.mjs").string(), std::to_string(port), "200000"});
}

}  // namespace
}  // namespace bk::transport::mux
