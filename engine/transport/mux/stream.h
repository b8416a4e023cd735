// One multiplexed stream as a net::Conn, shared by the smux and yamux
// sessions. The session's reader pushes data, end-of-stream, resets and
// send credit into it; the stream asks its session to frame what it writes
// and to tell the peer what the reader consumed.
#pragma once

#include "engine/common/net/conn.h"
#include "engine/common/net/deadline/event.h"
#include "engine/common/net/deadline/pipe_deadline.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace bk::transport::mux {

using net::awaitable;

class Stream;

// What a stream needs of the session that carries it.
class StreamOwner {
 public:
  virtual ~StreamOwner() = default;
  // Sends one data frame of at most MaxFrame() bytes.
  virtual awaitable<Status> SendData(Stream& s, std::span<const std::byte> b) = 0;
  // The reader took n bytes out of the stream.
  virtual awaitable<void> Consumed(Stream& s, std::size_t n) = 0;
  // Half-close of the sending side (the peer reads end-of-stream). These
  // two must not block: their frames go out on tasks of the session's own,
  // behind frames already queued.
  virtual void FinLater(Stream& s) = 0;
  // The stream was closed locally; unread bytes are given back, and
  // fin_sent tells whether the peer has already been sent end-of-stream.
  virtual void Closed(Stream& s, std::size_t unread, bool fin_sent) = 0;
  virtual std::size_t MaxFrame() const = 0;
  virtual net::AddrPtr LocalAddr() const = 0;
  virtual net::AddrPtr RemoteAddr() const = 0;
};

class Stream final : public net::Conn {
 public:
  // window: the send credit to start with; nullopt for no flow control.
  Stream(std::shared_ptr<StreamOwner> owner, std::uint32_t id, std::optional<std::uint64_t> window);
  ~Stream() override;

  std::uint32_t Id() const { return id_; }

  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override;
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override;
  Status Close() override;
  std::optional<Status> CloseWrite() override;
  net::AddrPtr LocalAddr() const override { return owner_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return owner_->RemoteAddr(); }
  Status SetReadDeadline(net::Time t) override {
    read_dl_.Set(t);
    return Ok();
  }
  Status SetWriteDeadline(net::Time t) override {
    write_dl_.Set(t);
    return Ok();
  }

  // Session side.
  void PushData(std::vector<std::byte> data);
  void RemoteFin();
  // Fails pending and later operations with e (after buffered data, when
  // graceful).
  void Reset(const Error& e, bool graceful = false);
  // Adds send credit (yamux window updates).
  void AddCredit(std::uint64_t n);
  // Replaces send credit from an absolute report (smux v2 updates): the peer
  // consumed `consumed` bytes so far and buffers up to `window`.
  void UpdatePeer(std::uint32_t consumed, std::uint32_t window);
  bool LocallyClosed() const;
  bool FinSent() const;
  bool FinReceived() const;
  std::size_t Buffered() const;

  // Counters the session keeps per stream, guarded by the session.
  std::uint64_t rx_total = 0;    // bytes received
  std::uint64_t rx_read = 0;     // bytes the reader consumed
  std::uint64_t rx_pending = 0;  // consumed but not yet reported to the peer

 private:
  void WakeAll();
  template <class Ready>
  awaitable<Status> WaitFor(net::deadline::PipeDeadline& dl, Ready ready, const char* op);

  std::shared_ptr<StreamOwner> owner_;
  const std::uint32_t id_;
  mutable std::mutex mu_;
  std::deque<std::vector<std::byte>> recv_;
  std::size_t recv_off_ = 0;
  std::size_t buffered_ = 0;
  bool fin_received_ = false;
  bool fin_sent_ = false;
  bool closed_ = false;
  std::optional<Error> err_;
  bool err_graceful_ = false;
  // Flow control of the sending side.
  bool flow_ = false;
  std::uint64_t credit_ = 0;  // yamux: plain credit
  bool smux2_ = false;
  std::uint32_t peer_consumed_ = 0, peer_window_ = 0, written_ = 0;
  std::vector<net::deadline::WakerPtr> waiters_;
  net::deadline::PipeDeadline read_dl_, write_dl_;

 public:
  // smux v2: credit is computed from the peer's reports instead.
  void UseSmux2Window(std::uint32_t initial) {
    std::lock_guard l(mu_);
    flow_ = true;
    smux2_ = true;
    peer_window_ = initial;
  }
};
using StreamPtr = std::shared_ptr<Stream>;

// "stream closed" style errors shared by the sessions.
const Error& ErrStreamReset();
const Error& ErrSessionClosed();

}  // namespace bk::transport::mux
