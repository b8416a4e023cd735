// A connection whose first read waits for a deferred response step, and one
// that keeps an owner object alive for as long as it lives.
#pragma once

#include "engine/common/net/conn.h"

#include <atomic>
#include <functional>
#include <memory>

namespace bk::net {

// Forwards everything; subclasses override what they change.
class ForwardingConn : public Conn {
 public:
  explicit ForwardingConn(ConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  awaitable<Status> ReadBuffer(buf::Buffer& b) override { return c_->ReadBuffer(b); }
  awaitable<Status> WriteBuffer(buf::Buffer b) override { return c_->WriteBuffer(std::move(b)); }
  Status Close() override { return c_->Close(); }
  AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  Unwrappable* Upstream() const override { return c_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  const ConnPtr& Inner() const { return c_; }

 protected:
  ConnPtr c_;
};

class EarlyConn final : public ForwardingConn {
 public:
  using ResponseFunc = std::function<awaitable<Status>()>;
  EarlyConn(ConnPtr c, ResponseFunc f) : ForwardingConn(std::move(c)), res_func_(std::move(f)) {}

  // Runs the response step once; every call returns its result.
  awaitable<Status> Response();
  // The step has finished and succeeded (never waits).
  bool Success() const { return done_.load(std::memory_order_acquire) && res_ok_; }

  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override;
  awaitable<Status> ReadBuffer(buf::Buffer& b) override;
  bool ReaderReplaceable() const override { return Success(); }
  bool ReaderPossiblyReplaceable() const override { return !Success(); }

 private:
  ResponseFunc res_func_;
  std::atomic<bool> done_{false};
  bool running_ = false;
  bool res_ok_ = false;
  std::optional<Error> res_err_;
  std::vector<std::shared_ptr<void>> waiters_;
  std::mutex mu_;
};

ConnPtr NewEarlyConn(ConnPtr c, EarlyConn::ResponseFunc f);

class RefConn final : public ForwardingConn {
 public:
  RefConn(ConnPtr c, std::shared_ptr<void> ref) : ForwardingConn(std::move(c)), ref_(std::move(ref)) {}

 private:
  std::shared_ptr<void> ref_;
};

ConnPtr NewRefConn(ConnPtr c, std::shared_ptr<void> ref);

}  // namespace bk::net
