/*
 * Builds the named inbounds: HTTP, SOCKS, mixed, redir, TProxy and tunnel. Each constructor
 * validates its options through Prepare and stores an opener coroutine in a Generic; nothing is
 * bound yet. Generic::Listen later runs that opener on a runtime worker and waits for it, while
 * the opener adds the servers it opens to the tcp_ and udp_ lists. Address and Close work from
 * those lists, so they reflect what is open, whereas RawAddress reports what was configured.
 */
#include "engine/listener/inbound/generic.h"

#include "engine/adapter/inbound/listen_config.h"
#include "engine/common/async/runtime.h"
#include "engine/component/auth/authenticator.h"
#include "engine/listener/http/server.h"
#include "engine/listener/mixed/mixed.h"
#include "engine/listener/redir/redir.h"
#include "engine/listener/socks/server.h"
#include "engine/listener/tproxy/tproxy.h"
#include "engine/listener/tunnel/tunnel.h"
#include "engine/log/log.h"

#include <boost/asio/use_future.hpp>

#include <functional>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::listener::inbound {
namespace asio = boost::asio;
namespace {

using net::awaitable;

// Option records compare by their encoding: every field counts.
template <class T>
class OptionConfig final : public constant::InboundConfig {
 public:
  explicit OptionConfig(T option) : option_(std::move(option)) {}
  bool Equal(const constant::InboundConfig& other) const override {
    // A config of another option type fails the cast and therefore counts as different.
    auto* o = dynamic_cast<const OptionConfig<T>*>(&other);
    if (!o) return false;
    structure::EncoderOptions enc{.Tag = "json"};
    return structure::EncodeValue(enc, option_) == structure::EncodeValue(enc, o->option_);
  }
  std::string Name() const override { return option_.NameStr; }
  const T& Option() const { return option_; }

 private:
  T option_;
};

// One opened server: its bound address and how to close it.
struct Opened {
  std::string address;
  // Holds a shared pointer to the server, which keeps it alive as long as this record exists.
  std::function<Status()> close;
};

// Reads the address once, after the server has been opened, so a configured port 0 appears here as
// whatever address the server reports.
template <class P>
Opened Keep(const std::shared_ptr<P>& p) {
  return {p->Address(), [p] { return p->Close(); }};
}

// Listen is synchronous for the manager; the servers open on a worker that
// is not this thread, so waiting here cannot block the opening itself.
template <class T>
Result<T> RunSync(std::function<awaitable<Result<T>>()> make) {
  auto& rt = async::Runtime::Default();
  // Tries each worker at most once. If the only worker is the calling thread, the loop runs out
  // and the call fails instead of hanging.
  for (std::size_t i = 0; i < rt.Size(); ++i) {
    auto& ctx = rt.Next();
    // Blocking this thread on work queued to itself would deadlock.
    if (ctx.get_executor().running_in_this_thread()) continue;
    try {
      // make is held by this function until get() returns, so the captures that the coroutine
      // reads through it stay valid. get() also rethrows an exception from the coroutine, which
      // the catch turns into a failed Result.
      return asio::co_spawn(ctx, make(), asio::use_future).get();
    } catch (const std::exception& e) {
      return Fail(Error(e.what()));
    }
  }
  return Fail("no free worker to open the listener on");
}

// One inbound of any kind. What differs between kinds is mostly in the opener; kind_ itself only
// affects the form of Address and the wording of Close errors.
class Generic final : public constant::InboundListener {
 public:
  using Opener = std::function<awaitable<Status>(Generic&, constant::TunnelPtr)>;
  Generic(Kind kind, Base base, std::shared_ptr<const constant::InboundConfig> config, Opener opener)
      : kind_(kind), base_(std::move(base)), config_(std::move(config)), opener_(std::move(opener)) {}

  std::string Address() const override {
    std::vector<std::string> parts;
    const bool tunnel = kind_ == Kind::kTunnel;
    for (const auto& o : tcp_) parts.push_back(tunnel ? "tcp://" + o.address : o.address);
    if (tunnel) {
      for (const auto& o : udp_) parts.push_back("udp://" + o.address);
    }
    return fmt::format("{}", fmt::join(parts, ","));
  }
  // One failure does not stop the others from being closed. The messages are collected and
  // returned together, one per line.
  Status Close() override {
    std::vector<std::string> errs;
    const char* tcp_text = kind_ == Kind::kRedir ? "close redir listener {} err: {}" : "close tcp listener {} err: {}";
    for (auto& o : tcp_) {
      if (auto st = o.close(); !st) errs.push_back(fmt::format(fmt::runtime(tcp_text), o.address, st.error().Message()));
    }
    for (auto& o : udp_) {
      if (auto st = o.close(); !st) errs.push_back(fmt::format("close udp listener {} err: {}", o.address, st.error().Message()));
    }
    // The lists are emptied even after errors, so a second Close has nothing left to do and
    // returns Ok.
    tcp_.clear();
    udp_.clear();
    if (errs.empty()) return Ok();
    return Fail(Error(fmt::format("{}", fmt::join(errs, "\n"))));
  }
  constant::InboundConfigPtr Config() const override { return config_; }
  Status Listen(constant::TunnelPtr tunnel) override {
    auto self = this;
    // The opener returns a Status, but RunSync expects a Result<T>, so success is wrapped as true.
    // The raw self pointer is enough because Listen does not return before the coroutine has
    // finished.
    std::function<awaitable<Result<bool>>()> make = [self, tunnel]() -> awaitable<Result<bool>> {
      BK_CO_CHECK(co_await self->opener_(*self, tunnel));
      co_return true;
    };
    auto r = RunSync<bool>(std::move(make));
    if (!r) return Fail(r.error());
    return Ok();
  }
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }

  const Base& base() const { return base_; }
  // Public because the openers, which are lambdas outside the class, fill both lists.
  std::vector<Opened> tcp_;
  std::vector<Opened> udp_;

 private:
  Kind kind_;
  Base base_;
  std::shared_ptr<const constant::InboundConfig> config_;
  Opener opener_;
};

// A config supplied by the program takes precedence, and RoutingMark is then not applied here.
std::shared_ptr<constant::InboundListenConfig> ListenConfigOf(const BaseOption& o) {
  if (o.ListenConfigForAPI) return o.ListenConfigForAPI;
  return std::make_shared<adapter::inbound::ListenConfig>(o.RoutingMark);
}

config::AuthServer ServerConfig(const HTTPOption& o, const std::string& addr) {
  config::AuthServer c;
  c.Enable = true;
  c.Listen = addr;
  c.AuthStore = GetAuthStore(o.Users);
  c.Certificate = o.Certificate;
  c.PrivateKey = o.PrivateKey;
  c.ClientAuthType = o.ClientAuthType;
  c.ClientAuthCert = o.ClientAuthCert;
  c.EchKey = o.EchKey;
  // Without Reality options, RealityConfig keeps its default values.
  if (o.Reality) {
    c.RealityConfig.Dest = o.Reality->Dest;
    c.RealityConfig.PrivateKey = o.Reality->PrivateKey;
    c.RealityConfig.ShortID = o.Reality->ShortID;
    c.RealityConfig.ServerNames = o.Reality->ServerNames;
    c.RealityConfig.MaxTimeDifference = o.Reality->MaxTimeDifference;
    c.RealityConfig.Proxy = o.Reality->Proxy;
  }
  return c;
}

// Socks and mixed share everything but the stream server.
awaitable<Status> OpenAuthServers(Generic& g, constant::TunnelPtr tunnel, Kind kind, const SocksOption& o, bool udp) {
  auto lc = ListenConfigOf(o);
  for (const auto& addr : g.base().Addresses()) {
    // Built anew for each address, since Listen is part of the config.
    auto cfg = ServerConfig(o, addr);
    // Only a starting value: each branch below overwrites it.
    Result<http::ListenerPtr> l = Fail("unreachable");
    if (kind == Kind::kHTTP) {
      l = co_await http::NewWithConfig(*lc, cfg, tunnel, o.Additions());
    } else if (kind == Kind::kSocks) {
      l = co_await socks::NewWithConfig(*lc, cfg, tunnel, o.Additions());
    } else {
      l = co_await mixed::NewWithConfig(*lc, cfg, tunnel, o.Additions());
    }
    // Servers opened earlier in the loop stay in g's lists after a failure, where Close can reach
    // them.
    if (!l) co_return Fail(l.error());
    g.tcp_.push_back(Keep(*l));
    if (!udp) continue;
    auto u = co_await socks::NewUDPWithConfig(*lc, cfg, tunnel, o.Additions());
    if (!u) co_return Fail(u.error());
    g.udp_.push_back(Keep(*u));
  }
  // The format text is chosen at run time, so fmt cannot check it while compiling and fmt::runtime
  // is needed. Each text must keep exactly two placeholders, for the name and the address.
  const char* text = kind == Kind::kHTTP    ? "HTTP[{}] proxy listening at: {}"
                     : kind == Kind::kSocks ? "SOCKS[{}] proxy listening at: {}"
                                            : "Mixed(http+socks)[{}] proxy listening at: {}";
  log::Infoln("{}", fmt::format(fmt::runtime(text), g.Name(), g.Address()));
  co_return Ok();
}

template <class T>
Result<std::pair<Base, std::shared_ptr<OptionConfig<T>>>> Prepare(T& option) {
  BK_TRY(auto base, Base::New(option));
  return std::pair{std::move(base), std::make_shared<OptionConfig<T>>(option)};
}

Result<constant::InboundListenerPtr> NewAuthKind(Kind kind, SocksOption option, bool udp) {
  BK_TRY(auto prepared, Prepare(option));
  auto cfg = prepared.second;
  // The opener shares ownership of cfg, so the option reference passed on stays valid while the
  // servers are being opened.
  Generic::Opener open = [kind, cfg, udp](Generic& g, constant::TunnelPtr t) -> awaitable<Status> {
    co_return co_await OpenAuthServers(g, std::move(t), kind, cfg->Option(), udp);
  };
  return std::make_shared<Generic>(kind, std::move(prepared.first), cfg, std::move(open));
}

}  // namespace

// Distinguishes a missing user list from an empty one: missing means the default store, empty
// means the nil store, and a filled list gets a store of its own.
auth::AuthStorePtr GetAuthStore(const AuthUsers& users) {
  if (!users) return auth::DefaultAuthStore();
  if (users->empty()) return auth::NilAuthStore();
  std::vector<component::auth::AuthUser> list;
  list.reserve(users->size());
  for (const auto& u : *users) list.push_back({u.Username, u.Password});
  return auth::NewAuthStore(component::auth::NewAuthenticator(list));
}

Result<constant::InboundListenerPtr> NewHTTP(HTTPOption option) {
  BK_TRY(auto prepared, Prepare(option));
  auto cfg = prepared.second;
  Generic::Opener open = [cfg](Generic& g, constant::TunnelPtr t) -> awaitable<Status> {
    // OpenAuthServers takes a SocksOption, so the HTTP options are copied into its HTTPOption base
    // part. The remaining fields keep their defaults, and UDP is turned off by the explicit false.
    SocksOption o;
    static_cast<HTTPOption&>(o) = cfg->Option();
    co_return co_await OpenAuthServers(g, std::move(t), Kind::kHTTP, o, false);
  };
  return std::make_shared<Generic>(Kind::kHTTP, std::move(prepared.first), cfg, std::move(open));
}

Result<constant::InboundListenerPtr> NewSocks(SocksOption option) {
  // Read before option is moved from, so the value does not depend on the order in which the
  // arguments are evaluated.
  bool udp = option.UDP;
  return NewAuthKind(Kind::kSocks, std::move(option), udp);
}

Result<constant::InboundListenerPtr> NewMixed(SocksOption option) {
  bool udp = option.UDP;
  return NewAuthKind(Kind::kMixed, std::move(option), udp);
}

Result<constant::InboundListenerPtr> NewRedir(RedirOption option) {
  BK_TRY(auto prepared, Prepare(option));
  auto cfg = prepared.second;
  // redir::New takes no listen config, so neither RoutingMark nor ListenConfigForAPI has an effect
  // for this kind.
  Generic::Opener open = [cfg](Generic& g, constant::TunnelPtr t) -> awaitable<Status> {
    for (const auto& addr : g.base().Addresses()) {
      auto l = co_await redir::New(addr, t, cfg->Option().Additions());
      if (!l) co_return Fail(l.error());
      g.tcp_.push_back(Keep(*l));
    }
    log::Infoln("Redir[{}] proxy listening at: {}", g.Name(), g.Address());
    co_return Ok();
  };
  return std::make_shared<Generic>(Kind::kRedir, std::move(prepared.first), cfg, std::move(open));
}

Result<constant::InboundListenerPtr> NewTProxy(TProxyOption option) {
  BK_TRY(auto prepared, Prepare(option));
  auto cfg = prepared.second;
  Generic::Opener open = [cfg](Generic& g, constant::TunnelPtr t) -> awaitable<Status> {
    for (const auto& addr : g.base().Addresses()) {
      auto l = co_await tproxy::New(addr, t, cfg->Option().Additions());
      if (!l) co_return Fail(l.error());
      g.tcp_.push_back(Keep(*l));
      // With UDP on, each address gets a second server for datagrams. It appears in udp_ but not
      // in the logged address.
      if (!cfg->Option().UDP) continue;
      auto u = co_await tproxy::NewUDP(addr, t, cfg->Option().Additions());
      if (!u) co_return Fail(u.error());
      g.udp_.push_back(Keep(*u));
    }
    log::Infoln("TProxy[{}] proxy listening at: {}", g.Name(), g.Address());
    co_return Ok();
  };
  return std::make_shared<Generic>(Kind::kTProxy, std::move(prepared.first), cfg, std::move(open));
}

Result<constant::InboundListenerPtr> NewTunnel(TunnelOption option) {
  BK_TRY(auto prepared, Prepare(option));
  auto cfg = prepared.second;
  Generic::Opener open = [cfg](Generic& g, constant::TunnelPtr t) -> awaitable<Status> {
    // Refers to the options inside cfg, which the opener keeps alive across the co_awaits below.
    const auto& o = cfg->Option();
    auto lc = ListenConfigOf(o);
    for (const auto& addr : g.base().Addresses()) {
      // Opens one server per address and network: ports 7890-7891 with "tcp" and "udp" give four.
      // An unknown network name is logged and skipped, and the remaining ones are still opened.
      for (const auto& network : o.Network) {
        if (network == "tcp") {
          auto l = co_await tunnel::New(addr, o.Target, o.SpecialProxy, *lc, t, o.Additions());
          if (!l) co_return Fail(l.error());
          g.tcp_.push_back(Keep(*l));
        } else if (network == "udp") {
          auto u = co_await tunnel::NewUDP(addr, o.Target, o.SpecialProxy, *lc, t, o.Additions());
          if (!u) co_return Fail(u.error());
          g.udp_.push_back(Keep(*u));
        } else {
          log::Warnln("unknown network type: {}, passed", network);
        }
      }
    }
    log::Infoln("Tunnel[{}]({})proxy listening at: {}", g.Name(), o.Target, g.Address());
    co_return Ok();
  };
  return std::make_shared<Generic>(Kind::kTunnel, std::move(prepared.first), cfg, std::move(open));
}

}  // namespace bk::listener::inbound
