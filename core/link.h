// The one connection to the app: dial-back, frames, the read loop and the
// serialised writer that every answer and push goes through.
#pragma once

#include "core/action.h"
#include "engine/common/async/runtime.h"

#include <boost/asio/generic/stream_protocol.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace bk::core {

namespace asio = boost::asio;

// Frames above this length end the link when read.
inline constexpr std::uint32_t kMaxReadFrame = 0x2000000;
// The app refuses frames above this length; the core answers with an error
// instead of writing one.
inline constexpr std::uint64_t kMaxWriteFrame = 0x10000000;

using Socket = asio::generic::stream_protocol::socket;

// One line to standard error, prefixed with the local date and time.
void logError(const std::string& line);

// Reads one frame: plain EOF before the first byte of a part, "unexpected
// EOF" after some of it, "frame too large: %d" above kMaxReadFrame.
asio::awaitable<Result<std::string>> readFrame(Socket& s);
// Length (host byte order) and payload in one contiguous buffer.
std::string frameBytes(std::string_view payload);

class Link {
 public:
  using ActionHandler = std::function<void(Action)>;

  explicit Link(Socket socket);

  // Runs the read loop until the link ends; each action goes to onAction.
  asio::awaitable<void> run(ActionHandler onAction);

  // Queues one payload; frames leave in the order send was called. Never
  // blocks and never reports to the caller.
  void send(std::string payload);
  void send(const ActionResult& r);

  asio::any_io_executor executor() { return socket_.get_executor(); }
  // The largest frame this link writes; lowered by tests.
  void setMaxWriteFrame(std::uint64_t n) { maxWriteFrame_ = n; }

 private:
  asio::awaitable<void> drain();

  Socket socket_;
  std::mutex frameWriteMu;  // guards the queue; one drain task writes
  std::deque<std::string> queue_;
  bool draining_ = false;
  bool closed_ = false;
  std::uint64_t maxWriteFrame_ = kMaxWriteFrame;
};

// Dials the app as the argument says: a decimal number is a TCP port on
// 127.0.0.1, anything else a unix socket path.
Result<Socket> dialApp(asio::io_context& io, const std::string& arg);

// The link the dispatcher answers through; set once by startServer.
Link* appConn();
void setAppConn(Link* link);

// Sends an ActionResult over the app link when there is one.
void send(const ActionResult& r);

}  // namespace bk::core
