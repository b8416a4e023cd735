// A small HTTP origin for listener tests: answers every request on a
// connection with what the answer function gives, and records the heads.
#pragma once

#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp_conn.h"

#include <boost/asio/use_future.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace bk::listener::testing {

// Listens on a free loopback port and serves each connection in its own coroutine on the shared
// runtime. Loop accepts until the destructor closes the listener; Serve tasks already running go
// on with the shared State.
class HttpUpstream {
 public:
  using Answer = std::function<std::string(const std::string& head)>;
  explicit HttpUpstream(Answer answer) : s_(std::make_shared<State>()) {
    s_->answer = std::move(answer);
    auto& rt = async::Runtime::Default();
    auto ex = rt.NextExecutor();
    // Port 0 asks the kernel for a free port. The loop is spawned after the port is read, with its
    // own references instead of this.
    l_ = net::TcpListener::Listen(ex, net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
    port_ = l_->Addr()->AddrPort()->Port();
    async::Spawn(ex, Loop(l_, s_));
  }
  ~HttpUpstream() { (void)l_->Close(); }
  std::uint16_t Port() const { return port_; }
  std::vector<std::string> Heads() {
    std::lock_guard lk(s_->mu);
    return s_->heads;
  }
  // Counts accepted connections, so a test can tell a reused connection from a new one.
  int Connections() const { return s_->conns.load(); }

 private:
  // Shared with the serving tasks, which may outlive this object.
  struct State {
    // Called outside the mutex, possibly by several connections at once, so it must cope with
    // concurrent calls.
    Answer answer;
    std::mutex mu;
    std::vector<std::string> heads;
    std::atomic<int> conns{0};
  };
  using StatePtr = std::shared_ptr<State>;

  static net::awaitable<void> Loop(std::shared_ptr<net::TcpListener> l, StatePtr self) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      self->conns.fetch_add(1);
      auto ex = co_await boost::asio::this_coro::executor;
      async::Spawn(ex, Serve(*c, self));
    }
  }
  static net::awaitable<void> Serve(net::ConnPtr c, StatePtr self) {
    // Keeps what was read beyond the current request, so pipelined requests are served in order.
    std::string in;
    char buf[4096];
    for (;;) {
      auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        auto r = co_await c->Read(std::as_writable_bytes(std::span(buf)));
        if (!r) break;
        in.append(buf, *r);
        continue;
      }
      std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      std::size_t body = 0;
      // 16 is the length of "Content-Length: ". Only this exact spelling is found; without it the
      // body counts as empty.
      if (auto p = head.find("Content-Length: "); p != std::string::npos) body = std::stoul(head.substr(p + 16));
      while (in.size() < body) {
        auto r = co_await c->Read(std::as_writable_bytes(std::span(buf)));
        if (!r) co_return;
        in.append(buf, *r);
      }
      // The body is appended, so the answer function and Heads() see the whole request.
      head += in.substr(0, body);
      in.erase(0, body);
      {
        std::lock_guard lk(self->mu);
        // Recorded before the answer goes out, so a client that has its reply will find the
        // request in Heads().
        self->heads.push_back(head);
      }
      auto answer = self->answer(head);
      if (!co_await net::WriteAll(*c, std::as_bytes(std::span(answer.data(), answer.size())))) break;
      // The answer text itself decides whether the connection is kept for another request.
      if (answer.find("Connection: close") != std::string::npos) break;
    }
    (void)c->Close();
  }

  StatePtr s_;
  std::shared_ptr<net::TcpListener> l_;
  std::uint16_t port_ = 0;
};

}  // namespace bk::listener::testing
