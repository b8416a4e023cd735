#include "engine/component/loopback/detector.h"

#include "engine/component/iface/iface.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace bk::loopback {
namespace {

using constant::awaitable;
using constant::MetadataPtr;

std::optional<net::AddrPort> localAddrPort(const net::AddrPtr& a) {
  if (!a) return std::nullopt;
  constant::Metadata m;
  if (!m.SetRemoteAddr(a) || !m.DstIP.IsValid()) return std::nullopt;
  return net::AddrPort(m.DstIP.Unmap(), m.DstPort);
}

Error rejection(const constant::Metadata& m) {
  return Error::WithCause(fmt::format("{} to: {}", ErrReject().Message(), m.RemoteAddress()), ErrReject());
}

// Forgets the endpoint on the first Close; everything else forwards.
class trackedConn final : public constant::Conn {
 public:
  trackedConn(constant::ConnPtr c, std::weak_ptr<Detector> d, net::AddrPort ap)
      : c_(std::move(c)), d_(std::move(d)), ap_(ap) {}
  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  awaitable<Status> ReadBuffer(buf::Buffer& b) override { return c_->ReadBuffer(b); }
  awaitable<Status> WriteBuffer(buf::Buffer b) override { return c_->WriteBuffer(std::move(b)); }
  Status Close() override {
    if (!closed_.exchange(true))
      if (auto d = d_.lock()) d->forgetConn(ap_);
    return c_->Close();
  }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetDeadline(net::Time t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(net::Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return c_->SetWriteDeadline(t); }
  std::optional<Status> CloseWrite() override { return c_->CloseWrite(); }
  net::Unwrappable* Upstream() const override { return c_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void AppendToChains(const constant::ProxyAdapter& a) override { c_->AppendToChains(a); }
  constant::Chain Chains() const override { return c_->Chains(); }
  constant::Chain ProviderChains() const override { return c_->ProviderChains(); }
  std::string RemoteDestination() const override { return c_->RemoteDestination(); }

 private:
  constant::ConnPtr c_;
  std::weak_ptr<Detector> d_;
  net::AddrPort ap_;
  std::atomic<bool> closed_{false};
};

class trackedPacketConn final : public constant::PacketConn {
 public:
  trackedPacketConn(constant::PacketConnPtr c, std::weak_ptr<Detector> d, std::uint16_t port)
      : c_(std::move(c)), d_(std::move(d)), port_(port) {}
  awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte> b) override { return c_->ReadFrom(b); }
  awaitable<Result<net::PacketData>> WaitReadFrom() override { return c_->WaitReadFrom(); }
  awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) override {
    return c_->WriteTo(b, to);
  }
  Status Close() override {
    if (!closed_.exchange(true))
      if (auto d = d_.lock()) d->forgetPort(port_);
    return c_->Close();
  }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Status SetReadDeadline(net::Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return c_->SetWriteDeadline(t); }
  net::Unwrappable* Upstream() const override { return c_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void AppendToChains(const constant::ProxyAdapter& a) override { c_->AppendToChains(a); }
  constant::Chain Chains() const override { return c_->Chains(); }
  constant::Chain ProviderChains() const override { return c_->ProviderChains(); }
  std::string RemoteDestination() const override { return c_->RemoteDestination(); }
  awaitable<Status> ResolveUDP(ContextPtr ctx, MetadataPtr m) override { return c_->ResolveUDP(ctx, m); }

 private:
  constant::PacketConnPtr c_;
  std::weak_ptr<Detector> d_;
  std::uint16_t port_;
  std::atomic<bool> closed_{false};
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

constant::ConnPtr Detector::NewConn(constant::ConnPtr c) {
  auto ap = localAddrPort(c->LocalAddr());
  if (!ap) return c;
  {
    std::lock_guard l(mu_);
    connMap_.insert(*ap);
  }
  return std::make_shared<trackedConn>(std::move(c), weak_from_this(), *ap);
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr c) {
  auto la = c->LocalAddr();
  // The outbound's wrapper presents its own address text; the socket's is
  // its raw address.
  while (la && la->RawAddr()) la = la->RawAddr();
  auto ap = localAddrPort(la);
  if (!ap) return c;
  {
    std::lock_guard l(mu_);
    packetConnMap_.insert(ap->Port());
  }
  return std::make_shared<trackedPacketConn>(std::move(c), weak_from_this(), ap->Port());
}

void Detector::forgetConn(const net::AddrPort& ap) {
  std::lock_guard l(mu_);
  connMap_.erase(ap);
}

void Detector::forgetPort(std::uint16_t port) {
  std::lock_guard l(mu_);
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
  if (!local && !ip.IsLoopback()) return Ok();
  std::lock_guard l(mu_);
  if (packetConnMap_.count(m.SrcPort)) return Fail(rejection(m));
  return Ok();
}

}  // namespace bk::loopback
