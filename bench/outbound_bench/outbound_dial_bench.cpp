// Dial latency on loopback: a raw connect() against the engine's dialer
// (resolution, strategy choice, socket options) and the direct outbound
// (plus chain wrapper and loop-back tracking).
#include "engine/adapter/outbound/direct.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/component/dialer/dialer.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <thread>

namespace {

namespace asio = boost::asio;
using namespace bk;

// Accepts and closes connections on a thread of its own.
class Sink {
 public:
  Sink() {
    // Port 0 picks a free port, and listening starts before the thread does, so Addr() is valid
    // right after construction.
    l_ = net::TcpListener::Listen(io_.get_executor(), net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
    asio::co_spawn(io_, Loop(l_), asio::detached);
    t_ = std::thread([this] { io_.run(); });
  }
  ~Sink() {
    asio::post(io_, [this] { (void)l_->Close(); });
    io_.stop();
    // The thread runs io_, so it must be finished before the members go away.
    t_.join();
  }
  net::AddrPort Addr() const { return *l_->Addr()->AddrPort(); }

 private:
  // Static, with the listener passed by value: the coroutine holds its own reference and doesn't
  // depend on the Sink object.
  static net::awaitable<void> Loop(std::shared_ptr<net::TcpListener> l) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      (void)(*c)->Close();
    }
  }
  asio::io_context io_;
  std::shared_ptr<net::TcpListener> l_;
  std::thread t_;
};

// Runs one dial to completion on the calling thread. make stays alive as a parameter until run()
// returns, so its coroutine may use the captures. A dial that throws delivers false as r and ends
// in the same exception as one that fails.
template <class F>
void Run(asio::io_context& io, F make) {
  bool ok = true;
  asio::co_spawn(io, make(), [&](std::exception_ptr, bool r) { ok = r; });
  // The previous run() left the context stopped when its work ran out; without a restart the next
  // run() would return at once and dial nothing.
  io.restart();
  io.run();
  if (!ok) throw std::runtime_error("dial failed");
}

void BM_RawConnect(benchmark::State& state) {
  Sink sink;
  asio::io_context io;
  auto to = sink.Addr();
  for (auto _ : state) {
    Run(io, [&]() -> net::awaitable<bool> {
      auto c = co_await net::DialTcp(to);
      if (c) (void)(*c)->Close();
      co_return c.has_value();
    });
  }
}
BENCHMARK(BM_RawConnect);

void BM_Dialer(benchmark::State& state) {
  Sink sink;
  asio::io_context io;
  auto address = sink.Addr().String();
  std::vector<dialer::Option> opts;
  for (auto _ : state) {
    Run(io, [&]() -> net::awaitable<bool> {
      auto c = co_await dialer::DialContext(Context::Background(), "tcp", address, opts);
      if (c) (void)(*c)->Close();
      co_return c.has_value();
    });
  }
}
BENCHMARK(BM_Dialer);

void BM_DirectOutbound(benchmark::State& state) {
  Sink sink;
  asio::io_context io;
  auto direct = outbound::NewDirect();
  // One metadata object, with the target given as an IP address, serves all passes.
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = sink.Addr().Addr();
  m->DstPort = sink.Addr().Port();
  for (auto _ : state) {
    Run(io, [&]() -> net::awaitable<bool> {
      auto c = co_await direct->DialContext(Context::Background(), m);
      if (c) (void)(*c)->Close();
      co_return c.has_value();
    });
  }
}
BENCHMARK(BM_DirectOutbound);

}  // namespace
