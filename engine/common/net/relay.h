// Joining two stream connections until both directions have ended.
#pragma once

#include "engine/common/net/conn.h"

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>

namespace bk::net {

// Copy buffer of one relay direction, taken only while data is in flight.
inline constexpr std::size_t kRelayBufferSize = 32768;

// Copies src to dst until src ends. Writes what wrappers read ahead first,
// bypasses replaceable wrappers, and splices between plain TCP sockets.
// Returns the byte count, or the first read or write error.
awaitable<Result<std::uint64_t>> Copy(Conn& dst, Conn& src);

// Half-closes the first member of c's chain that can, or closes c.
void CloseWrite(Conn& c);

// Relays both directions; returns when both have ended, with both closed.
awaitable<void> Relay(ConnPtr left, ConnPtr right);

// The error a cancelled context reports (its deadline error, say); without
// one, ErrContextCanceled() stands for it.
using ContextErrFunc = std::function<std::optional<Error>()>;

// Canceled by stop: both connections are closed and the result is the
// context's error. A relay that ended by itself returns success.
awaitable<Status> RelayContext(std::stop_token stop, ConnPtr left, ConnPtr right, ContextErrFunc err_of = {});

const Error& ErrContextCanceled();  // "context canceled"

// Closes conn when stop is requested during a handshake. Call the returned
// finisher when the handshake returns, with its error slot: when the close
// happened it replaces that error with the context's error.
class ConnContextGuard {
 public:
  ConnContextGuard(std::stop_token stop, ConnPtr conn, ContextErrFunc err_of = {});
  ConnContextGuard(const ConnContextGuard&) = delete;
  ConnContextGuard& operator=(const ConnContextGuard&) = delete;
  ~ConnContextGuard() { Finish(nullptr); }
  // Detaches; returns true when the connection was closed by the stop.
  bool Finish(Error* err);

 private:
  struct Closer {
    ConnPtr conn;
    std::atomic<bool>* ran;
    void operator()() const {
      (void)conn->Close();
      ran->store(true);
    }
  };
  std::atomic<bool> ran_{false};
  ContextErrFunc err_of_;
  std::optional<std::stop_callback<Closer>> cb_;
};
std::unique_ptr<ConnContextGuard> SetupContextForConn(std::stop_token stop, ConnPtr conn, ContextErrFunc err_of = {});

}  // namespace bk::net
