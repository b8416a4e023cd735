// Internal: the per-connection HTTP/1.1 session over any Asio stream, and
// the bookkeeping that lets a server close its open connections.
#pragma once

#include "engine/common/async/runtime.h"
#include "engine/common/clock/clock.h"
#include "engine/hub/route/http.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <map>
#include <mutex>

namespace bk::hub::route::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // From any thread: closes the connection unless it was taken over.
  virtual void CloseFromServer() = 0;
};

// What every session of one server shares.
struct ServerState {
  Handler handler;
  std::mutex mu;
  std::map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::atomic<bool> closed{false};

  void Add(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lk(mu);
    sessions[s.get()] = s;
  }
  void Remove(SessionBase* s) {
    std::lock_guard lk(mu);
    sessions.erase(s);
  }
  void CloseAll() {
    std::vector<std::shared_ptr<SessionBase>> live;
    {
      std::lock_guard lk(mu);
      for (auto& [_, w] : sessions)
        if (auto s = w.lock()) live.push_back(std::move(s));
      sessions.clear();
    }
    for (auto& s : live) s->CloseFromServer();
  }
};

// Arms and checks a deadline for one connection; one watcher task per
// connection, through the engine's clock.
class Deadline {
 public:
  void Arm(std::chrono::nanoseconds d) {
    deadline_ = DefaultClock().Steady() + d;
    armed_ = true;
  }
  void Disarm() { armed_ = false; }
  bool Expired() const { return armed_ && DefaultClock().Steady() >= deadline_; }
  std::chrono::nanoseconds Left() const {
    if (!armed_) return std::chrono::seconds(1);
    auto left = deadline_ - DefaultClock().Steady();
    return left > std::chrono::nanoseconds(0) ? left : std::chrono::nanoseconds(0);
  }

 private:
  SteadyTime deadline_{};
  bool armed_ = false;
};

// Runs an HTTP/1.1 connection; Stream is a socket or an SSL stream.
template <class Stream>
awaitable<void> RunHttp1(std::shared_ptr<ServerState> state, Stream stream, beast::flat_buffer buffer,
                         std::string remote);

}  // namespace bk::hub::route::detail
