/*
 * Remembers the local endpoints of tracked connections and rejects metadata whose source matches
 * one. NewConn and NewPacketConn record an endpoint and return a wrapper whose first Close removes
 * it again. CheckConn compares address and port, while CheckPacketConn compares the port alone
 * after establishing that the source is this machine. One mutex guards both tables.
 */
#include "engine/component/loopback/detector.h"

#include "engine/common/net/early_conn.h"
#include "engine/component/iface/iface.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace bk::loopback {
namespace {

// Stored addresses and checked sources both go through Unmap, so they are compared in the same
// form. On nullopt the callers hand the connection back unwrapped and untracked.
std::optional<net::AddrPort> localAddrPort(const net::AddrPtr& a) {
  if (!a) return std::nullopt;
  constant::Metadata m;
  if (!m.SetRemoteAddr(a) || !m.DstIP.IsValid()) return std::nullopt;
  return net::AddrPort(m.DstIP.Unmap(), m.DstPort);
}

Error rejection(const constant::Metadata& m) {
  return Error::WithCause(fmt::format("{} to: {}", ErrReject().Message(), m.RemoteAddress()), ErrReject());
}

// Runs f once, before the first Close reaches the connection.
class closeHookConn final : public net::ForwardingConn {
 public:
  closeHookConn(net::ConnPtr c, std::function<void()> f) : ForwardingConn(std::move(c)), f_(std::move(f)) {}
  Status Close() override {
    // The hook goes first because the system may give the port to a new connection once this one
    // is closed; forgetting the endpoint after that could remove the newcomer's entry.
    std::call_once(once_, f_);
    return c_->Close();
  }
  int NativeHandle() const override { return c_->NativeHandle(); }

 private:
  std::function<void()> f_;
  std::once_flag once_;
};

class closeHookPacketConn final : public net::PacketConn {
 public:
  closeHookPacketConn(net::PacketConnPtr c, std::function<void()> f) : c_(std::move(c)), f_(std::move(f)) {}
  net::awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte> b) override { return c_->ReadFrom(b); }
  net::awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) override {
    return c_->WriteTo(b, to);
  }
  Status Close() override {
    // Without the once flag, a second Close would take another connection's copy of the same port
    // out of the multiset.
    std::call_once(once_, f_);
    return c_->Close();
  }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Status SetDeadline(net::Time t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(net::Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return c_->SetWriteDeadline(t); }
  net::Unwrappable* Upstream() const override { return c_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  net::PacketConnPtr c_;
  std::function<void()> f_;
  std::once_flag once_;
};

}  // namespace

const Error& ErrReject() {
  static const Error e("reject loopback connection");
  return e;
}

bool ParseEnvBool(const char* v) {
  if (!v) return false;
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (std::strcmp(v, t) == 0) return true;
  return false;
}

bool Disabled() {
  static const bool off = ParseEnvBool(std::getenv("DISABLE_LOOPBACK_DETECTOR"));
  return off;
}

std::shared_ptr<Detector> Detector::New() {
  if (Disabled()) return nullptr;
  return std::make_shared<Detector>();
}

net::ConnPtr Detector::NewConn(net::ConnPtr c) {
  auto ap = localAddrPort(c->LocalAddr());
  if (!ap) return c;
  {
    std::lock_guard l(mu_);
    connMap_.insert(*ap);
  }
  // Held weakly so that an open connection does not keep the detector alive. If the detector is
  // gone by then, lock() gives null and Close just closes the connection.
  std::weak_ptr<Detector> self = weak_from_this();
  return std::make_shared<closeHookConn>(std::move(c), [self, ap = *ap] {
    if (auto d = self.lock()) d->forgetConn(ap);
  });
}

net::PacketConnPtr Detector::NewPacketConn(net::PacketConnPtr c) {
  auto ap = localAddrPort(c->LocalAddr());
  if (!ap) return c;
  {
    std::lock_guard l(mu_);
    packetConnMap_.insert(ap->Port());
  }
  std::weak_ptr<Detector> self = weak_from_this();
  return std::make_shared<closeHookPacketConn>(std::move(c), [self, port = ap->Port()] {
    if (auto d = self.lock()) d->forgetPort(port);
  });
}

void Detector::forgetConn(const net::AddrPort& ap) {
  std::lock_guard l(mu_);
  connMap_.erase(ap);
}

void Detector::forgetPort(std::uint16_t port) {
  std::lock_guard l(mu_);
  // Erasing by iterator removes one copy, whereas erase(port) would remove all equal ones. With
  // two connections on port 5000, closing the first leaves one copy, and the port is still
  // refused.
  if (auto it = packetConnMap_.find(port); it != packetConnMap_.end()) packetConnMap_.erase(it);
}

Status Detector::CheckConn(const constant::Metadata& m) const {
  auto ip = m.SrcIP.Unmap();
  if (!ip.IsValid()) return Ok();
  std::lock_guard l(mu_);
  if (connMap_.count(net::AddrPort(ip, m.SrcPort))) return Fail(rejection(m));
  return Ok();
}

Status Detector::CheckPacketConn(const constant::Metadata& m) const {
  auto ip = m.SrcIP.Unmap();
  if (!ip.IsValid()) return Ok();
  BK_TRY(bool local, iface::IsLocalIp(ip));
  // Only ports are stored here, so a remote host that happens to use a tracked port number must
  // pass before the table is consulted.
  if (!local && !ip.IsLoopback()) return Ok();
  std::lock_guard l(mu_);
  if (packetConnMap_.count(m.SrcPort)) return Fail(rejection(m));
  return Ok();
}

}  // namespace bk::loopback
