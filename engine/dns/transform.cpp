/*
 * Turns configured nameservers into upstream clients and adds the per-server options as wrappers
 * around them. Transform picks a transport by Net, and RewrapClient puts the subnet wrapper around
 * it and the disabled-types wrapper outermost. A query therefore meets the type filter first, then
 * gets its client subnet, then reaches the transport; the response comes back through the same
 * filter. A server that cannot be built as asked, such as one with an unknown rcode name, becomes
 * a client that fails its queries, so it does not stop the other servers from loading.
 */
#include "engine/dns/transform.h"

#include "engine/common/net/addr.h"
#include "engine/component/cidr/prefix.h"
#include "engine/dns/dhcp_client.h"
#include "engine/dns/doh_client.h"
#include "engine/dns/msg.h"
#include "engine/dns/plain_client.h"
#include "engine/dns/system_client.h"
#include "engine/dns/tls_client.h"
#include "engine/log/log.h"

#include <charconv>
#include <set>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::dns {

using namespace dnsmsg;
using ParamMap = std::map<std::string, std::string>;

namespace {

// The comparison is exact, so a value such as "True" or "yes" counts as off.
bool Flag(const ParamMap& p, const std::string& key) {
  auto it = p.find(key);
  return it != p.end() && it->second == "true";
}

// These keys are read by the wrappers and not by the transport. TransportEqual skips them, so a
// new wrapper option has to be added here too, or changing it would count as a change of
// transport.
bool IsClientOption(const std::string& key) {
  return key == "disable-ipv4" || key == "disable-ipv6" || key.starts_with("disable-qtype-") || key == "ecs" ||
         key == "ecs-override";
}

// Transports this build does not have yet fail every query plainly.
class UnavailableClient final : public DnsClient {
 public:
  UnavailableClient(std::string addr, std::string why) : addr_(std::move(addr)), why_(std::move(why)) {}
  std::string Address() const override { return addr_; }
  async::awaitable<Result<Message>> ExchangeContext(ContextPtr, const Message&) override { co_return Fail(why_); }

 private:
  std::string addr_, why_;
};

// Works in both directions. A query with a disabled type in any of its questions is answered empty
// without going upstream, and records of those types are removed from all three sections of a
// response to other queries.
class DisableTypesClient final : public DnsClient {
 public:
  DisableTypesClient(DnsClientPtr c, std::set<std::uint16_t> types) : c_(std::move(c)), types_(std::move(types)) {}
  std::string Address() const override { return c_->Address(); }
  void ResetConnection() override { c_->ResetConnection(); }
  DnsClientPtr Unwrap() const override { return c_; }
  async::awaitable<Result<Message>> ExchangeContext(ContextPtr ctx, const Message& q) override {
    for (const auto& question : q.question)
      if (types_.count(question.qtype)) co_return HandleMsgWithEmptyAnswer(q);
    auto r = co_await c_->ExchangeContext(ctx, q);
    if (!r) co_return r;
    auto drop = [this](const RR& rr) { return types_.count(rr.rtype) > 0; };
    std::erase_if(r->answer, drop);
    std::erase_if(r->ns, drop);
    std::erase_if(r->extra, drop);
    co_return r;
  }

 private:
  DnsClientPtr c_;
  std::set<std::uint16_t> types_;
};

// Adds the configured subnet to a copy, since the caller's query is const and must stay as it was.
// The result of SetEdns0Subnet is ignored because a kept existing option is a normal outcome: the
// query goes upstream either way.
class Edns0SubnetClient final : public DnsClient {
 public:
  Edns0SubnetClient(DnsClientPtr c, net::IpAddr addr, int bits, bool override_existing)
      : c_(std::move(c)), addr_(std::move(addr)), bits_(bits), override_(override_existing) {}
  std::string Address() const override { return c_->Address(); }
  void ResetConnection() override { c_->ResetConnection(); }
  DnsClientPtr Unwrap() const override { return c_; }
  async::awaitable<Result<Message>> ExchangeContext(ContextPtr ctx, const Message& q) override {
    Message copy = q;
    SetEdns0Subnet(copy, addr_, bits_, override_);
    co_return co_await c_->ExchangeContext(ctx, copy);
  }

 private:
  DnsClientPtr c_;
  net::IpAddr addr_;
  int bits_;
  bool override_;
};

}  // namespace

bool NameServer::Equal(const NameServer& o) const {
  return Net == o.Net && Addr == o.Addr && ProxyName == o.ProxyName && PreferH3 == o.PreferH3 && Params == o.Params;
}

// Compares parameters in both directions, since one pass finds only keys that the other side lacks
// or holds with another value. With {} against {"disable-reuse": "true"}, the first pass succeeds
// on the empty map and the second one finds the difference. A missing key and the value "false"
// count as different.
bool NameServer::TransportEqual(const NameServer& o) const {
  if (Net != o.Net || Addr != o.Addr || ProxyName != o.ProxyName || PreferH3 != o.PreferH3) return false;
  auto covered = [](const ParamMap& a, const ParamMap& b) {
    for (const auto& [k, v] : a) {
      if (IsClientOption(k)) continue;
      auto it = b.find(k);
      if (it == b.end() || it->second != v) return false;
    }
    return true;
  };
  return covered(Params, o.Params) && covered(o.Params, Params);
}

// Returns false only when the message already has a client subnet and overriding is off; the
// message is then unchanged. Otherwise the OPT record is created if needed, and the option is
// replaced in place or appended. bits must fit the address family, as it is narrowed to 8 bits
// unchecked.
bool SetEdns0Subnet(Message& m, const net::IpAddr& addr, int bits, bool override_existing) {
  RR* opt = m.Opt();
  if (opt == nullptr) {
    m.extra.push_back(RR{".", type::kOPT, 0, 0, rdata::OPT{}});
    opt = &m.extra.back();
  }
  auto* o = std::get_if<rdata::OPT>(&opt->data);
  if (o == nullptr) {
    opt->data = rdata::OPT{};
    o = std::get_if<rdata::OPT>(&opt->data);
  }
  EdnsOption* existing = nullptr;
  for (auto& e : o->options)
    if (e.code == kEdnsClientSubnet) existing = &e;
  if (existing && !override_existing) return false;
  ClientSubnet s;
  s.family = addr.Is4() ? 1 : 2;
  s.source_prefix = static_cast<std::uint8_t>(bits);
  if (existing) {
    // A replaced option passes on its scope prefix if it can be unpacked; a new one keeps the
    // default.
    if (auto old = UnpackClientSubnet(*existing)) s.scope_prefix = old->scope_prefix;
  }
  auto bytes = addr.Bytes();
  s.address.assign(bytes.begin(), bytes.end());
  EdnsOption packed = PackClientSubnet(s);
  if (existing) {
    *existing = std::move(packed);
  } else {
    o->options.push_back(std::move(packed));
  }
  return true;
}

DnsClientPtr WrapClientWithDisableTypes(DnsClientPtr c, const ParamMap& params) {
  std::set<std::uint16_t> types;
  if (Flag(params, "disable-ipv4")) types.insert(type::kA);
  if (Flag(params, "disable-ipv6")) types.insert(type::kAAAA);
  for (const auto& [k, v] : params) {
    if (!k.starts_with("disable-qtype-") || v != "true") continue;
    // 14 is the length of "disable-qtype-", so "disable-qtype-65" leaves "65".
    std::string_view num = std::string_view(k).substr(14);
    std::uint16_t t = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), t);
    // The whole rest must be a number that fits 16 bits: "65x" stops early, and "65536" is out of
    // range. Such keys are skipped without an error.
    if (ec != std::errc() || p != num.data() + num.size() || num.empty()) continue;
    if (TypeString(t).starts_with("TYPE")) continue;  // no record form in the codec
    types.insert(t);
  }
  // With nothing to disable the client is returned as it came, so no idle layer is added.
  if (types.empty()) return c;
  return std::make_shared<DisableTypesClient>(std::move(c), std::move(types));
}

DnsClientPtr WrapClientWithEdns0Subnet(DnsClientPtr c, const ParamMap& params) {
  auto it = params.find("ecs");
  if (it == params.end() || it->second.empty()) return c;
  net::IpAddr addr;
  int bits = -1;
  if (auto p = component::cidr::Prefix::Parse(it->second)) {
    addr = p->addr;
    bits = p->bits;
  } else if (auto ip = net::IpAddr::Parse(it->second)) {
    addr = ip->WithZone("");
    bits = addr.BitLen();
  } else {
    log::Warnln("DNS [{}] config with invalid ecs: {}", c->Address(), it->second);
    return c;
  }
  log::Debugln("DNS [{}] config with ecs: {}/{}", c->Address(), addr.String(), bits);
  return std::make_shared<Edns0SubnetClient>(std::move(c), addr, bits, Flag(params, "ecs-override"));
}

// Strips every wrapper before adding new ones, so repeated calls do not stack layers, and options
// missing from params disappear. The transport underneath is kept with its state.
DnsClientPtr RewrapClient(DnsClientPtr c, const ParamMap& params) {
  while (auto inner = c->Unwrap()) c = std::move(inner);
  return WrapClientWithDisableTypes(WrapClientWithEdns0Subnet(std::move(c), params), params);
}

std::vector<DnsClientPtr> Transform(const std::vector<NameServer>& servers, DnsDialerPtr dialer,
                                    const std::string& resolv_conf) {
  std::vector<DnsClientPtr> out;
  for (const auto& s : servers) {
    DnsClientPtr c;
    if (s.Net == "tls") {
      c = std::make_shared<TlsClient>(s.Addr, dialer, s.Params);
    } else if (s.Net == "https") {
      c = std::make_shared<DohClient>(s.Addr, dialer, s.PreferH3, s.Params);
    } else if (s.Net == "dhcp") {
      c = std::make_shared<DhcpClient>(s.Addr);
    } else if (s.Net == "quic") {
      c = std::make_shared<UnavailableClient>(s.Net + "://" + s.Addr,
                                              fmt::format("{} nameservers are not available in this build", s.Net));
    } else if (s.Net == "rcode") {
      auto r = RCodeClient::New(s.Addr);
      // Both branches must have one type, hence the explicit DnsClientPtr; the other pointer
      // converts to it.
      c = r ? DnsClientPtr(*r) : std::make_shared<UnavailableClient>("rcode://" + s.Addr, r.error().Message());
    } else if (s.Net == "system") {
      c = std::make_shared<SystemClient>(resolv_conf, dialer);
    } else if (s.Net == "easytier") {
      c = std::make_shared<OverlayClient>(OverlayKind::kEasyTier, s.Addr);
    } else if (s.Net == "tailscale") {
      c = std::make_shared<OverlayClient>(OverlayKind::kTailscale, s.Addr);
    } else {
      // An empty Net and any value not matched above end up here, with Net passed on unchanged.
      c = std::make_shared<PlainClient>(s.Addr, s.Net, dialer);
    }
    out.push_back(RewrapClient(std::move(c), s.Params));
  }
  return out;
}

}  // namespace bk::dns
