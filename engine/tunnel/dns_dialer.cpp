/*
 * Opens outgoing connections for the program's own traffic, marked INNER, through a proxy adapter
 * or a system dialer. DialContext and ListenPacket build metadata from the address, resolve the
 * host where an IP is needed, and choose a route: the fixed adapter first, then the rules, a proxy
 * by name, or an interface name. Connections made by an adapter are logged and come back wrapped
 * in a tracker. The system dial functions are process-wide, can be replaced through
 * SetSystemDialer, and are copied out under a mutex before they are awaited.
 */
#include "engine/tunnel/dns_dialer.h"

#include "engine/common/net/bind_packet_conn.h"
#include "engine/common/net/packet/udp_conn.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/tunnel/statistic/tracker.h"
#include "engine/tunnel/tunnel.h"

#include <mutex>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::tunnel {

using constant::MetadataPtr;

namespace {

// Blocks its thread for the whole lookup, so coroutines reach it through RunBlocking in Resolve.
// The first IPv4 address wins, wherever it stands in the list; the first IPv6 address is returned
// only if there is no IPv4 one. Asio's exceptions become an error Result here.
Result<net::IpAddr> BlockingResolve(const std::string& host) {
  try {
    boost::asio::io_context io;
    boost::asio::ip::udp::resolver res(io);
    auto list = res.resolve(host, "");
    std::optional<net::IpAddr> v6;
    for (const auto& e : list) {
      auto ip = net::IpAddr::FromAsio(e.endpoint().address());
      if (ip.Is4()) return ip;
      if (!v6) v6 = ip;
    }
    if (v6) return *v6;
  } catch (const std::exception& e) {
    return Fail(Error::Format("lookup {}: {}", host, e.what()));
  }
  return Fail("couldn't find ip");
}

constant::awaitable<Result<net::ConnPtr>> DefaultDial(ContextPtr ctx, std::string, std::string address,
                                                      SystemDialOptions opts) {
  // Fails rather than ignoring the interface, since traffic would otherwise leave by a route the
  // caller did not ask for.
  if (!opts.interfaceName.empty()) co_return Failf("bind to interface {}: no system dialer installed", opts.interfaceName);
  BK_CO_TRY(auto sa, net::SocketAddr::Parse(address));
  net::IpAddr ip = sa.Addr();
  // No valid IP means the address holds a host name, which needs the resolver supplied by the
  // caller.
  if (!ip.IsValid()) {
    if (!opts.resolver) co_return Fail("couldn't find ip");
    BK_CO_TRY(ip, co_await opts.resolver(ctx, sa.Fqdn()));
  }
  auto c = co_await net::DialTcp(net::AddrPort(ip, sa.Port()));
  if (!c) co_return Fail(c.error());
  co_return net::ConnPtr(*c);
}

constant::awaitable<Result<net::PacketConnPtr>> DefaultListen(ContextPtr, std::string, net::AddrPort remote,
                                                              SystemDialOptions opts) {
  if (!opts.interfaceName.empty()) co_return Failf("bind to interface {}: no system dialer installed", opts.interfaceName);
  auto ex = co_await boost::asio::this_coro::executor;
  auto any = remote.Addr().Unmap().Is4() ? net::IpAddr::V4(0, 0, 0, 0) : net::IpAddr::Parse("::").value();
  auto u = net::packet::UdpConn::Listen(ex, net::AddrPort(any, 0));
  if (!u) co_return Fail(u.error());
  co_return net::PacketConnPtr(*u);
}

// Process-wide; dial and listen are read and written only with mu held.
struct Dialers {
  std::mutex mu;
  SystemDialFn dial = DefaultDial;
  SystemListenFn listen = DefaultListen;
};
Dialers& D() {
  // Built on first use, so it is ready even if called while other statics are being initialised.
  static Dialers d;
  return d;
}

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

// An empty function restores the built-in default. Calls that already copied the old function keep
// using it.
void SetSystemDialer(SystemDialFn dial, SystemListenFn listen) {
  std::lock_guard lk(D().mu);
  D().dial = dial ? std::move(dial) : SystemDialFn(DefaultDial);
  D().listen = listen ? std::move(listen) : SystemListenFn(DefaultListen);
}

DNSDialer NewDNSDialer(HostResolver r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName) {
  return DNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName));
}

// A resolver given at construction takes precedence; the system lookup is the fallback and runs
// through RunBlocking to keep the coroutine's thread free.
constant::awaitable<Result<net::IpAddr>> DNSDialer::Resolve(ContextPtr ctx, const std::string& host) {
  if (r_) co_return co_await r_(ctx, host);
  auto work = [host] { return BlockingResolve(host); };
  co_return co_await async::RunBlocking(std::move(work));
}

constant::awaitable<Result<net::ConnPtr>> DNSDialer::DialContext(ContextPtr ctx, std::string network,
                                                                 std::string address) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::INNER;
  BK_CO_CHECK(m->SetRemoteAddress(address));
  // A network name without "tcp" in it, such as "udp" or "udp4", counts as UDP. UDP needs its IP
  // at once because the result is tied to one peer, while TCP can leave the host name for the
  // adapter to handle.
  if (!Contains(network, "tcp")) {
    m->NetWork = constant::NetWork::UDP;
    if (!m->DstIP.IsValid()) {
      BK_CO_TRY(m->DstIP, co_await Resolve(ctx, m->Host));
    }
  }
  constant::ProxyAdapterPtr adapter = proxyAdapter_;
  constant::RulePtr rule;
  SystemDialOptions opts;
  // A fixed adapter skips this lookup. Otherwise "RULES" asks the rule engine, a name in the proxy
  // table picks that proxy, and a name found in neither is taken as a network interface.
  if (!adapter && !proxyName_.empty()) {
    if (proxyName_ == "RULES") {
      // Resolved before matching, so the rules have an address to work with as well as the host.
      if (!m->DstIP.IsValid()) {
      BK_CO_TRY(m->DstIP, co_await Resolve(ctx, m->Host));
    }
      BK_CO_TRY(auto choice, resolveMetadata(m));
      adapter = choice.proxy;
      rule = choice.rule;
    } else if (auto t = CurrentTables(); t->proxies.contains(proxyName_)) {
      adapter = t->proxies.at(proxyName_);
      m->SpecialProxy = proxyName_;
    } else {
      opts.interfaceName = proxyName_;
    }
  }
  SystemDialFn dial;
  {
    // The lock covers just the copy: holding it across the co_await below would block other dials,
    // and the coroutine might resume on another thread.
    std::lock_guard lk(D().mu);
    dial = D().dial;
  }
  if (m->NetWork == constant::NetWork::TCP) {
    if (!adapter) {
      opts.resolver = [this](ContextPtr c, std::string h) { return Resolve(std::move(c), std::move(h)); };
      co_return co_await dial(ctx, network, address, opts);
    }
    // An L3 adapter works with IP addresses, so the host is resolved if need be and then cleared,
    // leaving the address as the sole destination.
    if (adapter->IsL3Protocol(*m)) {
      if (!m->DstIP.IsValid()) {
      BK_CO_TRY(m->DstIP, co_await Resolve(ctx, m->Host));
    }
      m->Host.clear();
    }
    auto c = co_await adapter->DialContext(ctx, m);
    if (!c) {
      logMetadataErr(*m, rule, *adapter, c.error());
      co_return Fail(c.error());
    }
    logMetadata(*m, rule, **c);
    co_return net::ConnPtr(statistic::NewTCPTracker(*c, &Manager(), m, rule, 0, 0, false));
  }
  if (!adapter) {
    co_return co_await dial(ctx, network, net::AddrPort(m->DstIP.Unmap(), m->DstPort).String(), opts);
  }
  if (!adapter->SupportUDP()) co_return Failf("proxy adapter [{}] UDP is not supported", adapter->Name());
  auto pc = co_await adapter->ListenPacketContext(ctx, m);
  if (!pc) {
    logMetadataErr(*m, rule, *adapter, pc.error());
    co_return Fail(pc.error());
  }
  logMetadata(*m, rule, **pc);
  auto tracker = statistic::NewUDPTracker(*pc, &Manager(), m, rule, 0, 0, false);
  // Ties the packet connection to the one destination, so that it can be returned as an ordinary
  // connection.
  co_return net::NewBindPacketConn(tracker, net::MakeUdpAddr(net::AddrPort(m->DstIP.Unmap(), m->DstPort)));
}

constant::awaitable<Result<net::PacketConnPtr>> DNSDialer::ListenPacket(ContextPtr ctx, std::string network,
                                                                        std::string address) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->Type = constant::Type::INNER;
  BK_CO_CHECK(m->SetRemoteAddress(address));
  // Always resolved, since both the adapter and the system path below are given an IP destination.
  if (!m->DstIP.IsValid()) {
      BK_CO_TRY(m->DstIP, co_await Resolve(ctx, m->Host));
    }
  constant::ProxyAdapterPtr adapter = proxyAdapter_;
  constant::RulePtr rule;
  SystemDialOptions opts;
  // The same choice as in DialContext but without a test for an empty name: if the table has no
  // such entry, it reaches the last branch and interfaceName stays empty, which DefaultListen
  // takes as no binding.
  if (!adapter) {
    if (proxyName_ == "RULES") {
      BK_CO_TRY(auto choice, resolveMetadata(m));
      adapter = choice.proxy;
      rule = choice.rule;
    } else if (auto t = CurrentTables(); t->proxies.contains(proxyName_)) {
      adapter = t->proxies.at(proxyName_);
      m->SpecialProxy = proxyName_;
    } else {
      opts.interfaceName = proxyName_;
    }
  }
  if (adapter) {
    // Checked before listening, so an adapter without UDP gives a clear error that names it.
    if (!adapter->SupportUDP()) co_return Failf("proxy adapter [{}] UDP is not supported", adapter->Name());
    auto pc = co_await adapter->ListenPacketContext(ctx, m);
    if (!pc) {
      logMetadataErr(*m, rule, *adapter, pc.error());
      co_return Fail(pc.error());
    }
    logMetadata(*m, rule, **pc);
    co_return net::PacketConnPtr(statistic::NewUDPTracker(*pc, &Manager(), m, rule, 0, 0, false));
  }
  SystemListenFn listen;
  {
    std::lock_guard lk(D().mu);
    listen = D().listen;
  }
  // The system listener gets the destination with a mapped address reduced to plain IPv4, from
  // which DefaultListen picks the socket's family.
  co_return co_await listen(ctx, network, net::AddrPort(m->DstIP.Unmap(), m->DstPort), opts);
}

}  // namespace bk::tunnel
