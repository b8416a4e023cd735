// Test doubles for outbound connections: a stream or datagram connection
// with a fixed chain, over any net connection.
#pragma once

#include "engine/constant/adapters.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace bk::statistic::testing {

using constant::awaitable;

// A stream double that passes reads, writes and deadlines to the wrapped connection but answers
// the chain questions itself. Tests can count its closes and switch its writes to failure.
class ChainConn : public constant::Conn {
 public:
  ChainConn(net::ConnPtr c, constant::Chain chain, constant::Chain providers = {})
      : c_(std::move(c)), chain_(std::move(chain)), providers_(std::move(providers)) {}
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return providers_; }
  // MakeInfo copies this value into the metadata's RemoteDst when a tracker is built over the
  // double.
  std::string RemoteDestination() const override { return "198.51.100.7"; }
  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    // The failure is chosen before the wrapped connection is touched, so the peer receives
    // nothing.
    if (fail_writes) return FailWrite();
    return c_->Write(b);
  }
  awaitable<Status> WriteBuffer(buf::Buffer b) override {
    if (fail_writes) return FailWriteBuffer(std::move(b));
    return c_->WriteBuffer(std::move(b));
  }
  Status Close() override {
    // Counts each call, repeats included, so a test can see how often a wrapper passed Close on.
    closes.fetch_add(1);
    return c_->Close();
  }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetReadDeadline(net::Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return c_->SetWriteDeadline(t); }
  std::optional<Status> CloseWrite() override { return c_->CloseWrite(); }
  // The pointer is borrowed from c_ and must not outlive this object.
  Unwrappable* Upstream() const override { return c_.get(); }
  bool ReaderReplaceable() const override { return true; }
  // While writes are set to fail, a copy loop must not write to the wrapped connection directly,
  // because those writes would succeed.
  bool WriterReplaceable() const override { return !fail_writes; }

  std::atomic<int> closes{0};
  // A plain bool with no synchronisation, so set it before writing starts.
  bool fail_writes = false;

 private:
  // Kept as a separate coroutine so that Write can stay an ordinary function and return the
  // wrapped connection's awaitable as it is.
  static awaitable<Result<std::size_t>> FailWrite() { co_return Fail(ErrClosedPipe()); }
  static awaitable<Status> FailWriteBuffer(buf::Buffer b) {
    // The buffer arrived by value, so the failure path has to release it here.
    b.Release();
    co_return Fail(ErrClosedPipe());
  }
  net::ConnPtr c_;
  constant::Chain chain_;
  constant::Chain providers_;
};

// A datagram connection that records what is written and replays queued
// datagrams to readers.
class ScriptedPacketConn : public constant::PacketConn {
 public:
  explicit ScriptedPacketConn(constant::Chain chain) : chain_(std::move(chain)) {}
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }
  awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte> b) override {
    std::string d;
    {
      std::lock_guard lk(mu_);
      // An empty queue fails at once instead of waiting, so replies have to be queued before the
      // read.
      if (replies_.empty()) co_return Fail(ErrDeadlineExceeded());
      d = std::move(replies_.front().first);
      replies_.pop_front();
    }
    // A reply longer than the span is cut and its tail is lost, since the entry is already popped:
    // 10 bytes read into a 4-byte span give 4.
    std::memcpy(b.data(), d.data(), std::min(b.size(), d.size()));
    co_return net::PacketRead{std::min(b.size(), d.size()), nullptr};
  }
  awaitable<Result<net::PacketData>> WaitReadFrom() override {
    std::pair<std::string, net::AddrPtr> r;
    {
      std::lock_guard lk(mu_);
      if (replies_.empty()) co_return Fail(ErrDeadlineExceeded());
      r = std::move(replies_.front());
      replies_.pop_front();
    }
    // Sized from the datagram itself, so this path does not cut it, and it hands on the queued
    // address, which ReadFrom drops.
    auto b = buf::NewSize(r.first.size());
    b.Write(r.first);
    co_return net::PacketData{std::move(b), r.second};
  }
  awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) override {
    std::lock_guard lk(mu_);
    // The bytes are copied because the span belongs to the caller. A null destination is recorded
    // as an empty string.
    writes.emplace_back(std::string(reinterpret_cast<const char*>(b.data()), b.size()), to ? to->String() : "");
    co_return b.size();
  }
  Status Close() override {
    closes.fetch_add(1);
    return Ok();
  }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Time) override { return Ok(); }
  Status SetWriteDeadline(net::Time) override { return Ok(); }
  awaitable<Status> ResolveUDP(ContextPtr, constant::MetadataPtr) override { co_return Ok(); }

  void QueueReply(std::string data, net::AddrPtr from) {
    std::lock_guard lk(mu_);
    replies_.emplace_back(std::move(data), std::move(from));
  }

  // WriteTo appends under mu_, but direct access takes no lock, so read this after the writes have
  // finished.
  std::vector<std::pair<std::string, std::string>> writes;
  std::atomic<int> closes{0};

 private:
  std::mutex mu_;
  constant::Chain chain_;
  std::deque<std::pair<std::string, net::AddrPtr>> replies_;
};

}  // namespace bk::statistic::testing
