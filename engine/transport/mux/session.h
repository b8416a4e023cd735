// A multiplexed session over one connection: the client opens streams, the
// server accepts them. smux, yamux and h2mux implement it.
#pragma once

#include "engine/common/async/channel.h"
#include "engine/common/async/mutex.h"
#include "engine/common/net/deadline/event.h"
#include "engine/transport/mux/stream.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <map>

namespace bk::transport::mux {

class Session {
 public:
  virtual ~Session() = default;
  virtual awaitable<Result<net::ConnPtr>> Open() = 0;
  // The next stream the peer opened; fails once the session is closed.
  virtual awaitable<Result<net::ConnPtr>> Accept() = 0;
  // Streams not yet closed.
  virtual std::size_t NumStreams() const = 0;
  // False once the peer asked for no more streams or ids ran out.
  virtual bool CanTakeNewRequest() const = 0;
  virtual bool IsClosed() const = 0;
  // Ends the session: every stream fails and the connection is closed.
  virtual Status Close() = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// The part of smux and yamux sessions that is the same: the connection, the
// stream table, one write lock that keeps frames whole, the accept queue and
// the reader task.
class FramedSession : public Session, public StreamOwner, public std::enable_shared_from_this<FramedSession> {
 public:
  FramedSession(boost::asio::any_io_executor ex, net::ConnPtr conn, bool client);
  ~FramedSession() override;

  // Starts the reader task; call once after construction.
  void Start();

  awaitable<Result<net::ConnPtr>> Accept() override;
  std::size_t NumStreams() const override;
  bool IsClosed() const override { return closed_.load(); }
  Status Close() override;

  net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }

 protected:
  // Reads and dispatches frames until the connection fails.
  virtual awaitable<Status> ReadLoop() = 0;
  // Writes whole frames under the write lock.
  awaitable<Status> WriteFrame(std::span<const std::byte> header, std::span<const std::byte> payload = {});
  // Runs a write on a task of its own (for the reader and for Close paths).
  void WriteLater(std::vector<std::byte> frame);
  void Fail(const Error& e);

  StreamPtr Find(std::uint32_t id);
  // Adds an opened stream; false when the session has closed.
  bool Insert(const StreamPtr& s);
  void Erase(std::uint32_t id);

  boost::asio::any_io_executor ex_;
  net::ConnPtr conn_;
  const bool client_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  // Weak: a stream dropped by its user closes itself.
  std::map<std::uint32_t, std::weak_ptr<Stream>> streams_;
  std::uint32_t next_id_;
  async::AsyncMutex write_mu_;
  async::Channel<StreamPtr> accept_;
  std::optional<Error> err_;
  // Wakes a reader task that paused for flow control; notified on failure.
  net::deadline::Waker reader_waker_;
};

}  // namespace bk::transport::mux
