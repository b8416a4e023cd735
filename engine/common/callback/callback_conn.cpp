/*
 * Wraps connections so that a callback runs on the first write or on the first Close, while other
 * calls go straight to the wrapped connection. The stream wrappers share a forwarding base and
 * override only the calls they watch; the packet wrapper forwards for itself. Each wrapper also
 * tells copiers, through Upstream and the two Replaceable methods, whether they may work on the
 * inner connection directly.
 */
#include "engine/common/callback/callback_conn.h"

namespace bk::callback {

namespace {

using net::AddrPtr;
using net::awaitable;
using net::Time;

// Forwards every operation of an outbound stream connection.
class ConnBase : public constant::Conn {
 public:
  explicit ConnBase(ConnPtr c) : c_(std::move(c)) {}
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
  void AppendToChains(const constant::ProxyAdapter& a) override { c_->AppendToChains(a); }
  constant::Chain Chains() const override { return c_->Chains(); }
  constant::Chain ProviderChains() const override { return c_->ProviderChains(); }
  std::string RemoteDestination() const override { return c_->RemoteDestination(); }
  // A borrowed pointer: c_ keeps ownership, so it is valid only while something holds the inner
  // connection.
  net::Unwrappable* Upstream() const override { return c_.get(); }
  // Reads pass through unchanged, so a copier that skips this layer loses nothing.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 protected:
  ConnPtr c_;
};

// Reports the outcome of the first write, whether it came through Write or WriteBuffer. Reads and
// Close are plain forwards from the base.
class FirstWriteCallBackConn final : public ConnBase {
 public:
  FirstWriteCallBackConn(ConnPtr c, std::function<void(const std::optional<Error>&)> cb)
      : ConnBase(std::move(c)), callback_(std::move(cb)) {}
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    auto r = co_await c_->Write(b);
    // The callback gets nullopt on success and the error on failure, and it runs before the writer
    // sees the result. A failed first write uses up the report: a later success is not announced.
    Written(r ? std::nullopt : std::optional<Error>(r.error()));
    co_return r;
  }
  awaitable<Status> WriteBuffer(buf::Buffer b) override {
    auto r = co_await c_->WriteBuffer(std::move(b));
    Written(r ? std::nullopt : std::optional<Error>(r.error()));
    co_return r;
  }
  // A copier may bypass this only once the first write was reported.
  bool WriterReplaceable() const override { return written_; }

 private:
  void Written(const std::optional<Error>& e) {
    if (written_) return;
    // Set before the call, so a callback that leads to another write on this connection is not
    // entered again.
    written_ = true;
    if (callback_) callback_(e);
  }
  std::function<void(const std::optional<Error>&)> callback_;
  // A plain bool shared by both write paths and WriterReplaceable, so these must not run on
  // different threads at the same time.
  bool written_ = false;
};

// Runs f_ once, on the first Close. Destroying the wrapper without Close does not run it.
class CloseCallbackConn final : public ConnBase {
 public:
  CloseCallbackConn(ConnPtr c, std::function<void()> f) : ConnBase(std::move(c)), f_(std::move(f)) {}
  Status Close() override {
    // Concurrent callers wait here until f_ has returned. For the same reason f_ must not call
    // Close on this wrapper, as it would wait for itself. If f_ throws, the flag stays unset and
    // the inner Close is not reached in that call.
    std::call_once(once_, [this] {
      if (f_) f_();
    });
    // Outside call_once, so repeated calls are forwarded too and each returns the inner
    // connection's own status.
    return c_->Close();
  }

 private:
  std::function<void()> f_;
  std::once_flag once_;
};

// The packet counterpart of the wrapper above. It cannot use ConnBase, which is a stream
// connection, so it repeats the forwarding itself.
class CloseCallbackPacketConn final : public constant::PacketConn {
 public:
  CloseCallbackPacketConn(PacketConnPtr c, std::function<void()> f) : c_(std::move(c)), f_(std::move(f)) {}
  awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte> b) override { return c_->ReadFrom(b); }
  awaitable<Result<net::PacketData>> WaitReadFrom() override { return c_->WaitReadFrom(); }
  awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const AddrPtr& to) override {
    return c_->WriteTo(b, to);
  }
  Status Close() override {
    // The callback runs before the inner connection is closed, so it can still use that
    // connection.
    std::call_once(once_, [this] {
      if (f_) f_();
    });
    return c_->Close();
  }
  AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Status SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  void AppendToChains(const constant::ProxyAdapter& a) override { c_->AppendToChains(a); }
  constant::Chain Chains() const override { return c_->Chains(); }
  constant::Chain ProviderChains() const override { return c_->ProviderChains(); }
  std::string RemoteDestination() const override { return c_->RemoteDestination(); }
  awaitable<Status> ResolveUDP(ContextPtr ctx, constant::MetadataPtr m) override {
    return c_->ResolveUDP(std::move(ctx), std::move(m));
  }
  net::Unwrappable* Upstream() const override { return c_.get(); }
  // Both directions may be bypassed from the start, because only Close is watched here.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  PacketConnPtr c_;
  std::function<void()> f_;
  std::once_flag once_;
};

}  // namespace

// An empty callback is accepted by all three functions: the wrapper then just forwards.
ConnPtr NewFirstWriteCallBackConn(ConnPtr c, std::function<void(const std::optional<Error>&)> callback) {
  return std::make_shared<FirstWriteCallBackConn>(std::move(c), std::move(callback));
}
ConnPtr NewCloseCallbackConn(ConnPtr c, std::function<void()> f) {
  return std::make_shared<CloseCallbackConn>(std::move(c), std::move(f));
}
PacketConnPtr NewCloseCallbackPacketConn(PacketConnPtr c, std::function<void()> f) {
  return std::make_shared<CloseCallbackPacketConn>(std::move(c), std::move(f));
}

}  // namespace bk::callback
