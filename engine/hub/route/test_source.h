// Test doubles: an engine source whose state the tests set and inspect,
// and outbounds and providers with scripted answers.
#pragma once

#include "engine/hub/route/source.h"
#include "engine/tunnel/statistic/manager.h"

#include <atomic>
#include <mutex>

namespace bk::hub::route::testing {

// Outbound double scripted through its public fields. It stands for a single proxy, or for a group
// once members is filled, since FakeSource casts to this type to read that list. Dialing and
// packet listening fail at once, so it never opens a connection.
class FakeProxy : public constant::Proxy, public std::enable_shared_from_this<FakeProxy> {
 public:
  // The type text shows up only in the JSON; Type() reports Shadowsocks whatever is passed here.
  FakeProxy(std::string name, std::string type = "Shadowsocks") : name_(std::move(name)), type_(std::move(type)) {}
  // Delay answered by URLTest; 0 with an error, or a hang until the
  // deadline when hang is set.
  std::uint16_t delay = 10;
  // Takes precedence over delay: when set, URLTest fails at once even if delay is 0.
  bool fail = false;
  // Written before the outcome is decided, so a failed test leaves its URL here too.
  std::string lastUrl;
  std::string json;  // extra JSON members, e.g. "\"now\":\"a\""
  // Names, not pointers: GroupURLTest looks each one up in the source's proxies map.
  std::vector<std::string> members;

  std::string Addr() const override { return "127.0.0.1:1"; }
  Status Close() override { return Ok(); }
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr, constant::MetadataPtr) override {
    co_return Fail("not dialable");
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr, constant::MetadataPtr) override {
    co_return Fail("not dialable");
  }
  // Joins the text by hand, so the name and type must need no JSON escaping and json must hold
  // complete members without a leading comma. A proxy "a" with json "\"now\":\"b\"" gives
  // {"name":"a","type":"Shadowsocks","now":"b"}.
  Result<std::string> MarshalJSON() const override {
    std::string out = "{\"name\":\"" + name_ + "\",\"type\":\"" + type_ + "\"";
    if (!json.empty()) out += "," + json;
    return out + "}";
  }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Shadowsocks; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  std::uint16_t LastDelayForTestUrl(const std::string&) const override { return 0; }
  awaitable<Result<std::uint16_t>> URLTest(ContextPtr ctx, std::string url, constant::StatusRanges) override {
    lastUrl = url;
    if (fail) co_return Fail("connect failed");
    if (delay == 0) {
      // Hang until the deadline.
      auto dl = ctx->Deadline();
      // Sleeps for what is left until the deadline, on the default clock, so a test with a fake
      // clock can end the wait by advancing it. Without a deadline the failure comes immediately.
      if (dl) co_await DefaultClock().Sleep(*dl - DefaultClock().Now());
      co_return Fail("context deadline exceeded");
    }
    co_return delay;
  }

 private:
  std::string name_, type_;
};

// Proxy provider double that counts update and health check calls instead of fetching or probing
// anything.
class FakeProxyProvider : public constant::provider::ProxyProvider {
 public:
  explicit FakeProxyProvider(std::string name) : name_(std::move(name)) {}
  std::vector<constant::ProxyPtr> proxies;
  // Atomic so that a test may read the counts while a server coroutine raises them.
  std::atomic<int> updates{0}, checks{0};
  bool failUpdate = false;
  awaitable<Status> Initial() override { co_return Ok(); }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  awaitable<Status> Update() override {
    // Counted before the failure check, so a failed update counts as well.
    ++updates;
    if (failUpdate) co_return Fail("fetch failed");
    co_return Ok();
  }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Compatible; }
  // Follows the proxies list, unlike the rule provider double, whose count is fixed.
  std::int64_t Count() const override { return static_cast<std::int64_t>(proxies.size()); }
  awaitable<void> HealthCheck() override {
    ++checks;
    co_return;
  }
  std::string HealthCheckURL() const override { return ""; }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies; }
  // Registrations are dropped, so checks grows only through direct HealthCheck calls.
  void RegisterHealthCheckTask(std::string, constant::StatusRanges, std::string, std::uint32_t) override {}
  void Touch() override {}
  std::uint32_t Version() const override { return 1; }

 private:
  std::string name_;
};

// Rule provider double that counts updates, matches no metadata and reports fixed values for the
// rest.
class FakeRuleProvider : public constant::provider::RuleProvider {
 public:
  explicit FakeRuleProvider(std::string name) : name_(std::move(name)) {}
  std::atomic<int> updates{0};
  bool failUpdate = false;
  awaitable<Status> Initial() override { co_return Ok(); }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  awaitable<Status> Update() override {
    ++updates;
    if (failUpdate) co_return Fail("fetch failed");
    co_return Ok();
  }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::HTTP; }
  constant::provider::RuleBehavior Behavior() const override { return constant::provider::RuleBehavior::Domain; }
  // A constant for tests to compare with; there is no rule list behind it.
  std::int64_t Count() const override { return 3; }
  bool Match(constant::Metadata&, const constant::RuleMatchHelper&) override { return false; }
  std::any Strategy() const override { return {}; }

 private:
  std::string name_;
};

// In-memory engine source that lets the route handlers run without an engine. Tests set the public
// fields before a request, and the overrides answer from them or record their arguments for a
// later check. Several overrides take mu while recording, but the plain getters and counters do
// not, so change those fields only while no request is running.
class FakeSource : public Source {
 public:
  std::mutex mu;
  statistic::Manager stats;
  nlohmann::ordered_json general = {{"port", 7890}, {"mode", "rule"}};
  // Kept in call order; applying the text "a" with force adds "payload:a:force".
  std::vector<std::string> applied;  // "payload:<text>" or "file:<path>", with ":force"
  // Returned by both apply calls after they record, so a scripted failure still leaves its entry
  // in applied.
  Status applyResult = Ok();
  std::string configPath = "/home/config.yaml";
  std::vector<nlohmann::json> patches;
  Status geoResult = Ok();
  Status uiResult = Ok();
  int geoUpdates = 0;
  std::vector<constant::RulePtr> rules;
  bool fakeip = false;
  Status fakeipResult = Ok();
  int fakeipFlushes = 0, dnsFlushes = 0;
  std::map<std::string, std::string> storage;
  std::map<std::string, constant::ProxyPtr> proxies;
  // Keyed by proxy name; a proxy without an entry counts as GroupKind::None.
  std::map<std::string, GroupKind> kinds;
  // This map, forced and stored are each filled by a different call, so a test can tell which of
  // SelectMember, ForceSet and SetSelected a handler used.
  std::map<std::string, std::string> selected;  // group -> Set name
  std::map<std::string, std::string> forced;
  std::map<std::string, std::string> stored;    // SetSelected
  std::map<std::string, constant::provider::ProxyProviderPtr> providers;
  std::map<std::string, constant::provider::RuleProviderPtr> ruleProviders;
  bool resolver = true;
  // Upstream answer for both Exchange and RelayDnsPacket; left empty, it acts as a missing
  // upstream.
  std::function<Result<dnsmsg::Message>(const dnsmsg::Message&)> exchange;
  dnsmsg::Message lastQuery;

  nlohmann::ordered_json GetGeneral() override { return general; }
  awaitable<Status> ApplyPayload(std::string payload, bool force) override {
    // Holding a mutex in a coroutine works here because nothing is awaited under it; adding a
    // co_await below could block other callers or unlock on another thread.
    std::lock_guard lk(mu);
    applied.push_back("payload:" + payload + (force ? ":force" : ""));
    co_return applyResult;
  }
  awaitable<Status> ApplyFile(std::string path, bool force) override {
    std::lock_guard lk(mu);
    applied.push_back("file:" + path + (force ? ":force" : ""));
    co_return applyResult;
  }
  std::string ConfigFilePath() override { return configPath; }
  awaitable<void> PatchConfigs(nlohmann::json patch) override {
    std::lock_guard lk(mu);
    patches.push_back(std::move(patch));
    co_return;
  }
  awaitable<Status> UpdateGeoDatabases() override {
    ++geoUpdates;
    co_return geoResult;
  }
  awaitable<Status> DownloadUI() override { co_return uiResult; }
  std::vector<constant::RulePtr> Rules() override { return rules; }
  bool HasFakeIP() override { return fakeip; }
  Status FlushFakeIP() override {
    // Counted even when fakeipResult is a failure.
    ++fakeipFlushes;
    return fakeipResult;
  }
  void FlushDnsCache() override { ++dnsFlushes; }
  std::optional<std::string> StorageGet(const std::string& key) override {
    std::lock_guard lk(mu);
    auto it = storage.find(key);
    if (it == storage.end()) return std::nullopt;
    // The value is copied under the lock, so a later set or delete cannot affect what the caller
    // holds.
    return it->second;
  }
  void StorageSet(const std::string& key, std::string value) override {
    std::lock_guard lk(mu);
    storage[key] = std::move(value);
  }
  void StorageDelete(const std::string& key) override {
    std::lock_guard lk(mu);
    // Erasing an absent key does nothing, so deleting twice is harmless.
    storage.erase(key);
  }
  std::map<std::string, constant::ProxyPtr> Proxies() override { return proxies; }
  std::map<std::string, constant::provider::ProxyProviderPtr> ProxyProviders() override { return providers; }
  std::map<std::string, constant::provider::RuleProviderPtr> RuleProviders() override { return ruleProviders; }
  Result<std::string> ProviderJSON(const constant::provider::ProxyProviderPtr& p) override {
    // The name goes in unescaped, so test names must contain no quotes or backslashes.
    return "{\"name\":\"" + p->Name() + "\",\"type\":\"Proxy\"}";
  }
  Result<std::string> RuleProviderJSON(const constant::provider::RuleProviderPtr& p) override {
    return "{\"name\":\"" + p->Name() + "\",\"type\":\"Rule\"}";
  }
  GroupKind KindOf(const constant::ProxyPtr& p) override {
    auto it = kinds.find(p->Name());
    return it == kinds.end() ? GroupKind::None : it->second;
  }
  awaitable<Status> SelectMember(const constant::ProxyPtr& group, std::string name) override {
    auto fp = std::dynamic_pointer_cast<FakeProxy>(group);
    // An unknown name is refused before anything is recorded. A group that is not a FakeProxy has
    // no list to check and accepts any name.
    if (fp && std::find(fp->members.begin(), fp->members.end(), name) == fp->members.end())
      co_return Fail("proxy not exist");
    std::lock_guard lk(mu);
    selected[group->Name()] = name;
    co_return Ok();
  }
  void ForceSet(const constant::ProxyPtr& group, const std::string& name) override {
    std::lock_guard lk(mu);
    forced[group->Name()] = name;
  }
  // Tests the members one after another and keeps those that answer. With a at 10, b failing and c
  // missing from proxies, the result is {a: 10}; if nobody answers, the whole call fails.
  awaitable<Result<std::map<std::string, std::uint16_t>>> GroupURLTest(const constant::ProxyPtr& group, ContextPtr ctx,
                                                                      std::string url,
                                                                      constant::StatusRanges expected) override {
    std::map<std::string, std::uint16_t> out;
    auto fp = std::dynamic_pointer_cast<FakeProxy>(group);
    // The conditional yields a copy of the list, so the loop does not depend on members staying
    // unchanged while it awaits.
    for (const auto& m : fp ? fp->members : std::vector<std::string>{}) {
      auto it = proxies.find(m);
      if (it == proxies.end()) continue;
      // Every member shares one context, so a hanging member uses up the deadline for those after
      // it.
      auto d = co_await it->second->URLTest(ctx, url, expected);
      if (d) out[m] = *d;
    }
    if (out.empty()) co_return Fail("get delay: all proxies timeout");
    co_return out;
  }
  void SetSelected(const std::string& group, const std::string& name) override {
    std::lock_guard lk(mu);
    stored[group] = name;
  }
  statistic::Manager& Statistics() override { return stats; }
  bool HasResolver() override { return resolver; }
  awaitable<Result<dnsmsg::Message>> Exchange(ContextPtr, dnsmsg::Message query) override {
    // Recorded before the upstream check, so the query can be inspected even when the exchange
    // fails.
    lastQuery = query;
    if (!exchange) co_return Fail("no upstream");
    co_return exchange(query);
  }
  // Works on packed messages: unpack the query, ask the scripted upstream, then pack the reply.
  // Only a query that cannot be unpacked returns early with an error; an upstream failure becomes
  // a DNS answer instead.
  awaitable<Result<std::vector<std::uint8_t>>> RelayDnsPacket(ContextPtr, std::vector<std::uint8_t> query,
                                                             std::size_t limit) override {
    auto q = dnsmsg::Message::Unpack(query);
    if (!q) co_return Fail(q.error());
    lastQuery = *q;
    auto reply = exchange ? exchange(*q) : Result<dnsmsg::Message>(Fail("no upstream"));
    dnsmsg::Message m;
    if (reply) {
      m = *reply;
    } else {
      m = q->Reply();
      // The client gets a well-formed reply with SERVFAIL, built from its own query.
      m.header.rcode = dnsmsg::rcode::kServerFailure;
    }
    // A scripted reply may carry any id, but a DNS client matches answers by the id it sent.
    m.header.id = q->header.id;
    // The smaller bound wins: a limit of 4096 with a query that allows 512 truncates to 512.
    m.Truncate(std::min<std::size_t>(limit, q->UdpSize()));
    co_return m.Pack();
  }
  // Equal to the version handler's fallback, so this text alone does not prove that a source was
  // set.
  std::string Version() override { return "1.19.34"; }
};

}  // namespace bk::hub::route::testing
