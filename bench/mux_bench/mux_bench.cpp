// Throughput of one stream through each multiplex session over loopback TCP,
// against the same bytes on a plain TCP connection. The server side runs on
// a thread of its own, reads each stream to its end and answers one byte.
#include "engine/common/net/tcp_conn.h"
#include "engine/transport/mux/client.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <thread>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using namespace bk;
using transport::mux::Protocol;

// Sends 8 MiB per pass from a client to a server in the same process and times it until the server
// confirms the end. Server accepts on its own io_context thread and starts a Drain for each
// stream, or for each connection in plain TCP mode. BM_Stream sets up one client session before
// the timing starts, then opens a new stream on it per pass, or dials a new connection when there
// is no session. SendOne writes the data, and Run drives the client's context on the benchmark
// thread.
constexpr std::size_t kPerIteration = 8 << 20;
const net::IpAddr kLo = net::IpAddr::V4(127, 0, 0, 1);

// Takes the pointer by value, so the detached coroutine keeps its stream alive. The ack goes out
// only once reading has ended, which is why its arrival tells the sender that the data was
// consumed.
asio::awaitable<void> Drain(net::ConnPtr c) {
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
  }
  std::array<std::byte, 1> ack{std::byte{1}};
  (void)co_await net::WriteAll(*c, ack);
  (void)c->Close();
}

// protocol == nullopt: plain TCP, every connection drained as a stream.
class Server {
 public:
  explicit Server(std::optional<Protocol> p) : p_(p) {
    // Listening starts in the constructor, before the thread does, so Port() is valid as soon as a
    // Server exists.
    l_ = net::TcpListener::Listen(io_.get_executor(), net::AddrPort(kLo, 0)).value();
    asio::co_spawn(io_, Loop(), asio::detached);
    t_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    asio::post(io_, [this] {
      (void)l_->Close();
      for (auto& s : sessions_) (void)s->Close();
    });
    guard_.reset();
    io_.stop();
    // The thread uses io_, the listener and the sessions, so it has to end before these members
    // are destroyed.
    t_.join();
  }
  std::uint16_t Port() const { return l_->Addr()->AddrPort()->Port(); }

 private:
  asio::awaitable<void> Loop() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto c = co_await l_->Accept();
      if (!c) co_return;
      if (!p_) {
        asio::co_spawn(ex, Drain(*c), asio::detached);
        continue;
      }
      auto s = transport::mux::NewServerSession(ex, *c, *p_).value();
      // Only the io_ thread touches this list, here and in the handler the destructor posts, so it
      // needs no lock.
      sessions_.push_back(s);
      asio::co_spawn(
          ex,
          [s]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            for (;;) {
              auto st = co_await s->Accept();
              if (!st) co_return;
              asio::co_spawn(ex, Drain(*st), asio::detached);
            }
          },
          asio::detached);
    }
  }
  std::optional<Protocol> p_;
  asio::io_context io_;
  // Keeps run() from returning while nothing is pending. It takes its executor from io_ and so
  // must be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::shared_ptr<net::TcpListener> l_;
  std::vector<transport::mux::SessionPtr> sessions_;
  std::thread t_;
};

asio::awaitable<bool> SendOne(net::ConnPtr c) {
  std::vector<std::byte> chunk(32 * 1024, std::byte{0x5a});
  // 8 MiB in 32 KiB chunks makes 256 writes. A total that isn't a multiple of the chunk would send
  // more than the byte count reported.
  for (std::size_t sent = 0; sent < kPerIteration; sent += chunk.size())
    if (!co_await net::WriteAll(*c, chunk)) co_return false;
  (void)c->CloseWrite();
  std::array<std::byte, 1> ack;
  bool ok = (co_await net::ReadFull(*c, ack)).has_value();
  (void)c->Close();
  co_return ok;
}

// Runs task to its end; the session's reader task stays pending meanwhile.
template <class T>
T Run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    done = true;
    if (!e) out = std::move(v);
  });
  // A context that has run out of work stays stopped, and run_one() would then return 0 at once
  // without running the new task.
  io.restart();
  while (!done && io.run_one()) {
  }
  // If the task threw, out is still empty and the caller gets a default value: false or a null
  // pointer.
  return out.value_or(T{});
}

void BM_Stream(benchmark::State& state, std::optional<Protocol> p) {
  Server srv(p);
  asio::io_context io;
  transport::mux::SessionPtr session;
  if (p) {
    auto port = srv.Port();
    auto c = Run(io, [port]() -> asio::awaitable<net::ConnPtr> {
      auto c = co_await net::DialTcp(net::AddrPort(kLo, port));
      co_return c ? net::ConnPtr(*c) : nullptr;
    }());
    session = transport::mux::NewClientSession(io.get_executor(), c, *p).value();
  }
  for (auto _ : state) {
    auto port = srv.Port();
    // The lambda is called on the spot, and its closure lives until this full statement ends. Run
    // returns only after the task is done, so the captures outlast the coroutine.
    bool ok = Run(io, [session, port]() -> asio::awaitable<bool> {
      net::ConnPtr c;
      if (session) {
        auto s = co_await session->Open();
        if (!s) co_return false;
        c = *s;
      } else {
        auto t = co_await net::DialTcp(net::AddrPort(kLo, port));
        if (!t) co_return false;
        c = *t;
      }
      co_return co_await SendOne(c);
    }());
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
  if (session) (void)session->Close();
  // Lets handlers that became ready through the close run before io is destroyed; poll() doesn't
  // wait for more.
  io.restart();
  io.poll();
}

BENCHMARK_CAPTURE(BM_Stream, tcp, std::nullopt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stream, smux, Protocol::kSmux)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stream, yamux, Protocol::kYamux)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stream, h2mux, Protocol::kH2Mux)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
