/*
 * Turns a configuration entry into a ready proxy. ParseProxy reads the entry's type, finds the
 * constructor for it in a process-wide registry, lets that constructor decode the entry and build
 * the adapter, then adds the optional mux layer and the auto-close layer. The registry is shared
 * and locked, and both its constructors and its mux wrapper can be replaced at run time.
 * RegisterProxyBuilders plugs this parsing and the built-in outbounds into the config package, so
 * it has to run before config builds proxies through those hooks.
 */
#include "engine/adapter/parser.h"

#include "engine/adapter/outbound/auto_close.h"
#include "engine/adapter/outbound/direct.h"
#include "engine/adapter/outbound/http.h"
#include "engine/adapter/outbound/shadowsocks.h"
#include "engine/adapter/outbound/socks5.h"
#include "engine/adapter/outbound/ssh.h"
#include "engine/config/proxies.h"
#include "engine/tunnel/tunnel.h"

#include <map>
#include <mutex>

namespace bk::outbound {

// The option records as entries write them.
BK_STRUCTURE(BasicOption,
             BK_FIELD(TFO, R"(proxy:"tfo,omitempty")"),
             BK_FIELD(MPTCP, R"(proxy:"mptcp,omitempty")"),
             BK_FIELD(Interface, R"(proxy:"interface-name,omitempty")"),
             BK_FIELD(RoutingMark, R"(proxy:"routing-mark,omitempty")"),
             BK_FIELD(IPVersion, R"(proxy:"ip-version,omitempty")"),
             BK_FIELD(DialerProxy, R"(proxy:"dialer-proxy,omitempty")"));
// The squash tag reads the fields of Basic from the same map as the kind's own, so an entry writes
// tfo or dialer-proxy next to name and not in a nested map. The other kinds below do the same.
BK_STRUCTURE(DirectOption, BK_FIELD(Basic, R"(proxy:",squash")"), BK_FIELD(Name, R"(proxy:"name")"));
BK_STRUCTURE(RejectOption, BK_FIELD(Basic, R"(proxy:",squash")"), BK_FIELD(Name, R"(proxy:"name")"));
BK_STRUCTURE(DnsOption, BK_FIELD(Basic, R"(proxy:",squash")"), BK_FIELD(Name, R"(proxy:"name")"));
BK_STRUCTURE(RematchOption,
             BK_FIELD(Basic, R"(proxy:",squash")"),
             BK_FIELD(Name, R"(proxy:"name")"),
             BK_FIELD(TargetRematchName, R"(proxy:"target-rematch-name,omitempty")"),
             BK_FIELD(TargetSubRule, R"(proxy:"target-sub-rule,omitempty")"));
BK_STRUCTURE(HttpOption,
             BK_FIELD(Basic, R"(proxy:",squash")"),
             BK_FIELD(Name, R"(proxy:"name")"),
             BK_FIELD(Server, R"(proxy:"server")"),
             BK_FIELD(Port, R"(proxy:"port")"),
             BK_FIELD(UserName, R"(proxy:"username,omitempty")"),
             BK_FIELD(Password, R"(proxy:"password,omitempty")"),
             BK_FIELD(TLS, R"(proxy:"tls,omitempty")"),
             BK_FIELD(SNI, R"(proxy:"sni,omitempty")"),
             BK_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
             BK_FIELD(NameCertVerify, R"(proxy:"name-cert-verify,omitempty")"),
             BK_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"),
             BK_FIELD(Certificate, R"(proxy:"certificate,omitempty")"),
             BK_FIELD(PrivateKey, R"(proxy:"private-key,omitempty")"),
             BK_FIELD(Headers, R"(proxy:"headers,omitempty")"));
BK_STRUCTURE(Socks5Option,
             BK_FIELD(Basic, R"(proxy:",squash")"),
             BK_FIELD(Name, R"(proxy:"name")"),
             BK_FIELD(Server, R"(proxy:"server")"),
             BK_FIELD(Port, R"(proxy:"port")"),
             BK_FIELD(UserName, R"(proxy:"username,omitempty")"),
             BK_FIELD(Password, R"(proxy:"password,omitempty")"),
             BK_FIELD(TLS, R"(proxy:"tls,omitempty")"),
             BK_FIELD(UDP, R"(proxy:"udp,omitempty")"),
             BK_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
             BK_FIELD(NameCertVerify, R"(proxy:"name-cert-verify,omitempty")"),
             BK_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"),
             BK_FIELD(Certificate, R"(proxy:"certificate,omitempty")"),
             BK_FIELD(PrivateKey, R"(proxy:"private-key,omitempty")"));
BK_STRUCTURE(SshOption,
             BK_FIELD(Basic, R"(proxy:",squash")"),
             BK_FIELD(Name, R"(proxy:"name")"),
             BK_FIELD(Server, R"(proxy:"server")"),
             BK_FIELD(Port, R"(proxy:"port")"),
             BK_FIELD(UserName, R"(proxy:"username,omitempty")"),
             BK_FIELD(Password, R"(proxy:"password,omitempty")"),
             BK_FIELD(PrivateKey, R"(proxy:"private-key,omitempty")"),
             BK_FIELD(PrivateKeyPassphrase, R"(proxy:"private-key-passphrase,omitempty")"),
             BK_FIELD(HostKey, R"(proxy:"host-key,omitempty")"),
             BK_FIELD(HostKeyAlgorithms, R"(proxy:"host-key-algorithms,omitempty")"));
BK_STRUCTURE(ShadowSocksOption,
             BK_FIELD(Basic, R"(proxy:",squash")"),
             BK_FIELD(Name, R"(proxy:"name")"),
             BK_FIELD(Server, R"(proxy:"server")"),
             BK_FIELD(Port, R"(proxy:"port")"),
             BK_FIELD(Password, R"(proxy:"password")"),
             BK_FIELD(Cipher, R"(proxy:"cipher")"),
             BK_FIELD(UDP, R"(proxy:"udp,omitempty")"),
             BK_FIELD(Plugin, R"(proxy:"plugin,omitempty")"),
             BK_FIELD(PluginOpts, R"(proxy:"plugin-opts,omitempty")"),
             BK_FIELD(UDPOverTCP, R"(proxy:"udp-over-tcp,omitempty")"),
             BK_FIELD(UDPOverTCPVersion, R"(proxy:"udp-over-tcp-version,omitempty")"),
             BK_FIELD(ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")"));

}  // namespace bk::outbound

namespace bk::adapter {
namespace {

using structure::Decoder;
using structure::Value;

// Builds a constructor for one kind: it decodes the entry into a new Opt and passes that to make.
// Opt needs a Basic member and a BK_STRUCTURE record. A decoding error is returned before make
// runs, so no adapter exists at that point.
template <class Opt, class Make>
KindConstructor kind(Make make) {
  return [make](const Decoder& d, const Value& mapping, const outbound::BasicOption& basic)
             -> Result<outbound::ProxyAdapterPtr> {
    Opt o;
    // Set before decoding, so that the entry's own keys are laid over it. The API dialer, the
    // proxy lookup and the provider name have no BK_FIELD in BasicOption, so they come from here
    // and not from the entry.
    o.Basic = basic;
    BK_CHECK(d.Decode(mapping, &o));
    return make(o);
  };
}

// Result of a derived pointer does not serve as Result of the base pointer, so the error or the
// pointer is repacked. Factories that return a bare pointer are first wrapped in a Result by their
// callers.
template <class R>
Result<outbound::ProxyAdapterPtr> upcast(R r) {
  if (!r) return Fail(r.error());
  return outbound::ProxyAdapterPtr(*r);
}

// Keeps a known type name in the registry with a constructor that fails, so the user reads that
// the type is unsupported in this build and not that it is unknown.
KindConstructor unsupported(std::string type) {
  return [type](const Decoder&, const Value&, const outbound::BasicOption&) -> Result<outbound::ProxyAdapterPtr> {
    return Failf("proxy type {} is unsupported in this build", type);
  };
}

// Maps type names to constructors and holds the one mux wrapper. mu guards both once the
// constructor has filled the map, and is to be held just for lookups and replacements, not while a
// proxy is being built.
struct Registry {
  std::mutex mu;
  std::map<std::string, KindConstructor> kinds;
  MuxWrapper mux;

  Registry() {
    // Direct, reject and dns have factories that return the pointer itself, hence the explicit
    // Result around the call; the kinds after them return a Result already.
    kinds["direct"] = kind<outbound::DirectOption>(
        [](const outbound::DirectOption& o) { return upcast(Result<std::shared_ptr<outbound::Direct>>(outbound::NewDirectWithOption(o))); });
    kinds["reject"] = kind<outbound::RejectOption>(
        [](const outbound::RejectOption& o) { return upcast(Result<std::shared_ptr<outbound::Reject>>(outbound::NewRejectWithOption(o))); });
    kinds["dns"] = kind<outbound::DnsOption>(
        [](const outbound::DnsOption& o) { return upcast(Result<std::shared_ptr<outbound::Dns>>(outbound::NewDnsWithOption(o))); });
    kinds["rematch"] =
        kind<outbound::RematchOption>([](const outbound::RematchOption& o) { return upcast(outbound::NewRematch(o)); });
    kinds["http"] = kind<outbound::HttpOption>([](const outbound::HttpOption& o) { return upcast(outbound::NewHttp(o)); });
    kinds["socks5"] =
        kind<outbound::Socks5Option>([](const outbound::Socks5Option& o) { return upcast(outbound::NewSocks5(o)); });
    kinds["ssh"] = kind<outbound::SshOption>([](const outbound::SshOption& o) { return upcast(outbound::NewSsh(o)); });
    kinds["ss"] = kind<outbound::ShadowSocksOption>(
        [](const outbound::ShadowSocksOption& o) { return upcast(outbound::NewShadowSocks(o)); });
    // Kinds whose protocols are built by later work.
    for (const char* t : {"ssr", "snell", "vmess", "vless", "trojan", "anytls", "mieru", "sudoku", "gost-relay",
                          "trusttunnel", "hysteria", "hysteria2", "tuic", "shadowquic", "wireguard", "masque",
                          "openvpn", "tailscale", "zerotier", "easytier"})
      kinds[t] = unsupported(t);
  }
};

// Created on first use, so a registration made during static initialization of another source file
// finds a complete registry. C++ makes that first construction thread-safe.
Registry& registry() {
  static Registry r;
  return r;
}

// One const decoder serves all entries and is passed by reference to the kind constructors and the
// mux wrapper, so both read keys with the same normalizer.
const Decoder& proxyDecoder() {
  static const Decoder d(structure::DecoderOptions{"proxy", true, &structure::DefaultKeyNormalizer()});
  return d;
}

// Consulted when no mux wrapper is set, to tell a harmless smux block from one that asks for the
// feature. A missing "enabled" key or a value that does not decode as a bool counts as off.
bool smuxEnabled(const Value& smux) {
  const Value* e = smux.Find("enabled");
  if (e == nullptr) return false;
  bool on = false;
  Decoder d(structure::DecoderOptions{"proxy", true, nullptr});
  return d.DecodeValue("enabled", *e, on) && on;
}

}  // namespace

ProxyOption WithDialerForAPI(constant::DialerPtr d) {
  // The dialer is copied into the target, not moved, so the same option can be applied to several
  // parses. The two options below work alike.
  return [d = std::move(d)](proxyOption& o) { o.DialerForAPI = d; };
}
ProxyOption WithTunnelForAPI(outbound::ProxyLookup tunnel) {
  return [t = std::move(tunnel)](proxyOption& o) { o.TunnelForAPI = t; };
}
ProxyOption WithProviderName(std::string name) {
  return [n = std::move(name)](proxyOption& o) { o.ProviderName = n; };
}

// Replaces an existing entry of the same name, which is how a kind registered above as unsupported
// gets a working constructor. Proxies parsed earlier are unaffected.
void RegisterProxyKind(const std::string& type, KindConstructor ctor) {
  auto& r = registry();
  std::lock_guard l(r.mu);
  r.kinds[type] = std::move(ctor);
}

// An empty wrapper removes the current one; after that an enabled smux block makes ParseProxy
// fail.
void SetMuxWrapper(MuxWrapper wrap) {
  auto& r = registry();
  std::lock_guard l(r.mu);
  r.mux = std::move(wrap);
}

Result<std::shared_ptr<Proxy>> ParseProxy(const Value& mapping, const std::vector<ProxyOption>& opts) {
  const Decoder& d = proxyDecoder();
  // Find is called on maps alone, so an entry that is not a map ends in the same "missing type"
  // error as one without a string type.
  const Value* type = mapping.IsMap() ? mapping.Find("type") : nullptr;
  if (type == nullptr || !type->IsString()) return Fail("missing type");

  proxyOption po;
  // Options run in list order, so when two set the same field the later one wins.
  for (const auto& f : opts) f(po);
  outbound::BasicOption basic;
  basic.DialerForAPI = po.DialerForAPI;
  basic.TunnelForAPI = po.TunnelForAPI;
  basic.ProviderName = po.ProviderName;

  KindConstructor ctor;
  MuxWrapper mux;
  {
    auto& r = registry();
    std::lock_guard l(r.mu);
    auto it = r.kinds.find(type->AsString());
    if (it == r.kinds.end()) return Failf("unsupport proxy type: {}", type->AsString());
    // Constructor and wrapper are copied so that they run after the lock is released. A
    // constructor may then use the registry itself without deadlock, and a concurrent replacement
    // cannot destroy the one in use.
    ctor = it->second;
    mux = r.mux;
  }
  BK_TRY(outbound::ProxyAdapterPtr adapter, ctor(d, mapping, basic));

  if (const Value* smux = mapping.Find("smux"); smux != nullptr && smux->IsMap()) {
    Result<outbound::ProxyAdapterPtr> wrapped = adapter;
    // The wrapper gets any smux map, enabled or not, and has to read the flag itself. Without a
    // wrapper a disabled block is ignored and the plain adapter is kept.
    if (mux) wrapped = mux(d, *smux, adapter);
    else if (smuxEnabled(*smux)) wrapped = Fail("smux is unsupported in this build");
    if (!wrapped) {
      // The adapter may already hold transports; it never reaches a holder.
      (void)adapter->Close();
      return Fail(wrapped.error());
    }
    adapter = *wrapped;
  }

  // The auto-close layer goes on last, so it encloses the mux layer when there is one.
  return NewProxy(outbound::NewAutoCloseProxyAdapter(std::move(adapter)));
}

// Names are matched exactly, including case, and each call builds a new proxy. These need no entry
// to decode, so they bypass the registry and the mux and auto-close steps of ParseProxy.
Result<std::shared_ptr<Proxy>> BuiltinProxy(const std::string& name) {
  outbound::ProxyAdapterPtr a;
  if (name == "DIRECT") a = outbound::NewDirect();
  else if (name == "REJECT") a = outbound::NewReject();
  else if (name == "REJECT-DROP") a = outbound::NewRejectDrop();
  else if (name == "COMPATIBLE") a = outbound::NewCompatible();
  else if (name == "PASS") a = outbound::NewPass();
  else if (name == "PASS-RULE") a = outbound::NewPassRule();
  else return Failf("unknown built-in outbound {}", name);
  return NewProxy(std::move(a));
}

void RegisterProxyBuilders() {
  // Starts from the builders already set and changes two of them, so any others are kept when the
  // set is stored back.
  config::ProxyBuilders b = config::GetProxyBuilders();
  b.builtin = [](const std::string& name) -> Result<constant::ProxyPtr> {
    BK_TRY(auto p, BuiltinProxy(name));
    return constant::ProxyPtr(p);
  };
  b.parse_proxy = [](const Value& mapping) -> Result<constant::ProxyPtr> {
    // "dialer-proxy" names resolve in the dispatcher's table at dial time.
    outbound::ProxyLookup lookup = [](const std::string& name) -> constant::ProxyAdapterPtr {
      // The table is fetched on each lookup and not captured, so a dial sees proxies loaded after
      // this one was parsed. A name missing from it gives null.
      auto table = tunnel::Proxies();
      auto it = table.find(name);
      return it == table.end() ? nullptr : it->second;
    };
    BK_TRY(auto p, ParseProxy(mapping, {WithTunnelForAPI(std::move(lookup))}));
    return constant::ProxyPtr(p);
  };
  config::SetProxyBuilders(std::move(b));
}

}  // namespace bk::adapter
