// Small outbounds and rules for dispatcher tests.
#pragma once

#include "engine/common/net/packet/udp_conn.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/constant/adapters.h"
#include "engine/constant/rule.h"
#include "engine/tunnel/statistic/testing.h"

#include <atomic>
#include <functional>

namespace bk::tunnel::testing {

using constant::awaitable;

// A UDP socket presented as an outbound's packet connection.
class UdpOutConn : public constant::PacketConn {
 public:
  UdpOutConn(std::shared_ptr<net::packet::UdpConn> c, std::string name) : c_(std::move(c)), name_(std::move(name)) {}
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {name_}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }
  awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte> b) override { return c_->ReadFrom(b); }
  // The datagram lands in the buffer's free space and Extend then grows the buffer by the count
  // read, so the packet handed out covers exactly the received bytes. On a failed read the error
  // is passed on and the buffer is dropped.
  awaitable<Result<net::PacketData>> WaitReadFrom() override {
    auto b = buf::NewPacket();
    auto r = co_await c_->ReadFrom(b.FreeBytes());
    if (!r) co_return Fail(r.error());
    b.Extend(r->n);
    co_return net::PacketData{std::move(b), r->addr};
  }
  awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) override {
    return c_->WriteTo(b, to);
  }
  Status Close() override { return c_->Close(); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Status SetReadDeadline(net::Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return c_->SetWriteDeadline(t); }
  awaitable<Status> ResolveUDP(ContextPtr, constant::MetadataPtr m) override {
    if (m->Host == "echo.test") m->DstIP = net::IpAddr::V4(127, 0, 0, 1);
    co_return Ok();
  }

 private:
  std::shared_ptr<net::packet::UdpConn> c_;
  std::string name_;
};

// What a REJECT outbound hands back: reads end at once, writes vanish.
class NopConn : public constant::Conn {
 public:
  explicit NopConn(std::string name) : name_(std::move(name)) {}
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {name_}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }
  awaitable<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  // Claims the whole length as written, so a caller checking for short writes sees none.
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Status Close() override { return Ok(); }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Time) override { return Ok(); }
  Status SetWriteDeadline(net::Time) override { return Ok(); }

 private:
  std::string name_;
};

// An outbound steered by its public members: a test sets member, dialError or onDial before
// traffic starts and reads the counters afterwards. Name, type and UDP support are fixed at
// construction.
class FakeProxy : public constant::Proxy {
 public:
  FakeProxy(std::string name, constant::AdapterType type, bool udp = true)
      : name_(std::move(name)), type_(type), udp_(udp) {}

  std::string Addr() const override { return ""; }
  Status Close() override { return Ok(); }
  // The order decides which setting wins: onDial, then dialError, then the Reject type, and last a
  // real TCP dial to the metadata's address. The counter rises first, so failed and scripted dials
  // are counted as well.
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr m) override {
    dials.fetch_add(1);
    if (onDial) co_return co_await onDial(ctx, m);
    if (dialError) co_return Fail(*dialError);
    if (type_ == constant::AdapterType::Reject) co_return std::make_shared<NopConn>(name_);
    auto c = co_await net::DialTcp(m->AddrPort());
    if (!c) co_return Fail(c.error());
    // The chain holds just this proxy's name, which lets a test tell from the connection which
    // outbound carried it.
    co_return std::make_shared<statistic::testing::ChainConn>(*c, constant::Chain{name_});
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr, constant::MetadataPtr) override {
    listens.fetch_add(1);
    auto ex = co_await boost::asio::this_coro::executor;
    // Port 0 makes the system pick a free port, so several listens can coexist in one test run.
    // The socket is bound to loopback, which limits it to local peers.
    auto u = net::packet::UdpConn::Listen(ex, net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0));
    if (!u) co_return Fail(u.error());
    co_return std::make_shared<UdpOutConn>(*u, name_);
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  // With udp set to false, the rule walk passes over a rule naming this proxy when the traffic is
  // UDP.
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  // A null member ends a group walk at this proxy; a set one makes the proxy act as a group with
  // one current choice.
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return member; }

  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  std::uint16_t LastDelayForTestUrl(const std::string&) const override { return 0; }
  awaitable<Result<std::uint16_t>> URLTest(ContextPtr, std::string, constant::StatusRanges) override {
    co_return 1;
  }

  constant::ProxyPtr member;
  // Consulted only while onDial is empty.
  std::optional<Error> dialError;
  // Receives the same metadata pointer as the dial, so it can change the metadata in place, as a
  // Rematch outbound does.
  std::function<awaitable<Result<constant::ConnPtr>>(ContextPtr, constant::MetadataPtr)> onDial;
  // Atomic because a test thread may read the counters while dials run on other threads.
  std::atomic<int> dials{0};
  std::atomic<int> listens{0};

 private:
  std::string name_;
  constant::AdapterType type_;
  bool udp_;
};

// A rule whose verdict comes from a callable. The callable must not be empty, since Match invokes
// it unconditionally and an empty std::function throws.
class FnRule : public constant::Rule {
 public:
  using Fn = std::function<bool(constant::Metadata&, const constant::RuleMatchHelper&)>;
  FnRule(std::string target, Fn fn, constant::RuleType type = constant::RuleType::Domain, std::string payload = "")
      : target_(std::move(target)), fn_(std::move(fn)), type_(type), payload_(std::move(payload)) {}
  std::string Adapter() const override { return target_; }
  // The target is returned even when the callable says no, so a caller must look at the bool
  // before using the name. The metadata is passed as mutable, and the callable may also trigger
  // the helper's lookups.
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper& h) override {
    return {fn_(m, h), target_};
  }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return type_; }

 private:
  std::string target_;
  Fn fn_;
  constant::RuleType type_;
  std::string payload_;
};

}  // namespace bk::tunnel::testing
