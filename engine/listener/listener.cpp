/*
 * Brings the running listeners in line with the wanted settings, keeping those that already match.
 * Port-based servers live in one slot per kind: a re-create call works out the address, returns if
 * the slot already has it, and otherwise closes the old server before it binds a new one. Tunnel
 * forwards and named inbounds live in maps and are patched by comparing the running set with the
 * wanted one. All of this sits in one process-wide state, where each kind has its own async mutex
 * that is held for the whole re-create or patch. Changing the LAN or bind setting moves nothing by
 * itself; the next re-create call picks it up.
 */
#include "engine/listener/listener.h"

#include "engine/adapter/inbound/listen_config.h"
#include "engine/common/async/mutex.h"
#include "engine/common/async/runtime.h"
#include "engine/listener/http/server.h"
#include "engine/listener/mixed/mixed.h"
#include "engine/listener/redir/redir.h"
#include "engine/listener/socks/server.h"
#include "engine/listener/tproxy/tproxy.h"
#include "engine/listener/tunnel/tunnel.h"
#include "engine/log/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::listener {
namespace {

// A null slot means that server is not running. The per-kind mutexes are async because they stay
// locked across co_await, and separate so that a slow restart of one kind does not hold up the
// others.
struct State {
  // Settings; written by callers between re-creates.
  std::mutex settings_mu;
  bool allow_lan = false;
  std::string bind_address = "*";

  async::AsyncMutex http_mu{async::Runtime::Default().NextExecutor()};
  async::AsyncMutex socks_mu{async::Runtime::Default().NextExecutor()};
  async::AsyncMutex redir_mu{async::Runtime::Default().NextExecutor()};
  async::AsyncMutex tproxy_mu{async::Runtime::Default().NextExecutor()};
  async::AsyncMutex mixed_mu{async::Runtime::Default().NextExecutor()};
  async::AsyncMutex ss_mu{async::Runtime::Default().NextExecutor()};
  async::AsyncMutex vmess_mu{async::Runtime::Default().NextExecutor()};
  async::AsyncMutex tunnel_mu{async::Runtime::Default().NextExecutor()};
  async::AsyncMutex inbound_mu{async::Runtime::Default().NextExecutor()};

  http::ListenerPtr http;
  http::ListenerPtr socks;
  socks::UDPListenerPtr socks_udp;
  http::ListenerPtr mixed;
  socks::UDPListenerPtr mixed_udp;
  redir::ListenerPtr redir;
  tproxy::UDPListenerPtr redir_udp;
  tproxy::ListenerPtr tproxy;
  tproxy::UDPListenerPtr tproxy_udp;

  std::map<std::string, tunnel::ListenerPtr> tcp_forwards;
  std::map<std::string, tunnel::PacketConnPtr> udp_forwards;
  std::map<std::string, constant::InboundListenerPtr> inbounds;
};

// Built on the first call, which the language makes thread-safe. Construction also takes executors
// from the default runtime.
State& S() {
  static State s;
  return s;
}

// Reads both settings under one lock. It uses the fields directly because AllowLan and BindAddress
// lock the same non-recursive mutex.
std::string Addr(int port) {
  std::lock_guard lk(S().settings_mu);
  return GenAddr(S().bind_address, port, S().allow_lan);
}

// Ignores the result of Close and empties the slot regardless, so callers can count on a null slot
// afterwards.
template <class T>
void CloseSlot(std::shared_ptr<T>& slot) {
  if (!slot) return;
  (void)slot->Close();
  slot.reset();
}

// Returns 0 when the address cannot be split or its port cannot be parsed.
int PortOf(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return 0;
  return net::ParsePort(hp->second).value_or(0);
}

// One forward on one network. Equality covers all four fields, while Key leaves the network out
// because TCP and UDP forwards have separate maps.
struct AddrProxy {
  std::string network;
  std::string addr;
  std::string target;
  std::string proxy;
  std::string Key() const { return fmt::format("{}/{}/{}", addr, target, proxy); }
  friend bool operator==(const AddrProxy&, const AddrProxy&) = default;
};

// Reverses Key by splitting at the first two slashes only, so a proxy name may contain more:
// `:53/dns.test:53/a/b` gives address `:53`, target `dns.test:53` and proxy `a/b`. Missing parts
// stay empty.
AddrProxy FromKey(std::string network, const std::string& key) {
  AddrProxy a{std::move(network), {}, {}, {}};
  auto first = key.find('/');
  if (first == std::string::npos) {
    a.addr = key;
    return a;
  }
  auto second = key.find('/', first + 1);
  a.addr = key.substr(0, first);
  if (second == std::string::npos) {
    a.target = key.substr(first + 1);
    return a;
  }
  a.target = key.substr(first + 1, second - first - 1);
  a.proxy = key.substr(second + 1);
  return a;
}

// Drops exact repeats, so an entry that lists tcp twice does not try to bind the same address
// twice.
void AddUnique(std::vector<AddrProxy>& list, AddrProxy a) {
  if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(std::move(a));
}

bool Contains(const std::vector<AddrProxy>& list, const AddrProxy& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

}  // namespace

void SetAllowLan(bool on) {
  std::lock_guard lk(S().settings_mu);
  S().allow_lan = on;
}
bool AllowLan() {
  std::lock_guard lk(S().settings_mu);
  return S().allow_lan;
}
void SetBindAddress(std::string host) {
  std::lock_guard lk(S().settings_mu);
  S().bind_address = std::move(host);
}
std::string BindAddress() {
  std::lock_guard lk(S().settings_mu);
  return S().bind_address;
}

// Without LAN access the host is ignored and the result is loopback. With it, `*` and 7890 give
// `:7890`, and any other host is put before the port.
std::string GenAddr(std::string_view host, int port, bool allow_lan) {
  if (allow_lan) {
    if (host == "*") return fmt::format(":{}", port);
    return fmt::format("{}:{}", host, port);
  }
  return fmt::format("127.0.0.1:{}", port);
}

// An address that cannot be split counts as zero too, so the re-create functions treat it as
// switched off.
bool PortIsZero(std::string_view addr) {
  auto hp = net::SplitHostPort(addr);
  return !hp || hp->second.empty() || hp->second == "0";
}

awaitable<void> ReCreateHTTP(int port, constant::TunnelPtr tunnel) {
  auto& s = S();
  auto guard = co_await s.http_mu.Lock();
  // Worked out after the lock is held, so a call that had to queue uses the settings of the moment
  // it runs.
  auto addr = Addr(port);
  // An unchanged address leaves the running server and its clients alone.
  if (s.http && s.http->RawAddress() == addr) co_return;
  // Closed before the new bind, so if http::New fails the slot stays empty and no HTTP server
  // runs.
  CloseSlot(s.http);
  if (PortIsZero(addr)) co_return;
  auto l = co_await http::New(addr, std::move(tunnel));
  if (!l) {
    log::Errorln("Start HTTP server error: {}", l.error().Message());
    co_return;
  }
  s.http = *l;
  log::Infoln("HTTP proxy listening at: {}", s.http->Address());
}

// Runs the TCP and UDP sides as a pair on the same address. The slots are filled only after both
// have opened, so a failure on either side leaves none running.
awaitable<void> ReCreateSocks(int port, constant::TunnelPtr tunnel) {
  auto& s = S();
  auto guard = co_await s.socks_mu.Lock();
  auto addr = Addr(port);
  bool tcp_current = false;
  bool udp_current = false;
  if (s.socks) {
    if (s.socks->RawAddress() == addr) {
      tcp_current = true;
    } else {
      CloseSlot(s.socks);
    }
  }
  if (s.socks_udp) {
    if (s.socks_udp->RawAddress() == addr) {
      udp_current = true;
    } else {
      CloseSlot(s.socks_udp);
    }
  }
  // If only one side matches, for example TCP is up but UDP is missing, both are closed and opened
  // again.
  if (tcp_current && udp_current) co_return;
  // A half-running pair is rebuilt whole, so neither side is left bound.
  CloseSlot(s.socks);
  CloseSlot(s.socks_udp);
  if (PortIsZero(addr)) co_return;
  auto tcp = co_await socks::New(addr, tunnel);
  if (!tcp) {
    log::Errorln("Start SOCKS server error: {}", tcp.error().Message());
    co_return;
  }
  auto udp = co_await socks::NewUDP(addr, tunnel);
  // The new TCP listener is not in its slot yet, so it has to be closed by hand here.
  if (!udp) {
    (void)(*tcp)->Close();
    log::Errorln("Start SOCKS server error: {}", udp.error().Message());
    co_return;
  }
  s.socks = *tcp;
  s.socks_udp = *udp;
  log::Infoln("SOCKS proxy listening at: {}", s.socks->Address());
}

// Unlike the SOCKS pair, each side is handled on its own: one that already has the right address
// stays up and only the missing one is opened. The error is returned as well as logged, so the
// caller can react to it.
awaitable<Status> ReCreateMixed(int port, constant::TunnelPtr tunnel) {
  auto& s = S();
  auto guard = co_await s.mixed_mu.Lock();
  auto addr = Addr(port);
  if (s.mixed && s.mixed->RawAddress() != addr) CloseSlot(s.mixed);
  if (s.mixed_udp && s.mixed_udp->RawAddress() != addr) CloseSlot(s.mixed_udp);
  if (PortIsZero(addr)) co_return Ok();
  bool created_tcp = false;
  if (!s.mixed) {
    auto l = co_await mixed::New(addr, tunnel);
    if (!l) {
      log::Errorln("Start Mixed(http+socks) server error: {}", l.error().Message());
      co_return Fail(l.error());
    }
    s.mixed = *l;
    created_tcp = true;
  }
  if (!s.mixed_udp) {
    auto u = co_await socks::NewUDP(addr, tunnel);
    if (!u) {
      // Only a TCP listener opened by this very call is undone; one that was already running keeps
      // serving.
      if (created_tcp) CloseSlot(s.mixed);
      log::Errorln("Start Mixed(http+socks) server error: {}", u.error().Message());
      co_return Fail(u.error());
    }
    s.mixed_udp = *u;
  }
  log::Infoln("Mixed(http+socks) proxy listening at: {}", s.mixed->Address());
  co_return Ok();
}

// TCP is the required side: if it fails, nothing runs. UDP is an extra whose failure is only a
// warning and leaves TCP up.
awaitable<void> ReCreateRedir(int port, constant::TunnelPtr tunnel) {
  auto& s = S();
  auto guard = co_await s.redir_mu.Lock();
  auto addr = Addr(port);
  if (s.redir) {
    if (s.redir->RawAddress() == addr) co_return;
    CloseSlot(s.redir);
  }
  if (s.redir_udp) {
    if (s.redir_udp->RawAddress() == addr) co_return;
    CloseSlot(s.redir_udp);
  }
  if (PortIsZero(addr)) co_return;
  auto l = co_await redir::New(addr, tunnel);
  if (!l) {
    log::Errorln("Start Redir server error: {}", l.error().Message());
    co_return;
  }
  s.redir = *l;
  // The UDP side comes from the tproxy code, which serves both the redirect and the TProxy kinds.
  auto u = co_await tproxy::NewUDP(addr, std::move(tunnel));
  if (!u) {
    log::Warnln("Failed to start Redir UDP Listener: {}", u.error().Message());
  } else {
    s.redir_udp = *u;
  }
  log::Infoln("Redirect proxy listening at: {}", s.redir->Address());
}

// Follows the same steps as the redirect kind, with its own mutex and slots: TCP must open, UDP
// may fail with a warning.
awaitable<void> ReCreateTProxy(int port, constant::TunnelPtr tunnel) {
  auto& s = S();
  auto guard = co_await s.tproxy_mu.Lock();
  auto addr = Addr(port);
  if (s.tproxy) {
    if (s.tproxy->RawAddress() == addr) co_return;
    CloseSlot(s.tproxy);
  }
  if (s.tproxy_udp) {
    if (s.tproxy_udp->RawAddress() == addr) co_return;
    CloseSlot(s.tproxy_udp);
  }
  if (PortIsZero(addr)) co_return;
  auto l = co_await tproxy::New(addr, tunnel);
  if (!l) {
    log::Errorln("Start TProxy server error: {}", l.error().Message());
    co_return;
  }
  s.tproxy = *l;
  auto u = co_await tproxy::NewUDP(addr, std::move(tunnel));
  if (!u) {
    log::Warnln("Failed to start TProxy UDP Listener: {}", u.error().Message());
  } else {
    s.tproxy_udp = *u;
  }
  log::Infoln("TProxy server listening at: {}", s.tproxy->Address());
}

// Kinds whose servers are not part of this build refuse a start clearly.
awaitable<void> ReCreateShadowSocks(std::string config, constant::TunnelPtr) {
  auto guard = co_await S().ss_mu.Lock();
  // An empty configuration means the server is not wanted, so nothing is logged.
  if (config.empty()) co_return;
  log::Errorln("Start ShadowSocks server error: {}", "unsupported: shadowsocks server is not available yet");
}

awaitable<void> ReCreateVmess(std::string config, constant::TunnelPtr) {
  auto guard = co_await S().vmess_mu.Lock();
  if (config.empty()) co_return;
  log::Errorln("Start Vmess server error: {}", "unsupported: vmess server is not available yet");
}

// Compares the running forwards with the wanted ones and touches only the differences. A changed
// target or proxy makes a different entry, so the old forward is closed and a new one opened.
awaitable<void> PatchTunnel(std::vector<config::Tunnel> entries, constant::TunnelPtr tunnel) {
  auto& s = S();
  auto guard = co_await s.tunnel_mu.Lock();
  std::vector<AddrProxy> running;
  for (const auto& [key, l] : s.tcp_forwards) AddUnique(running, FromKey("tcp", key));
  for (const auto& [key, l] : s.udp_forwards) AddUnique(running, FromKey("udp", key));
  std::vector<AddrProxy> wanted;
  for (const auto& e : entries) {
    // An entry listing tcp and udp becomes two forwards, which are then opened, kept or closed
    // separately.
    for (const auto& n : e.Network) AddUnique(wanted, AddrProxy{n, e.Address, e.Target, e.Proxy});
  }
  // Closing comes first, so a forward that keeps its address but changes its target finds the port
  // free below. The loop walks a copied list, which makes erasing from the maps harmless to it.
  for (const auto& r : running) {
    if (Contains(wanted, r)) continue;
    auto key = r.Key();
    if (r.network == "tcp") {
      if (auto it = s.tcp_forwards.find(key); it != s.tcp_forwards.end()) {
        (void)it->second->Close();
        s.tcp_forwards.erase(it);
      }
    } else if (auto it = s.udp_forwards.find(key); it != s.udp_forwards.end()) {
      (void)it->second->Close();
      s.udp_forwards.erase(it);
    }
  }
  adapter::inbound::ListenConfig lc;
  for (const auto& w : wanted) {
    // `running` is still the list from the start. That is enough, because what was closed above
    // was by definition not in `wanted`.
    if (Contains(running, w)) continue;
    auto key = w.Key();
    if (w.network == "tcp") {
      auto l = co_await tunnel::New(w.addr, w.target, w.proxy, lc, tunnel, {});
      // A failed forward is skipped and not stored, so the others still start and the next patch
      // tries this one again.
      if (!l) {
        log::Errorln("Start tunnel {} error: {}", w.target, l.error().Message());
        continue;
      }
      s.tcp_forwards[key] = *l;
      log::Infoln("Tunnel(tcp/{}) proxy {} listening at: {}", w.target, w.proxy, (*l)->Address());
    } else {
      auto l = co_await tunnel::NewUDP(w.addr, w.target, w.proxy, lc, tunnel, {});
      if (!l) {
        log::Errorln("Start tunnel {} error: {}", w.target, l.error().Message());
        continue;
      }
      s.udp_forwards[key] = *l;
      log::Infoln("Tunnel(udp/{}) proxy {} listening at: {}", w.target, w.proxy, (*l)->Address());
    }
  }
}

// Matches inbounds by name. One whose configuration is unchanged keeps running and the newly
// passed object goes unused; a changed one is closed and replaced.
awaitable<void> PatchInboundListeners(std::map<std::string, constant::InboundListenerPtr> listeners,
                                      constant::TunnelPtr tunnel, bool drop_old) {
  auto& s = S();
  auto guard = co_await s.inbound_mu.Lock();
  for (auto& [name, l] : listeners) {
    if (auto it = s.inbounds.find(name); it != s.inbounds.end()) {
      auto a = it->second->Config();
      auto b = l->Config();
      // If either side has no configuration to compare, the inbound is restarted.
      if (a && b && a->Equal(*b)) continue;
      (void)it->second->Close();
      // Erased before the new one listens, so if that fails the name is gone from the map and the
      // next call starts it afresh.
      s.inbounds.erase(it);
    }
    if (auto st = l->Listen(tunnel); !st) {
      log::Errorln("Listener {} listen err: {}", name, st.error().Message());
      // What a half-started inbound opened is released, so a retry can bind.
      (void)l->Close();
      continue;
    }
    s.inbounds[name] = l;
  }
  // Without `drop_old` the call only adds or replaces, and inbounds missing from `listeners` keep
  // running.
  if (!drop_old) co_return;
  for (auto it = s.inbounds.begin(); it != s.inbounds.end();) {
    if (listeners.contains(it->first)) {
      ++it;
      continue;
    }
    (void)it->second->Close();
    // erase returns the next element, so this branch must not advance the iterator itself.
    it = s.inbounds.erase(it);
  }
}

std::string Ports::ToJSON() const {
  // ordered_json writes the keys in the order they are set here; the plain json type would sort
  // them.
  nlohmann::ordered_json j;
  j["port"] = Port;
  j["socks-port"] = SocksPort;
  j["redir-port"] = RedirPort;
  j["tproxy-port"] = TProxyPort;
  j["mixed-port"] = MixedPort;
  j["ss-config"] = ShadowSocksConfig;
  j["vmess-config"] = VmessConfig;
  return j.dump();
}

// Reads the ports back from the running listeners, not from the settings. A kind that is not
// running keeps its default value, and so do the two configuration strings, which have no listener
// here.
Ports GetPorts() {
  auto& s = S();
  Ports p;
  if (s.http) p.Port = PortOf(s.http->Address());
  if (s.socks) p.SocksPort = PortOf(s.socks->Address());
  if (s.mixed) p.MixedPort = PortOf(s.mixed->Address());
  if (s.redir) p.RedirPort = PortOf(s.redir->Address());
  if (s.tproxy) p.TProxyPort = PortOf(s.tproxy->Address());
  return p;
}

// Covers the port-based slots only; tunnel forwards and named inbounds are managed by their patch
// functions.
void StopListener() {
  auto& s = S();
  CloseSlot(s.socks);
  CloseSlot(s.socks_udp);
  CloseSlot(s.http);
  CloseSlot(s.redir);
  CloseSlot(s.redir_udp);
  CloseSlot(s.tproxy);
  CloseSlot(s.tproxy_udp);
  CloseSlot(s.mixed);
  CloseSlot(s.mixed_udp);
}

// Lists TCP forwards before UDP ones, each group in key order, in the form `tcp
// :53/dns.test:53/DIRECT`.
std::vector<std::string> RunningTunnels() {
  std::vector<std::string> out;
  for (const auto& [k, v] : S().tcp_forwards) out.push_back("tcp " + k);
  for (const auto& [k, v] : S().udp_forwards) out.push_back("udp " + k);
  return out;
}

namespace {

// Sorts IPv4 before IPv6, then by prefix length, then by address, so a /8 comes before a /24
// whatever their addresses are.
bool PrefixLess(const component::cidr::Prefix& a, const component::cidr::Prefix& b) {
  if (a.addr.Is4() != b.addr.Is4()) return a.addr.Is4();
  if (a.bits != b.bits) return a.bits < b.bits;
  return a.addr < b.addr;
}

// The four-iterator form of std::equal also compares lengths, so a shorter list is unequal and is
// not read past its end. Order matters, which is why the lists are sorted beforehand.
bool PrefixesEqual(const std::vector<component::cidr::Prefix>& a, const std::vector<component::cidr::Prefix>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.addr == y.addr && x.bits == y.bits; });
}

}  // namespace

// Sorts the list options in place, so that two configurations differing only in list order compare
// as equal in TunEqual.
void SortTun(tun::Options& t) {
  for (auto* v : {&t.dns_hijack, &t.route_address_set, &t.route_exclude_address_set, &t.include_interface,
                  &t.exclude_interface, &t.include_uid_range, &t.exclude_uid_range, &t.include_mac_address,
                  &t.exclude_mac_address}) {
    std::sort(v->begin(), v->end());
  }
  std::sort(t.include_uid.begin(), t.include_uid.end());
  std::sort(t.exclude_uid.begin(), t.exclude_uid.end());
  for (auto* v : {&t.inet4_address, &t.inet6_address, &t.route_address, &t.route_exclude_address,
                  &t.inet4_route_address, &t.inet6_route_address, &t.inet4_route_exclude_address,
                  &t.inet6_route_exclude_address}) {
    std::sort(v->begin(), v->end(), PrefixLess);
  }
}

// Does not sort, so both sides should have been through SortTun first. A new option has to be
// added here too, or a change to it goes unnoticed.
bool TunEqual(const tun::Options& a, const tun::Options& b) {
  auto scalars = [](const tun::Options& t) {
    // std::tie builds a tuple of references, so comparing copies none of the strings or lists.
    return std::tie(t.enable, t.device, t.stack, t.dns_mode, t.dns_hijack, t.auto_route, t.auto_detect_interface,
                    t.mtu, t.gso, t.iproute2_table_index, t.iproute2_rule_index, t.auto_redirect,
                    t.auto_redirect_input_mark, t.auto_redirect_output_mark,
                    t.auto_redirect_iproute2_fallback_rule_index, t.strict_route, t.route_address_set,
                    t.route_exclude_address_set, t.include_interface, t.exclude_interface, t.include_uid,
                    t.include_uid_range, t.exclude_uid, t.exclude_uid_range, t.include_mac_address,
                    t.exclude_mac_address, t.endpoint_independent_nat, t.udp_timeout, t.icmp_timeout,
                    t.disable_icmp_forwarding, t.congestion_controller, t.file_descriptor);
  };
  // The prefix lists are compared apart from the tuple because they go through PrefixesEqual,
  // which looks at address and length.
  return scalars(a) == scalars(b) && PrefixesEqual(a.inet4_address, b.inet4_address) &&
         PrefixesEqual(a.inet6_address, b.inet6_address) && PrefixesEqual(a.route_address, b.route_address) &&
         PrefixesEqual(a.route_exclude_address, b.route_exclude_address) &&
         PrefixesEqual(a.inet4_route_address, b.inet4_route_address) &&
         PrefixesEqual(a.inet6_route_address, b.inet6_route_address) &&
         PrefixesEqual(a.inet4_route_exclude_address, b.inet4_route_exclude_address) &&
         PrefixesEqual(a.inet6_route_exclude_address, b.inet6_route_exclude_address);
}

// Names come out in alphabetical order, as the map is sorted by name.
std::vector<std::string> RunningInbounds() {
  std::vector<std::string> out;
  for (const auto& [k, v] : S().inbounds) out.push_back(k);
  return out;
}

}  // namespace bk::listener
