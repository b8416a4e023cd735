/*
 * Answers DNS queries through a chain of coroutine steps, where a step either builds the reply
 * itself or awaits the next one. Compose nests the middlewares around a final handler, and the
 * With functions bind shared state into lambdas that start the step coroutines. The steps read
 * question[0] without checking, so a query must carry at least one question. The hosts and mapping
 * steps both record address text with its host name, which lets a later connection to an address
 * be traced to a name.
 */
#include "engine/dns/handler.h"

#include "engine/dns/msg.h"
#include "engine/log/log.h"

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::dns {

using namespace dnsmsg;

// RD and CD are copied for a standard query only; with another opcode the answer keeps the bits it
// already had. The rcode is left to the caller. The two messages must be distinct objects, because
// the answer's questions are cleared before the query's first one is read.
void SetReplyHeader(Message& answer, const Message& query) {
  answer.header.id = query.header.id;
  answer.header.response = true;
  answer.header.opcode = query.header.opcode;
  if (query.header.opcode == kOpcodeQuery) {
    answer.header.recursion_desired = query.header.recursion_desired;
    answer.header.checking_disabled = query.header.checking_disabled;
  }
  answer.question.clear();
  if (!query.question.empty()) answer.question.push_back(query.question.front());
}

// Wraps from the back of the list so that the first middleware ends up outermost and sees the
// query first: {A, B} with L gives A(B(L)). An empty list returns the last handler unchanged.
Handler Compose(const std::vector<Middleware>& middlewares, Handler last) {
  Handler h = std::move(last);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

namespace {

// Replies with an address taken from a pool instead of asking upstream. The query is held by
// reference across the awaits, so the caller must keep it alive until the coroutine finishes; the
// other arguments are copied into the frame.
async::awaitable<Result<Message>> FakeIPStep(Handler next, std::shared_ptr<const fakeip::Skipper> skipper,
                                             std::shared_ptr<fakeip::Pool> pool4, std::shared_ptr<fakeip::Pool> pool6,
                                             std::uint32_t ttl, ContextPtr ctx, const Message& q) {
  const Question& question = q.question[0];
  std::string host = TrimDots(question.name);
  // A null skipper exempts no name; an exempted name goes down the chain and gets its ordinary
  // answer.
  if (skipper && skipper->ShouldSkipped(host)) co_return co_await next(ctx, q);
  RR rr;
  switch (question.qtype) {
    case type::kA:
      // With no pool for this family the reply is an empty success, not a forwarded query, so no
      // upstream address reaches the client.
      if (!pool4) co_return HandleMsgWithEmptyAnswer(q);
      rr = RR::MakeA(question.name, ttl, pool4->Lookup(host).As4());
      break;
    case type::kAAAA:
      if (!pool6) co_return HandleMsgWithEmptyAnswer(q);
      rr = RR::MakeAAAA(question.name, ttl, pool6->Lookup(host).As16());
      break;
    case type::kSVCB:
    case type::kHTTPS:
      // These records can carry address hints, which would lead the client past the pool
      // addresses.
      co_return HandleMsgWithEmptyAnswer(q);
    default:
      co_return co_await next(ctx, q);
  }
  // The copy keeps the query's other sections, so the TTL call below touches them too, except for
  // an OPT record.
  Message m = q;
  m.answer = {std::move(rr)};
  SetMsgTTL(m, ttl);
  SetReplyHeader(m, q);
  m.header.rcode = rcode::kSuccess;
  m.header.authoritative = true;
  m.header.recursion_available = true;
  co_return m;
}

// Seconds. Used for the records made from hosts entries and for the lifetime of the mapping
// entries that go with them.
constexpr std::uint32_t kHostsTTL = 10;

// Has three outcomes: a direct reply from a hosts entry, a query for the alias target further down
// the chain, or the unchanged query passed on.
async::awaitable<Result<Message>> HostsStep(Handler next, std::shared_ptr<const resolver::Hosts> hosts,
                                            hosts::HostsReader* system, std::shared_ptr<MappingCache> mapping,
                                            ContextPtr ctx, const Message& q) {
  const Question& question = q.question[0];
  if (!IsIPRequest(question)) co_return co_await next(ctx, q);
  std::string host = TrimDots(question.name);
  // Other types were passed on above, so this is true for CNAME alone.
  bool want_alias = question.qtype != type::kA && question.qtype != type::kAAAA;
  auto found = hosts->Search(host, want_alias, system);
  if (found.found) {
    Message m = q;
    SysTime now = DefaultClock().Now();
    if (question.qtype == type::kCNAME) {
      m.answer.insert(m.answer.begin(), RR::MakeCNAME(question.name, kHostsTTL, found.value->Domain + "."));
    } else {
      for (const auto& ip : found.value->IPs) {
        if (question.qtype == type::kA && ip.Is4()) {
          m.answer.push_back(RR::MakeA(question.name, kHostsTTL, ip.As4()));
        } else if (question.qtype == type::kAAAA && ip.Is6()) {
          m.answer.push_back(RR::MakeAAAA(question.name, kHostsTTL, ip.As16()));
        } else {
          // Addresses of the other family are dropped: a host that has just an IPv4 address
          // answers AAAA with success and no records.
          continue;
        }
        if (mapping) mapping->SetWithExpire(ip.String(), host, now + std::chrono::seconds(kHostsTTL));
      }
    }
    SetReplyHeader(m, q);
    m.header.rcode = rcode::kSuccess;
    m.header.authoritative = true;
    m.header.recursion_available = true;
    co_return m;
  }
  if (found.value && found.value->IsDomain) {
    Message aliased = q;
    std::string target = found.value->Domain + ".";
    // Later steps see the target as the question, so whatever they log or record is under that
    // name, not the one the client asked for.
    aliased.question[0].name = target;
    auto r = co_await next(ctx, aliased);
    if (!r) co_return r;
    // The client must see its own id and question again. For a.test aliased to b.test, the CNAME
    // goes first and links a.test to the b.test records that follow.
    r->header.id = q.header.id;
    r->question = q.question;
    r->answer.insert(r->answer.begin(), RR::MakeCNAME(question.name, kHostsTTL, target));
    co_return r;
  }
  co_return co_await next(ctx, q);
}

bool IsGlobalUnicast(const net::IpAddr& ip) {
  if (!ip.IsValid() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast() || ip.IsLinkLocalUnicast())
    return false;
  if (ip.Is4() && ip.As4() == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return false;
  return true;
}

// Queries first, then records every usable address of the reply. The host stored is the question's
// name, not the record's owner, so an address reached through a CNAME still maps to the name the
// client asked for.
async::awaitable<Result<Message>> MappingStep(Handler next, std::shared_ptr<MappingCache> mapping, ContextPtr ctx,
                                              const Message& q) {
  if (!IsIPRequest(q.question[0])) co_return co_await next(ctx, q);
  auto r = co_await next(ctx, q);
  if (!r) co_return r;
  std::string host = TrimDots(q.question[0].name);
  SysTime now = DefaultClock().Now();
  for (const auto& rr : r->answer) {
    net::IpAddr ip;
    if (const auto* a = std::get_if<rdata::A>(&rr.data)) {
      ip = net::IpAddr::V4(a->addr);
    } else if (const auto* a6 = std::get_if<rdata::AAAA>(&rr.data)) {
      ip = net::IpAddr::V6(a6->addr);
      if (ip.Is4In6()) ip = net::IpAddr::V4(ip.As4());
    } else {
      continue;
    }
    if (!IsGlobalUnicast(ip)) continue;
    // A zero TTL would make the entry expire at the moment it is stored, so it gets one second.
    auto ttl = std::chrono::seconds(rr.ttl == 0 ? 1 : rr.ttl);
    mapping->SetWithExpire(ip.String(), host, now + ttl);
  }
  co_return r;
}

async::awaitable<Result<Message>> ResolverStep(bool ipv6, std::shared_ptr<Resolver> resolver, ContextPtr ctx,
                                               const Message& q) {
  if (!ipv6 && q.question[0].qtype == type::kAAAA) co_return HandleMsgWithEmptyAnswer(q);
  auto r = co_await resolver->ExchangeContext(ctx, q);
  if (!r) {
    log::Debugln("[DNS Server] Exchange {} failed: {}", QuestionKey(q.question[0]), r.error().Message());
    co_return r;
  }
  // Puts the client's id, flags and question over those of the resolver's reply; the rcode stays
  // as the resolver gave it.
  SetReplyHeader(*r, q);
  r->header.authoritative = true;
  co_return r;
}

}  // namespace

Middleware WithHosts(std::shared_ptr<const resolver::Hosts> hosts, hosts::HostsReader* system,
                     std::shared_ptr<MappingCache> mapping) {
  return [=](Handler next) -> Handler {
    // The captures are passed by value into the coroutine, so its frame owns them and does not
    // depend on this lambda staying alive.
    return [=](ContextPtr ctx, const Message& q) { return HostsStep(next, hosts, system, mapping, ctx, q); };
  };
}

Middleware WithFakeIP(std::shared_ptr<const fakeip::Skipper> skipper, std::shared_ptr<fakeip::Pool> pool4,
                      std::shared_ptr<fakeip::Pool> pool6, std::uint32_t ttl) {
  return [=](Handler next) -> Handler {
    return [=](ContextPtr ctx, const Message& q) { return FakeIPStep(next, skipper, pool4, pool6, ttl, ctx, q); };
  };
}

// The cache must not be null: unlike the hosts step, the mapping step uses it without a check.
Middleware WithMapping(std::shared_ptr<MappingCache> mapping) {
  return [=](Handler next) -> Handler {
    return [=](ContextPtr ctx, const Message& q) { return MappingStep(next, mapping, ctx, q); };
  };
}

// Ends the chain: it returns a Handler and takes no next.
Handler WithResolver(bool ipv6, std::shared_ptr<Resolver> resolver) {
  return [=](ContextPtr ctx, const Message& q) { return ResolverStep(ipv6, resolver, ctx, q); };
}

}  // namespace bk::dns
