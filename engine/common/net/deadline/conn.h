// Read deadlines for connections that cannot interrupt a blocked read. With
// no deadline a read goes straight to the wrapped connection; with one, a
// background task reads into its own storage while the caller waits for the
// result or the deadline. A read that times out leaves the task running and
// the next read delivers its result first, so nothing is lost.
#pragma once

#include "engine/common/net/conn.h"
#include "engine/common/net/deadline/pipe_deadline.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

namespace bk::net::deadline {

namespace detail {

// The single queue item of a connection: the token (nothing stored), a
// stored result, or nothing while a background read runs.
template <class R>
class ResultSlot {
 public:
  struct Token {};
  struct Running {};
  using Item = std::variant<Token, Running, R>;

  std::mutex mu;
  Item item{Token{}};
  std::vector<WakerPtr> waiters;

  void Store(R r) {
    std::vector<WakerPtr> w;
    {
      std::lock_guard l(mu);
      item = std::move(r);
      w = waiters;
    }
    for (auto& x : w) x->Notify();
  }
};

}  // namespace detail

// Stream form.
class Conn final : public net::Conn, public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(net::ConnPtr inner);

  net::awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override;
  net::awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { return inner_->Write(b); }
  net::awaitable<Status> WriteBuffer(buf::Buffer b) override { return inner_->WriteBuffer(std::move(b)); }
  Status Close() override { return inner_->Close(); }
  net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
  // Sets the wrapped connection's deadlines; the read deadline kept here
  // stays as it was.
  Status SetDeadline(Time t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(Time t) override;
  Status SetWriteDeadline(Time t) override { return inner_->SetWriteDeadline(t); }

  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }
  net::Unwrappable* Upstream() const override { return inner_.get(); }

  // Tests: a background read is running.
  bool BackgroundReadRunning() const;

 private:
  struct Stored {
    std::vector<std::byte> data;
    std::size_t off = 0;
    std::optional<Error> err;
  };
  using Slot = detail::ResultSlot<Stored>;

  net::ConnPtr inner_;
  std::atomic<std::int64_t> deadline_{0};  // ns since the epoch; 0 is none
  PipeDeadline pipe_deadline_;
  std::atomic<bool> disable_pipe_{false};
  std::atomic<bool> in_read_{false};
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

net::ConnPtr NewConn(net::ConnPtr c);
// True for a deadline Conn, or a chain of replaceable readers ending at one
// whose own reads are not replaceable.
bool IsConn(const net::Unwrappable* x);

// Datagram form. When the wrapped connection can hand out pooled datagrams
// the result is an EnhancePacketConn as well.
class NetPacketConn : public net::EnhancePacketConn, public std::enable_shared_from_this<NetPacketConn> {
 public:
  explicit NetPacketConn(net::PacketConnPtr inner);

  net::awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte> b) override;
  net::awaitable<Result<net::PacketData>> WaitReadFrom() override;
  net::awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) override {
    return inner_->WriteTo(b, to);
  }
  Status Close() override { return inner_->Close(); }
  net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetDeadline(Time t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(Time t) override;
  Status SetWriteDeadline(Time t) override { return inner_->SetWriteDeadline(t); }

  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }
  net::Unwrappable* Upstream() const override { return inner_.get(); }
  bool NeedAdditionalReadDeadline() const { return false; }
  bool Enhanced() const { return enhanced_ != nullptr; }

 private:
  struct FromResult {
    std::vector<std::byte> data;
    net::AddrPtr addr;
    std::optional<Error> err;
  };
  struct WaitResult {
    Result<net::PacketData> r;
  };
  using Stored = std::variant<FromResult, WaitResult>;
  using Slot = detail::ResultSlot<Stored>;

  template <class Kind, class Start, class Deliver>
  auto ReadGuarded(Start start, Deliver deliver) -> net::awaitable<decltype(deliver(std::declval<Kind&>()))>;

  net::PacketConnPtr inner_;
  net::EnhancePacketConn* enhanced_ = nullptr;
  std::atomic<std::int64_t> deadline_{0};
  PipeDeadline pipe_deadline_;
  std::atomic<bool> disable_pipe_{false};
  std::atomic<bool> in_read_{false};
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

net::PacketConnPtr NewNetPacketConn(net::PacketConnPtr c);
net::EnhancePacketConnPtr NewEnhancePacketConn(net::EnhancePacketConnPtr c);

}  // namespace bk::net::deadline
