/*
 * Finds the host name in the first bytes of a connection or packet and writes it into the
 * metadata. NewDispatcher builds the sniffers; both sniffing paths then begin with shouldOverride
 * and change the metadata only after domainCanReplace agrees. TCPSniff also keeps a failure count
 * per destination and lets sniffDomain peek, within time limits, until a sniffer names a host.
 * UDPSniff does not wait: it wraps the sender for a multi-packet sniffer or tries the one packet
 * at hand.
 */
#include "engine/component/sniffer/dispatcher.h"

#include "engine/common/clock/clock.h"
#include "engine/component/sniffer/http_sniffer.h"
#include "engine/component/sniffer/quic_sniffer.h"
#include "engine/component/sniffer/tls_sniffer.h"
#include "engine/log/log.h"

#include <algorithm>
#include <chrono>

namespace bk::component::sniffer {

namespace {

using constant::sniffer::Type;

// Also the order in which sniffers are built and tried, whatever the order in the config.
constexpr Type kKinds[] = {Type::TLS, Type::HTTP, Type::QUIC};
// The most bytes sniffDomain will wait for at a sniffer's request.
constexpr std::size_t kMaxWanted = 65536;
constexpr auto kPeekTimeout = std::chrono::seconds(1);

bool Serves(const constant::sniffer::Sniffer& s, constant::NetWork want) {
  return s.SupportNetwork() == want || s.SupportNetwork() == constant::NetWork::ALLNet;
}

std::string IpText(const net::IpAddr& ip) { return ip.IsValid() ? ip.String() : "<nil>"; }

}  // namespace

bool IsDomainName(std::string_view s) {
  if (s.empty() || s.size() > 254 || (s.size() == 254 && s.back() != '.')) return false;
  bool non_numeric = false;
  // Starting as if after a dot makes a leading '.' or '-' fail the same tests as one inside the
  // name.
  char last = '.';
  std::size_t part_len = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      non_numeric = true;
      ++part_len;
    } else if (c >= '0' && c <= '9') {
      ++part_len;
    } else if (c == '-') {
      if (last == '.') return false;
      ++part_len;
      non_numeric = true;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (part_len > 63 || part_len == 0) return false;
      part_len = 0;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || part_len > 63) return false;
  return non_numeric;
}

Result<constant::sniffer::SnifferPtr> NewSniffer(Type type, bool, PortRanges ports) {
  const std::uint16_t def = type == Type::HTTP ? 80 : 443;
  // BaseSniffer reads an empty list as every port, so the protocol's usual port is filled in here.
  if (ports.empty()) ports.push_back(utils::Range<std::uint16_t>(def, def));
  switch (type) {
    case Type::TLS:
      return std::make_shared<TLSSniffer>(std::make_shared<BaseSniffer>(std::move(ports), constant::NetWork::TCP));
    case Type::HTTP:
      return std::make_shared<HTTPSniffer>(std::make_shared<BaseSniffer>(std::move(ports), constant::NetWork::TCP));
    case Type::QUIC:
      return std::make_shared<QUICSniffer>(std::make_shared<BaseSniffer>(std::move(ports), constant::NetWork::UDP));
  }
  return Fail(ErrorUnsupportedSniffer());
}

Dispatcher::Dispatcher()
    : skipList_(std::make_shared<lru::LruCache<std::string, std::uint8_t>>(
          std::initializer_list<lru::Option>{lru::WithSize(128), lru::WithAge(600)})) {}

// Returns a usable pointer in each case: on an error it is a fresh Dispatcher with none of the
// config applied, next to the error.
std::pair<DispatcherPtr, std::optional<Error>> NewDispatcher(const Config& cfg) {
  auto d = std::make_shared<Dispatcher>();
  d->enable_ = cfg.Enable;
  d->forceDomain_ = cfg.ForceDomain;
  d->skipSrcAddress_ = cfg.SkipSrcAddress;
  d->skipDstAddress_ = cfg.SkipDstAddress;
  d->skipDomain_ = cfg.SkipDomain;
  d->forceDnsMapping_ = cfg.ForceDnsMapping;
  d->parsePureIp_ = cfg.ParsePureIp;
  for (Type kind : kKinds) {
    auto it = cfg.Sniffers.find(kind);
    if (it == cfg.Sniffers.end()) continue;
    auto s = NewSniffer(kind, it->second.OverrideDest, it->second.Ports);
    if (!s) {
      log::Errorln("Sniffer name[{}] is error", kind);
      return {std::make_shared<Dispatcher>(), s.error()};
    }
    d->sniffers_.push_back({*s, it->second});
  }
  // The loop above visits known kinds only, so a surplus in the config, say three entries against
  // two built, means an unknown kind; the search below is just for the log.
  if (cfg.Sniffers.size() > d->sniffers_.size()) {
    for (const auto& [kind, _] : cfg.Sniffers) {
      if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) {
        log::Errorln("Sniffer name[{}] is error", kind);
        break;
      }
    }
    return {std::make_shared<Dispatcher>(), ErrorUnsupportedSniffer()};
  }
  return {d, std::nullopt};
}

bool Dispatcher::forced(const std::string& host) const {
  return std::any_of(forceDomain_.begin(), forceDomain_.end(), [&](const auto& m) { return m->MatchDomain(host); });
}

// The skip lists win over everything else, even a forced domain. After them, a bare IP with
// parsePureIp_, a RedirHost mapping with forceDnsMapping_, or a forced host is enough.
bool Dispatcher::shouldOverride(const constant::Metadata& m) const {
  for (const auto& s : skipDstAddress_) {
    if (s->MatchIp(m.DstIP)) return false;
  }
  for (const auto& s : skipSrcAddress_) {
    if (s->MatchIp(m.SrcIP)) return false;
  }
  if (m.Host.empty() && parsePureIp_) return true;
  if (m.DNSMode == constant::DNSMode::RedirHost && forceDnsMapping_) return true;
  return forced(m.Host);
}

bool Dispatcher::domainCanReplace(const std::string& host) const {
  if (host == "." || !IsDomainName(host)) return false;
  return std::none_of(skipDomain_.begin(), skipDomain_.end(), [&](const auto& m) { return m->MatchDomain(host); });
}

// SniffHost is set in either case; Host changes only with override_dest. DstIP is cleared along
// with it, so the new name is not paired with the old address. The log comes first because it
// prints the old host.
void Dispatcher::replaceDomain(constant::Metadata& m, const std::string& host, bool override_dest) const {
  m.SniffHost = host;
  if (override_dest) {
    log::Debugln("[Sniffer] Sniff {} [{}]-->[{}] success, replace domain [{}]-->[{}]", m.NetWork, m.SourceDetail(),
                 m.RemoteAddress(), m.Host, host);
    m.Host = host;
    m.DstIP = net::IpAddr();
  }
  m.DNSMode = constant::DNSMode::Normal;
}

void Dispatcher::cacheSniffFailed(const std::string& key) {
  skipList_->Compute(key, [](std::uint8_t old, bool loaded) {
    const std::uint8_t count = loaded ? old : 0;
    // Stops at 6, the first value that TCPSniff's "> 5" test refuses, so the sixth failure in a
    // row is the last one sniffed and the counter cannot wrap.
    return std::pair<std::uint8_t, bool>(count < 6 ? count + 1 : 6, false);
  });
}

// Returns true only if the metadata was changed. The cheap checks come first, so a connection that
// no sniffer serves is never made to wait for data.
net::awaitable<bool> Dispatcher::TCPSniff(std::shared_ptr<net::BufferedConn> conn, constant::MetadataPtr m) {
  if (!shouldOverride(*m)) co_return false;
  const bool any = std::any_of(sniffers_.begin(), sniffers_.end(), [&](const configuredSniffer& s) {
    return Serves(*s.sniffer, constant::NetWork::TCP) && s.sniffer->SupportPort(m->DstPort);
  });
  if (!any) co_return false;
  const bool is_forced = forced(m->Host);
  // Unmap gives an IPv4 address and its IPv6-mapped form the same key. The key is taken before
  // replaceDomain can clear DstIP.
  const std::string key = net::AddrPort(m->DstIP.Unmap(), m->DstPort).String();
  // Forced hosts ignore the failure count and do not add to it.
  if (!is_forced) {
    if (auto count = skipList_->Get(key); count && *count > 5) {
      log::Debugln("[Sniffer] Skip sniffing[{}] due to multiple failures", key);
      co_return false;
    }
  }
  auto sniffed = co_await sniffDomain(*conn, *m);
  if (!sniffed) {
    if (!is_forced) cacheSniffFailed(key);
    log::Debugln("[Sniffer] All sniffing sniff failed with from [{}:{}] to [{}:{}]", IpText(m->SrcIP), m->SrcPort,
                 m->Host.empty() ? IpText(m->DstIP) : m->Host, m->DstPort);
    co_return false;
  }
  // A host was found but may not be used: this neither counts as a failure nor clears earlier
  // ones.
  if (!domainCanReplace(sniffed->host)) {
    log::Debugln("[Sniffer] Skip sni[{}]", sniffed->host);
    co_return false;
  }
  skipList_->Delete(key);
  replaceDomain(*m, sniffed->host, sniffed->config->OverrideDest);
  co_return true;
}

// Works in rounds: each candidate sees all buffered bytes and either names a host, asks for more
// or drops out. The result points into sniffers_, so that list must not change while a sniff is
// running.
net::awaitable<Result<Dispatcher::Sniffed>> Dispatcher::sniffDomain(net::BufferedConn& conn, const constant::Metadata& m) {
  struct candidate {
    const configuredSniffer* s;
    std::int64_t want;
  };
  std::vector<candidate> candidates;
  for (const auto& s : sniffers_) {
    if (Serves(*s.sniffer, constant::NetWork::TCP) && s.sniffer->SupportPort(m.DstPort)) candidates.push_back({&s, 1});
  }
  if (candidates.empty()) co_return Fail(ErrorSniffFailed());

  // The read deadline is lifted again after each peek, so it does not cut off whoever reads the
  // connection next.
  auto peek = [&](std::size_t n, net::Time deadline) -> net::awaitable<Status> {
    (void)conn.SetReadDeadline(deadline);
    auto r = co_await conn.Peek(static_cast<std::ptrdiff_t>(n));
    (void)conn.SetReadDeadline(net::kNoDeadline);
    if (!r) {
      log::Debugln("[Sniffer] [{}] the data length not enough, error: {}", IpText(m.DstIP), r.error().Message());
      co_return Fail(r.error());
    }
    co_return Ok();
  };
  BK_CO_CHECK(co_await peek(1, DefaultClock().Now() + kPeekTimeout));
  // The first byte had a second of its own; all later rounds share this one, so a slow sender
  // cannot extend the wait with each new request.
  const net::Time deadline = DefaultClock().Now() + kPeekTimeout;
  // Starting with what is already buffered means that the first round needs no further data.
  std::size_t wanted = conn.Buffered();
  while (true) {
    if (candidates.empty()) co_return Fail(ErrorSniffFailed());
    // Only waiting for more than the limit is refused; bytes that are already here may still be
    // examined.
    if (wanted > kMaxWanted && conn.Buffered() < wanted) co_return Fail(net::ErrBufferFull());
    if (conn.Reader()->Size() < wanted) conn.Grow(wanted);
    BK_CO_CHECK(co_await peek(wanted, deadline));
    // More may have arrived than was asked for, so the sniffers get everything in the buffer.
    auto all = co_await conn.Peek(static_cast<std::ptrdiff_t>(conn.Buffered()));
    if (!all) co_return Fail(all.error());
    const std::span<const std::byte> data = *all;
    std::vector<candidate> next;
    for (const candidate& c : candidates) {
      // Not enough for this sniffer yet; it is kept without being run again.
      if (c.want > static_cast<std::int64_t>(data.size())) {
        next.push_back(c);
        continue;
      }
      auto host = c.s->sniffer->SniffData(data);
      if (host) {
        // An unusable name drops this sniffer but leaves the others their chance.
        if (*host == "." || !IsDomainName(*host)) continue;
        co_return Sniffed{*host, &c.s->config};
      }
      // A request that the present data already meets is dropped. Every candidate kept therefore
      // wants more than is buffered, so each round makes progress and the loop ends.
      if (auto need = NeedLength(host.error()); need && *need > static_cast<std::int64_t>(data.size())) {
        next.push_back({c.s, *need});
      }
    }
    candidates = std::move(next);
    if (!candidates.empty()) {
      // The smallest request comes first: if one sniffer wants 200 bytes and another 16, the next
      // round runs at 16 and the first one waits on.
      wanted = static_cast<std::size_t>(
          std::min_element(candidates.begin(), candidates.end(), [](auto& a, auto& b) { return a.want < b.want; })->want);
    }
  }
}

// Returns the sender that packets should go through from here on, either the given one or a
// wrapper around it.
constant::PacketSenderPtr Dispatcher::UDPSniff(const constant::PacketAdapterPtr& packet, constant::PacketSenderPtr sender) {
  constant::MetadataPtr m = packet->Metadata();
  if (!shouldOverride(*m)) return sender;
  for (const auto& s : sniffers_) {
    if (!Serves(*s.sniffer, constant::NetWork::UDP) || !s.sniffer->SupportPort(m->DstPort)) continue;
    const bool override_dest = s.config.OverrideDest;
    // The callback may run long after this call, so it holds the dispatcher by shared_ptr and a
    // copy of the flag; the dispatcher must be owned by a shared_ptr, as NewDispatcher makes it.
    constant::sniffer::ReplaceDomain replace = [self = shared_from_this(), override_dest](constant::MetadataPtr md,
                                                                                         const std::string& host) {
      if (self->domainCanReplace(host)) {
        self->replaceDomain(*md, host, override_dest);
      } else {
        log::Debugln("[Sniffer] Skip sni[{}]", host);
      }
    };
    // The first matching sniffer of this kind takes over the sender, and later sniffers are not
    // tried.
    if (auto multi = std::dynamic_pointer_cast<constant::sniffer::MultiPacketSniffer>(s.sniffer)) {
      return multi->WrapperSender(std::move(sender), std::move(replace));
    }
    // Only this packet is examined; a failure passes on to the next sniffer, while any host found
    // ends the search, even one that replace turns down.
    if (auto host = s.sniffer->SniffData(packet->Data())) {
      replace(m, *host);
      break;
    }
  }
  return sender;
}

}  // namespace bk::component::sniffer
