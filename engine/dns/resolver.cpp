/*
 * Answers DNS queries from a cache or from upstream clients, and builds host lookups on top of
 * that. ExchangeContext tries the cache, then ExchangeWithoutCache joins equal questions that run
 * at the same time through group_, and Exchange picks the clients and stores the answer if it may
 * be cached. The lookup functions make their own query and take the same path. Background tasks
 * keep the resolver alive through shared_from_this, so it must be owned by a shared_ptr, as New
 * arranges.
 */
#include "engine/dns/resolver.h"

#include "engine/component/resolver/facade.h"

#include "engine/dns/msg.h"
#include "engine/log/log.h"
#include "engine/common/net/relay.h"

#include <boost/asio/this_coro.hpp>

#include <random>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::dns {

namespace asio = boost::asio;
using namespace dnsmsg;
using namespace std::chrono_literals;
using IpList = std::vector<net::IpAddr>;

// Shared with the lookup facade, so callers test one identity.
const Error& ErrNoIP() { return resolver::ErrNoIP(); }
const Error& ErrIPFamily() { return resolver::ErrIPFamily(); }

namespace {

std::uint16_t RandomId() {
  // One generator per thread needs no lock. The cast below keeps the low 16 bits, so 0x12345678
  // gives 0x5678.
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint16_t>(rng());
}

std::string LocalTimeText(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool IsTimeoutOrCanceled(const Error& e) {
  return e.IsTimeout() || e.Is(ErrContextDeadlineExceeded()) || e.Is(net::ErrContextCanceled());
}

// One result handed from a helper task to its waiter.
template <class T>
struct Slot {
  singleflight::Latch ready{1};
  std::mutex mu;
  std::optional<T> value;
  // The first value wins. It is stored before the latch opens, so a waiter that wakes finds it
  // there.
  void Put(T v) {
    {
      std::lock_guard lock(mu);
      if (!value) value = std::move(v);
    }
    ready.Done();
  }
  // Returns a copy and leaves the value in place; empty as long as Put has not run.
  std::optional<T> Take() {
    std::lock_guard lock(mu);
    return value;
  }
};

}  // namespace

std::shared_ptr<Resolver> Resolver::New(ResolverConfig cfg, std::shared_ptr<Resolver> default_resolver) {
  // Size and cache are taken out before cfg is moved into the constructor. When the config brings
  // a cache, the size goes unused.
  std::size_t size = cfg.cache_size;
  auto cache = std::move(cfg.cache);
  std::shared_ptr<Resolver> r(new Resolver(std::move(cfg)));
  r->cache_ = cache ? std::move(cache) : std::make_shared<LruDnsCache>(size);
  r->default_resolver_ = std::move(default_resolver);
  return r;
}

void Resolver::ResetConnection() {
  for (const auto& c : cfg_.main) c->ResetConnection();
  for (const auto& c : cfg_.fallback) c->ResetConnection();
  if (default_resolver_) default_resolver_->ResetConnection();
}

// Works under a context of its own, because the caller's may already be over, and copies the
// message for the same reason. The result is dropped; what counts is the cache entry that Exchange
// writes.
void Resolver::RefreshInBackground(async::Executor ex, const Message& m) {
  auto self = shared_from_this();
  async::Spawn(ex, [self, m]() -> async::awaitable<void> {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kExchangeTimeout);
    co_await self->ExchangeWithoutCache(ctx, m);
    cancel();
  });
}

async::awaitable<Result<Message>> Resolver::ExchangeContext(ContextPtr ctx, const Message& m) {
  // Checked first because everything below reads question[0] without asking again.
  if (m.question.empty()) co_return Fail("should have one question at least");
  const Question& q = m.question[0];
  auto ex = co_await asio::this_coro::executor;
  if (auto hit = GetMsgFromCache(*cache_, q.name, q.qtype, q.qclass)) {
    log::Debugln("[DNS] cache hit {} --> {}, expire at {}", TrimDots(q.name), MsgToLogString(hit->msg),
                 LocalTimeText(hit->expiry));
    SysTime now = DefaultClock().Now();
    Message answer = std::move(hit->msg);
    // The cached message may hold the id of an earlier query, and the client matches answers by
    // id.
    answer.header.id = m.header.id;
    // An expired entry is still served, so the caller does not wait. The TTL of 1 keeps it from
    // being held for long while the refresh fetches a new one.
    if (hit->expiry < now) {
      SetMsgTTL(answer, 1);
      RefreshInBackground(ex, m);
    } else {
      // Rounds down to whole seconds: 29.7 s left becomes 29.
      auto left = std::chrono::duration_cast<std::chrono::seconds>(hit->expiry - now).count();
      UpdateMsgTTL(answer, static_cast<std::uint32_t>(left));
    }
    co_return answer;
  }
  auto r = co_await ExchangeWithoutCache(ctx, m);
  // The caller gets its error now, while a fresh attempt may fill the cache for the next query.
  if (!r && IsTimeoutOrCanceled(r.error())) RefreshInBackground(ex, m);
  co_return r;
}

// Calls with the same question key share one run of Exchange. The failure counter belongs to this
// call and travels inside fn, so the retry adds to the same count.
async::awaitable<Result<Message>> Resolver::ExchangeWithoutCache(ContextPtr ctx, Message m) {
  std::string key = QuestionKey(m.question[0]);
  auto failures = std::make_shared<int>(0);
  auto self = shared_from_this();
  auto fn = [self, m, failures]() { return self->Exchange(m, failures); };
  auto out = co_await group_.Do(key, fn);
  // A caller that shared its result starts no retry, which keeps a crowd of waiters from each
  // starting one. The retry goes to group_ directly and not through this function, so it schedules
  // no further retry.
  if (!out.value && !out.shared && *failures < 3) {
    // Nobody waits for the retry; its success fills the cache.
    auto ex = co_await asio::this_coro::executor;
    async::Spawn(ex, [self, key, fn]() -> async::awaitable<void> { co_await self->group_.Do(key, fn); });
  }
  // If the context ended and there is no answer, its error takes precedence; an answer that did
  // arrive is still returned.
  if (auto err = ctx->Err(); err && !out.value) co_return Fail(*err);
  co_return std::move(out.value);
}

async::awaitable<Result<Message>> Resolver::Exchange(Message m, std::shared_ptr<int> failures) {
  // Its own time limit: one caller giving up must not cut short what others share.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kExchangeTimeout);
  // Cancels on each way out, which also ends the context of a fallback query that IpExchange left
  // running.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  // Refers into m, which is taken by value and so lives in the coroutine frame across the awaits
  // below.
  const Question& q = m.question[0];
  Result<BatchResult> r = Fail("no exchange");
  // Address queries go through the main and fallback choice; other types use a matching policy or
  // the main clients, never the fallback.
  if (IsIPRequest(q)) {
    r = co_await IpExchange(ctx, m);
  } else {
    auto clients = MatchPolicy(m);
    if (clients.empty()) clients = cfg_.main;
    r = co_await BatchExchange(ctx, clients, m);
  }
  if (!r) {
    ++*failures;
    co_return Fail(r.error());
  }
  if (r->cache) PutMsgToCache(*cache_, q.name, q.qtype, q.qclass, r->msg);
  co_return std::move(r->msg);
}

// The first policy that returns clients wins, so their order matters. An empty result means that
// no policy applies and the caller chooses for itself.
std::vector<DnsClientPtr> Resolver::MatchPolicy(const Message& m) const {
  if (cfg_.policy.empty() || m.question.empty()) return {};
  std::string name = TrimDots(m.question[0].name);
  if (name.empty()) return {};
  for (const auto& p : cfg_.policy) {
    auto c = p->Match(name);
    if (!c.empty()) return c;
  }
  return {};
}

// Needs both fallback clients and domain filters; one matching filter is enough to pass over the
// main clients altogether.
bool Resolver::ShouldOnlyQueryFallback(const Message& m) const {
  if (cfg_.fallback.empty() || cfg_.fallback_domain_filters.empty() || m.question.empty()) return false;
  std::string name = TrimDots(m.question[0].name);
  if (name.empty()) return false;
  for (const auto& f : cfg_.fallback_domain_filters)
    if (f->MatchDomain(name)) return true;
  return false;
}

// Rejects a failure, an answer without addresses, and an answer in which any address matches a
// filter: with two addresses and a match on the second, the whole answer is refused.
bool Resolver::MainAccepted(const Result<BatchResult>& r) const {
  if (!r) return false;
  auto ips = MsgToIP(r->msg);
  if (ips.empty()) return false;
  for (const auto& ip : ips)
    for (const auto& f : cfg_.fallback_ip_filters)
      if (f->MatchIp(ip)) return false;
  return true;
}

// Tries the choices in order: policy, fallback alone for filtered domains, main alone when there
// is no fallback. Past these, main is asked and the fallback's answer is used if main's is
// rejected.
async::awaitable<Result<BatchResult>> Resolver::IpExchange(ContextPtr ctx, Message m) {
  if (auto clients = MatchPolicy(m); !clients.empty()) co_return co_await BatchExchange(ctx, clients, m);
  if (ShouldOnlyQueryFallback(m)) co_return co_await BatchExchange(ctx, cfg_.fallback, m);
  if (cfg_.fallback.empty()) co_return co_await BatchExchange(ctx, cfg_.main, m);

  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Slot<Result<BatchResult>>> fallback;
  auto start_fallback = [&] {
    fallback = std::make_shared<Slot<Result<BatchResult>>>();
    // Copies all it needs, since the task may outlive this coroutine when main's answer is
    // accepted.
    auto task = [slot = fallback, ctx, clients = cfg_.fallback, m]() -> async::awaitable<void> {
      slot->Put(co_await BatchExchange(ctx, clients, m));
    };
    async::Spawn(ex, std::move(task));
  };
  // Started before main, the fallback runs alongside it and saves time on a rejection; in lazy
  // mode it starts after the rejection and spares the extra query otherwise.
  if (!cfg_.fallback_lazy_query) start_fallback();
  auto main = co_await BatchExchange(ctx, cfg_.main, m);
  if (MainAccepted(main)) co_return main;
  if (!fallback) start_fallback();
  co_await fallback->ready.Wait();
  // Take cannot be empty here, because Put stores the value before it opens the latch.
  co_return *fallback->Take();
}

async::awaitable<Result<IpList>> Resolver::LookupOne(ContextPtr ctx, std::string host, std::uint16_t qtype) {
  if (auto ip = net::IpAddr::Parse(host)) {
    net::IpAddr a = ip->Is4In6() ? net::IpAddr::V4(ip->As4()) : *ip;
    bool want4 = qtype == type::kA;
    if (a.Is4() != want4) co_return Fail(ErrIPFamily());
    co_return IpList{a};
  }
  Message q = Message::Query(host, qtype, RandomId());
  auto r = co_await ExchangeContext(ctx, q);
  if (!r) co_return Fail(r.error());
  auto ips = MsgToIP(*r);
  // An answer that arrives without addresses is turned into an error, so a list from here has at
  // least one entry.
  if (ips.empty()) co_return Fail(ErrNoIP());
  co_return ips;
}

async::awaitable<Result<IpList>> Resolver::LookupIPv4(ContextPtr ctx, std::string host) {
  return LookupOne(std::move(ctx), std::move(host), type::kA);
}

async::awaitable<Result<IpList>> Resolver::LookupIPv6(ContextPtr ctx, std::string host) {
  return LookupOne(std::move(ctx), std::move(host), type::kAAAA);
}

// Asks for both families at once. The A half is awaited in full, and then the AAAA half gets a
// short extra wait.
async::awaitable<Result<IpList>> Resolver::LookupIP(ContextPtr ctx, std::string host) {
  auto ex = co_await asio::this_coro::executor;
  // One latch for whichever comes first: the AAAA half or the timer.
  struct Dual {
    singleflight::Latch first{1};
    std::mutex mu;
    // Separate from v6, so that a finished but failed lookup can be told from one still running.
    bool v6_done = false;
    std::optional<IpList> v6;
  };
  auto dual = std::make_shared<Dual>();
  auto self = shared_from_this();
  auto v6_task = [self, dual, ctx, host]() -> async::awaitable<void> {
    auto r = co_await self->LookupOne(ctx, host, type::kAAAA);
    {
      std::lock_guard lock(dual->mu);
      dual->v6_done = true;
      if (r) dual->v6 = std::move(*r);
    }
    dual->first.Done();
  };
  async::Spawn(ex, std::move(v6_task));
  auto v4 = co_await LookupOne(ctx, host, type::kA);

  // Counted from the end of the A lookup, not from the start of the call. Zero or a negative
  // setting means 100 ms.
  Duration wait = cfg_.ipv6_timeout > Duration::zero() ? cfg_.ipv6_timeout : Duration(100ms);
  auto timer_stop = std::make_shared<asio::cancellation_signal>();
  auto timer = [dual, wait, keep = timer_stop]() -> async::awaitable<void> {
    // The AAAA task may open the same latch later, so the latch has to accept a second Done.
    if (co_await DefaultClock().Sleep(wait)) dual->first.Done();
  };
  asio::co_spawn(ex, std::move(timer), asio::bind_cancellation_slot(timer_stop->slot(), asio::detached));
  co_await dual->first.Wait();
  // The timer is no longer needed once the wait is over; its sleep would otherwise run on to the
  // end.
  timer_stop->emit(asio::cancellation_type::terminal);

  std::lock_guard lock(dual->mu);
  if (!dual->v6_done) co_return v4 ? std::move(*v4) : IpList{};
  if (!dual->v6 && !v4) co_return Fail(ErrNoIP());
  // IPv4 addresses come first and IPv6 ones are appended, so a caller that takes the first entry
  // prefers IPv4.
  IpList out = v4 ? std::move(*v4) : IpList{};
  if (dual->v6) out.insert(out.end(), dual->v6->begin(), dual->v6->end());
  co_return out;
}

// Returns the first ECH parameter found in the HTTPS records, in answer order. Both the record
// type and the data variant are checked, and records without the parameter are passed over.
async::awaitable<Result<std::vector<std::uint8_t>>> Resolver::ResolveECH(ContextPtr ctx, std::string host) {
  Message q = Message::Query(host, type::kHTTPS, RandomId());
  auto r = co_await ExchangeContext(ctx, q);
  if (!r) co_return Fail(r.error());
  for (const auto& rr : r->answer) {
    const auto* s = std::get_if<rdata::SVCB>(&rr.data);
    if (rr.rtype != type::kHTTPS || s == nullptr) continue;
    for (const auto& p : s->params)
      if (p.key == svc::kEch) co_return p.value;
  }
  co_return Fail("no ECH config found in DNS records");
}

}  // namespace bk::dns
