/*
 * Picks one member of the group for a connection and forwards the dial to it. NewLoadBalance
 * checks the strategy and hash-key names and builds a StrategyFn, a closure that holds the test
 * URL and, for the hashing kinds, a key function. Dials go through Unwrap, which hands the current
 * members to that closure. Consistent hashing keeps no state; round robin and sticky sessions keep
 * theirs behind a shared_ptr in the closure, so copies of the StrategyFn share it. A strategy that
 * finds no alive member answers with the first one, so the list must not be empty.
 */
#include "engine/adapter/outboundgroup/load_balance.h"

#include "engine/common/lru/lru.h"
#include "engine/common/text/json_writer.h"
#include "engine/common/utils/map_hash.h"

#include <libpsl.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace bk::outboundgroup {

namespace {

const psl_ctx_t* Psl() {
  // The system's list when it is newer than the built-in copy.
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* c = psl_latest(nullptr);
    return c != nullptr ? c : psl_builtin();
  }();
  return ctx;
}

// What a missing source address contributes to the session key.
constexpr std::string_view kNoSource = "invalid IP";

using KeyFn = std::function<std::string(const constant::Metadata*)>;

// Scans in list order. With no alive member it still returns the first, so the caller gets a proxy
// to try rather than null; an empty list would make front() undefined.
ProxyPtr firstAlive(const std::vector<ProxyPtr>& members, const std::string& url) {
  for (const auto& p : members) {
    if (p->AliveForTestUrl(url)) return p;
  }
  return members.front();
}

// The same key and member count probe the same members in the same order, so a destination keeps
// its member while that member is alive.
StrategyFn strategyConsistentHashing(std::string url, KeyFn key) {
  return [url = std::move(url), key = std::move(key)](const std::vector<ProxyPtr>& members,
                                                       const constant::Metadata* metadata, bool) {
    std::uint64_t h = utils::MapHash(key(metadata));
    auto n = static_cast<std::int32_t>(members.size());
    // Adding 1 to the hash gives an unrelated jump result, so each retry may land elsewhere, or on
    // the same dead member again. After five misses the linear scan takes over.
    for (int i = 0; i < 5; ++i) {
      const auto& p = members[static_cast<std::size_t>(jumpHash(h, n))];
      if (p->AliveForTestUrl(url)) return p;
      ++h;
    }
    return firstAlive(members, url);
  };
}

// The cursor idx is the place where the next search begins. With three members, idx 1 and member 1
// dead, the search stops at member 2 with looked = 2, and idx becomes (1 + 2) % 3 = 0.
StrategyFn strategyRoundRobin(std::string url) {
  struct State {
    std::mutex mu;
    std::int64_t idx = 0;
  };
  auto st = std::make_shared<State>();
  return [url = std::move(url), st](const std::vector<ProxyPtr>& members, const constant::Metadata*, bool touch) {
    std::lock_guard lock(st->mu);
    auto n = static_cast<std::int64_t>(members.size());
    ProxyPtr answer = members.front();
    // Stays n when no member is alive; adding n modulo n then leaves the cursor where it was.
    std::int64_t looked = n;
    for (std::int64_t i = 0; i < n; ++i) {
      const auto& p = members[static_cast<std::size_t>((st->idx + i) % n)];
      if (p->AliveForTestUrl(url)) {
        answer = p;
        looked = i + 1;
        break;
      }
    }
    // Without touch the call only peeks, and the next one starts from the same member.
    if (touch) st->idx = (st->idx + looked) % n;
    return answer;
  };
}

std::uint64_t nowNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(DefaultClock().Now().time_since_epoch()).count());
}

StrategyFn strategyStickySessions(std::string url, KeyFn key) {
  using Cache = lru::LruCache<std::uint64_t, std::int32_t>;
  auto cache = std::make_shared<Cache>(std::initializer_list<lru::Option>{lru::WithSize(1000), lru::WithAge(600)});
  return [url = std::move(url), key = std::move(key), cache](const std::vector<ProxyPtr>& members,
                                                               const constant::Metadata* metadata, bool) {
    std::uint64_t h = utils::MapHash(key(metadata));
    auto n = static_cast<std::int32_t>(members.size());
    auto entry = cache->Get(h);
    std::int32_t idx = 0;
    // A cached index can outlive a shrinking member list, so it is checked against the current
    // size before it is used as a subscript.
    if (!entry || *entry >= n) {
      // The clock is mixed in so that a new session is spread afresh instead of being tied to its
      // hash; the cache, not the hash, is what makes it stick.
      idx = jumpHash(h + nowNanos(), n);
    } else {
      idx = *entry;
    }
    std::int32_t start = idx;
    for (int i = 0; i < 4; ++i) {
      const auto& p = members[static_cast<std::size_t>(idx)];
      if (p->AliveForTestUrl(url)) {
        // A hit that is still alive is not written again. A new session, or one moved off a dead
        // member, is stored under the plain hash h, without the clock, so that the next call finds
        // it.
        if (!entry || idx != start) cache->Set(h, idx);
        return p;
      }
      idx = jumpHash(h + nowNanos(), n);
    }
    // All four tries failed: the session is pinned to index 0, the member returned here, and the
    // next call tries that one first.
    cache->Set(h, 0);
    return members.front();
  };
}

}  // namespace

const Error& ErrUnsupportedHashKey() {
  static const Error e("unsupported hash-key");
  return e;
}

const Error& ErrUnsupportedStrategy() {
  static const Error e("unsupported strategy");
  return e;
}

// Returns an index in 0..n-1. The divisor is at most 2^31, so j always exceeds b and the loop
// ends. Key 0, for example, becomes 1, j jumps to 2^31, past any n, and the result is 0. With n =
// 0 the loop never runs and -1 comes back, which callers would use as a subscript.
std::int32_t jumpHash(std::uint64_t key, std::int32_t n) {
  std::int64_t b = -1, j = 0;
  while (j < n) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<std::int64_t>(static_cast<double>(b + 1) *
                                  (static_cast<double>(std::int64_t{1} << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<std::int32_t>(b);
}

std::string getKey(const constant::Metadata* metadata) {
  if (metadata == nullptr) return {};
  if (const std::string& host = metadata->Host; !host.empty()) {
    // Only a text ending in a digit or holding a colon can be an IP literal.
    bool maybeIp = std::isdigit(static_cast<unsigned char>(host.back())) || host.find(':') != std::string::npos;
    if (maybeIp && net::IpAddr::Parse(host)) return host;
    const char* d = nullptr;
    if (std::none_of(host.begin(), host.end(), [](unsigned char c) { return std::isupper(c); })) {
      d = psl_registrable_domain(Psl(), host.c_str());
    } else {
      std::string lower = host;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      d = psl_registrable_domain(Psl(), lower.c_str());
    }
    if (d != nullptr) return d;
  }
  // Reached when there is no host, or when the host has no registrable domain, as with a bare
  // public suffix.
  if (metadata->DstIP.IsValid()) return metadata->DstIP.String();
  return {};
}

std::string getKeyWithSrcAndDst(const constant::Metadata* metadata) {
  if (metadata == nullptr) return {};
  // A missing source still adds fixed text, so such connections share sessions per destination.
  std::string src = metadata->SrcIP.IsValid() ? metadata->SrcIP.String() : std::string(kNoSource);
  return src + getKey(metadata);
}

LoadBalance::LoadBalance(GroupBaseOption base, CompiledFilters filters, KindOption opt, StrategyFn strategy)
    : GroupBase(std::move(base), std::move(filters)),
      disableUDP_(opt.DisableUDP),
      strategyFn_(std::move(strategy)),
      testUrl_(std::move(opt.TestUrl)),
      expectedStatus_(std::move(opt.ExpectedStatus)) {}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const std::string& strategy, const std::string& hashKey,
                                                    GroupBaseOption base, KindOption opt) {
  auto wrap = [](KeyFn inner) { return inner; };
  std::function<KeyFn(KeyFn)> keyed = wrap;
  if (hashKey == "in-user") {
    // Wraps the strategy's usual key: a non-empty InUser replaces it whole, for sticky sessions
    // the source part too, and connections without a user keep the usual key.
    keyed = [](KeyFn inner) -> KeyFn {
      return [inner](const constant::Metadata* m) {
        if (m != nullptr && !m->InUser.empty()) return m->InUser;
        return inner(m);
      };
    };
  } else if (!hashKey.empty()) {
    return Fail(Error::WithCause(fmt::format("unsupported hash-key: {}", hashKey), ErrUnsupportedHashKey()));
  }
  StrategyFn fn;
  if (strategy == "round-robin") {
    if (!hashKey.empty()) {
      return Fail(Error::WithCause("unsupported hash-key: round-robin does not hash", ErrUnsupportedHashKey()));
    }
    // The strategies take copies of TestUrl because opt is moved into the group further down.
    fn = strategyRoundRobin(opt.TestUrl);
  } else if (strategy == "sticky-sessions") {
    fn = strategyStickySessions(opt.TestUrl, keyed(getKeyWithSrcAndDst));
  } else if (strategy == "consistent-hashing" || strategy.empty()) {
    fn = strategyConsistentHashing(opt.TestUrl, keyed(getKey));
  } else {
    return Fail(Error::WithCause(fmt::format("unsupported strategy: {}", strategy), ErrUnsupportedStrategy()));
  }
  base.Type = constant::AdapterType::LoadBalance;
  // Has to run before the return statement, which moves base away.
  BK_TRY(auto filters, CompileGroupFilters(base));
  return std::make_shared<LoadBalance>(std::move(base), std::move(filters), std::move(opt), std::move(fn));
}

ProxyPtr LoadBalance::Unwrap(const constant::Metadata& metadata, bool touch) {
  ProxyList members = GetProxies(touch);
  return strategyFn_(*members, &metadata, touch);
}

GroupBase::HealthCheckFn LoadBalance::checkFn() {
  // Weak, so a check function still held elsewhere does not keep the group alive; once locked,
  // self holds the group until the check has finished.
  std::weak_ptr<GroupBase> weak = SelfBase();
  return [weak]() -> awaitable<void> {
    auto self = std::static_pointer_cast<LoadBalance>(weak.lock());
    if (self) co_await self->healthCheck();
  };
}

awaitable<Result<constant::ConnPtr>> LoadBalance::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  // A dial is a real use, so touch is true and round robin moves on; IsL3Protocol passes false to
  // leave the cursor alone.
  ProxyPtr p = Unwrap(*metadata, true);
  co_return co_await countedDial(ctx, metadata, p, checkFn());
}

awaitable<Result<constant::PacketConnPtr>> LoadBalance::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  ProxyPtr p = Unwrap(*metadata, true);
  auto r = co_await p->ListenPacketContext(ctx, metadata);
  // Only a connection that was opened gets this group added to its chain; an error is returned
  // unchanged.
  if (r) (*r)->AppendToChains(*this);
  co_return r;
}

bool LoadBalance::IsL3Protocol(const constant::Metadata& metadata) const {
  return const_cast<LoadBalance*>(this)->Unwrap(metadata, false)->IsL3Protocol(metadata);
}

Result<std::string> LoadBalance::MarshalJSON() const {
  auto* self = const_cast<LoadBalance*>(this);
  nlohmann::json j;
  self->baseJSON(j);
  j["expectedStatus"] = expectedStatus_;
  j["testUrl"] = testUrl_;
  return text::DumpJSON(j);
}

}  // namespace bk::outboundgroup
