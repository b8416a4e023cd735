// Members and providers with scripted answers for the group tests.
#pragma once

#include "engine/adapter/outboundgroup/group_base.h"
#include "engine/common/net/addr.h"

#include <atomic>
#include <map>
#include <mutex>

namespace bk::outboundgroup::testing {

using constant::AdapterType;

// Connection that moves no data: reads end at once, writes succeed or fail as scripted in the
// constructor, and the chain records which adapters claimed it.
class FakeConn : public constant::Conn {
 public:
  explicit FakeConn(bool needHandshake = false, std::optional<Error> writeErr = std::nullopt)
      : needHandshake_(needHandshake), writeErr_(std::move(writeErr)) {}
  net::awaitable<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  // A scripted error fails each write. Otherwise the full length is reported as written and the
  // bytes are dropped.
  net::awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    if (writeErr_) co_return Fail(*writeErr_);
    co_return b.size();
  }
  Status Close() override { return Ok(); }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Time) override { return Ok(); }
  Status SetWriteDeadline(net::Time) override { return Ok(); }
  bool NeedHandshake() const override { return needHandshake_; }
  // Names are kept in call order. A dial through a group reaches the member first, so member a in
  // group g gives a, then g.
  void AppendToChains(const constant::ProxyAdapter& a) override { chains_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chains_; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return {}; }

 private:
  bool needHandshake_;
  std::optional<Error> writeErr_;
  constant::Chain chains_;
};

// Group member whose health, delay and dial outcome are set by the test. mu_ guards the alive
// flag, the delay, the dial error and the last tested URL; the call counters are atomic and can be
// read during a run.
class FakeProxy : public constant::Proxy {
 public:
  FakeProxy(std::string name, AdapterType type = AdapterType::Socks5) : name_(std::move(name)), type_(type) {}

  // Scripted state.
  void SetAlive(bool alive, std::uint16_t delay = constant::kDelayUnknown) {
    // The delay is overwritten as well, so SetAlive(true) without a second argument also forgets a
    // delay set earlier.
    std::lock_guard lock(mu_);
    alive_ = alive;
    delay_ = delay;
  }
  void SetDialError(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    dialErr_ = std::move(e);
  }
  // Written without mu_, so set the factory before dials start. It must return a non-null
  // connection, because DialContext appends to its chain straight away.
  void SetConn(std::function<constant::ConnPtr()> f) { makeConn_ = std::move(f); }
  // URL test outcome: the delay, or 0 for a failure; an alive flag follows.
  void SetTestResult(std::uint16_t delay) { testResult_ = delay; }
  int Dials() const { return dials_.load(); }
  int Tests() const { return tests_.load(); }
  std::string LastTestUrl() const {
    std::lock_guard lock(mu_);
    return lastUrl_;
  }
  bool udp = true;

  std::string Addr() const override { return {}; }
  Status Close() override { return Ok(); }
  constant::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr, constant::MetadataPtr) override {
    // Counted before the scripted error is looked at, so failed dials show up in Dials() too.
    ++dials_;
    std::optional<Error> e;
    {
      // The error is copied out and the lock released before the factory runs, so a factory may
      // call the setters that lock mu_.
      std::lock_guard lock(mu_);
      e = dialErr_;
    }
    if (e) co_return Fail(*e);
    // Without a factory each dial gets a fresh connection, so chains from separate dials do not
    // mix.
    constant::ConnPtr c = makeConn_ ? makeConn_() : std::make_shared<FakeConn>();
    c->AppendToChains(*this);
    co_return c;
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  constant::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr, constant::MetadataPtr) override {
    // Packet listens fail whatever the value of udp, which affects SupportUDP alone. Through a
    // URLTestGroup this reaches the onDialFailed branch.
    co_return Fail("no packets");
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return type_; }
  ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  // The URL is ignored: one flag answers for all test URLs.
  bool AliveForTestUrl(const std::string&) const override {
    std::lock_guard lock(mu_);
    return alive_;
  }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  std::uint16_t LastDelayForTestUrl(const std::string&) const override {
    std::lock_guard lock(mu_);
    // A dead member hides its stored delay, so SetAlive(false, 50) still reads as unknown.
    return alive_ ? delay_ : constant::kDelayUnknown;
  }
  // Changes the member's state as well as returning a result. After SetTestResult(120) it marks
  // the member alive with delay 120 and returns 120; with 0 it marks it dead and fails with
  // "timeout".
  constant::awaitable<Result<std::uint16_t>> URLTest(ContextPtr, std::string url, StatusRanges) override {
    ++tests_;
    std::lock_guard lock(mu_);
    lastUrl_ = url;
    if (testResult_ == 0) {
      alive_ = false;
      co_return Fail("timeout");
    }
    alive_ = true;
    delay_ = testResult_;
    co_return testResult_;
  }

 private:
  std::string name_;
  AdapterType type_;
  mutable std::mutex mu_;
  // A new member is alive but has no known delay, the state before a first test.
  bool alive_ = true;
  std::uint16_t delay_ = constant::kDelayUnknown;
  std::optional<Error> dialErr_;
  std::function<constant::ConnPtr()> makeConn_;
  // Starts at 0, so URLTest fails until a result is scripted.
  std::uint16_t testResult_ = 0;
  std::string lastUrl_;
  std::atomic<int> dials_{0};
  std::atomic<int> tests_{0};
};
using FakeProxyPtr = std::shared_ptr<FakeProxy>;

// Provider with a replaceable member list that counts how often it is read, touched and checked,
// so tests can tell cached answers from fresh reads.
class FakeProvider : public constant::provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<ProxyPtr> proxies,
               constant::provider::VehicleType vt = constant::provider::VehicleType::HTTP)
      : name_(std::move(name)), proxies_(std::move(proxies)), vt_(vt) {}

  // The list and the version change under one lock, and the version rises even if the new list
  // equals the old one.
  void Replace(std::vector<ProxyPtr> ps) {
    std::lock_guard lock(mu_);
    proxies_ = std::move(ps);
    ++version_;
  }
  int Reads() const { return reads_.load(); }
  int Touches() const { return touches_.load(); }
  int Checks() const { return checks_.load(); }
  std::string url;

  constant::awaitable<Status> Initial() override { co_return Ok(); }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  constant::awaitable<Status> Update() override { co_return Ok(); }
  constant::provider::VehicleType VehicleType() const override { return vt_; }
  // Goes through Proxies(), so calling Count() also raises Reads().
  std::int64_t Count() const override { return static_cast<std::int64_t>(Proxies().size()); }
  constant::awaitable<void> HealthCheck() override {
    // Only counts the call; the members are not tested and their state stays as it was.
    ++checks_;
    co_return;
  }
  std::string HealthCheckURL() const override { return url; }
  std::vector<ProxyPtr> Proxies() const override {
    ++reads_;
    std::lock_guard lock(mu_);
    return proxies_;
  }
  void RegisterHealthCheckTask(std::string u, StatusRanges, std::string filter, std::uint32_t interval) override {
    std::lock_guard lock(mu_);
    // Stored as one string for easy comparison: URL u, filter hk and interval 300 give "u|hk|300".
    // The status ranges are not recorded.
    registered.push_back(fmt::format("{}|{}|{}", u, filter, interval));
  }
  void Touch() override { ++touches_; }
  std::uint32_t Version() const override {
    std::lock_guard lock(mu_);
    return version_;
  }
  // Public and read without mu_, so look at it once registration has finished.
  std::vector<std::string> registered;

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::vector<ProxyPtr> proxies_;
  constant::provider::VehicleType vt_;
  std::uint32_t version_ = 0;
  // Mutable because the const Proxies() counts its own calls.
  mutable std::atomic<int> reads_{0};
  std::atomic<int> touches_{0};
  std::atomic<int> checks_{0};
};
using FakeProviderPtr = std::shared_ptr<FakeProvider>;

// Returns the concrete type so that a test can go on scripting the members after handing them to a
// group.
inline std::vector<FakeProxyPtr> MakeProxies(std::initializer_list<const char*> names) {
  std::vector<FakeProxyPtr> out;
  for (const char* n : names) out.push_back(std::make_shared<FakeProxy>(n));
  return out;
}

// The result shares the same objects, so a later SetAlive or SetDialError on a fake is seen
// through the converted list.
inline std::vector<ProxyPtr> AsProxies(const std::vector<FakeProxyPtr>& ps) {
  return std::vector<ProxyPtr>(ps.begin(), ps.end());
}

// Keeps order and duplicates, so a comparison also checks the member order.
inline std::vector<std::string> Names(const std::vector<ProxyPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->Name());
  return out;
}

// Fills in an empty fallback because NewURLTest refuses a base without one. Its name and
// Compatible type tell it apart from members made by MakeProxies, which are Socks5. Type is left
// alone, since the group factories set it.
inline GroupBaseOption BaseOpt(std::string name, std::vector<ProxyProviderPtr> providers) {
  GroupBaseOption o;
  o.Name = std::move(name);
  o.Providers = std::move(providers);
  o.EmptyFallback = std::make_shared<FakeProxy>("COMPATIBLE", AdapterType::Compatible);
  return o;
}

}  // namespace bk::outboundgroup::testing
