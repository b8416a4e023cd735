/*
 * Applies a parsed configuration to the engine set by SetEngine, and reads configuration files.
 * ApplyConfig rebuilds the controller, then applyConfig takes the apply lock, suspends the tunnel,
 * updates the engine step by step, loads the providers and sets the tunnel running. ParseGuarded
 * takes the same lock, so its parsing does not overlap an update. Most failures on the way are
 * logged and the update goes on, so one bad certificate or provider does not leave the tunnel
 * suspended.
 */
#include "engine/hub/executor/executor.h"

#include "engine/common/async/runtime.h"
#include "engine/constant/path.h"
#include "engine/log/log.h"
#include "engine/ntp/ntp/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::hub::executor {
namespace {

namespace asio = boost::asio;

// Guards only the pointer below, not the engine's own state; GetEngine hands out a shared
// reference that stays valid after a later SetEngine.
std::mutex g_engine_mu;
std::shared_ptr<Engine> g_engine;

constexpr std::int64_t kTProxyMark = 2158;

// Starts every provider at once and returns when all have reported, whether they loaded or failed.
// Each table entry must send exactly one message, because the loop at the end waits for
// table.size() of them; a missing one would hang the caller.
template <class Table, class OnFail>
asio::awaitable<void> LoadAll(const Table& table, OnFail on_fail) {
  auto ex = co_await asio::this_coro::executor;
  using Done = asio::experimental::channel<void(boost::system::error_code)>;
  // Room for one message per entry means try_send does not find the channel full, even if all
  // providers finish before the first receive.
  auto done = std::make_shared<Done>(ex, table.size());
  for (const auto& [name, provider] : table) {
    // An empty slot still reports, to keep the count right.
    if (!provider) {
      done->try_send(boost::system::error_code{});
      continue;
    }
    auto p = provider;
    // The lambda itself is passed, not the result of calling it, so co_spawn keeps its captures
    // alive while the coroutine is suspended.
    asio::co_spawn(
        ex,
        [p, done, on_fail]() -> asio::awaitable<void> {
          if (p->VehicleType() == constant::provider::VehicleType::Compatible) {
            log::Infoln("Start initial compatible provider {}", p->Name());
          } else {
            log::Infoln("Start initial provider {}", p->Name());
          }
          Status st = co_await p->Initial();
          if (!st) on_fail(p->Name(), st.error());
          done->try_send(boost::system::error_code{});
        },
        [done](std::exception_ptr e) {
          // An exception skips the send at the end of the coroutine, so the message is sent here
          // instead.
          if (e) done->try_send(boost::system::error_code{});
        });
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    co_await done->async_receive(asio::use_awaitable);
  }
}

}  // namespace

void Engine::ReCreateNTP(const std::string& server, std::int64_t interval, const std::string& dialer_proxy,
                         bool write_to_system) {
  ntp::ReCreateNTPService(server, interval, dialer_proxy, write_to_system);
}

void SetEngine(std::shared_ptr<Engine> engine) {
  std::lock_guard lock(g_engine_mu);
  g_engine = std::move(engine);
}

std::shared_ptr<Engine> GetEngine() {
  std::lock_guard lock(g_engine_mu);
  return g_engine;
}

// Created on first use, so the default runtime is not touched during static initialization.
async::AsyncMutex& ApplyMutex() {
  static async::AsyncMutex mu(async::Runtime::Default().NextExecutor());
  return mu;
}

asio::awaitable<void> loadProxyProviders(const config::ProviderTable& providers) {
  co_await LoadAll(providers, [](const std::string& name, const Error& e) {
    log::Errorln("initial proxy provider {} error: {}", name, e.Message());
  });
}

asio::awaitable<void> loadRuleProviders(const config::RuleProviderTable& providers) {
  co_await LoadAll(providers, [](const std::string& name, const Error& e) {
    log::Errorln("initial rule provider {} error: {}", name, e.Message());
  });
}

// Requires a set engine, which applyConfig checks beforehand. Old rules are removed first, so a
// disabled or invalid setting leaves none of them in place.
Status updateIPTables(const config::Config& cfg) {
  auto engine = GetEngine();
  engine->CleanupTProxyIPTables();
  const auto& ipt = cfg.IPTables;
  if (!ipt.Enable) return Ok();
  if (cfg.General.Tun.enable) return Fail("when tun is enabled, iptables cannot be set automatically");
  if (cfg.General.TProxyPort == 0) return Fail("tproxy-port must be greater than zero");
  std::uint16_t dns_port = 0;
  if (ipt.DnsRedirect) {
    if (!cfg.DNS.Enable) return Fail("DNS server must be enable");
    auto hp = net::AddrPort::Parse(cfg.DNS.Listen);
    std::optional<std::uint16_t> port;
    if (hp) {
      port = hp->Port();
    } else if (auto colon = cfg.DNS.Listen.rfind(':'); colon != std::string::npos) {
      port = net::ParsePort(std::string_view(cfg.DNS.Listen).substr(colon + 1));
    }
    if (!port) return Fail("DNS server must be correct");
    dns_port = *port;
  }
  std::string iface = ipt.InboundInterface.empty() ? "lo" : ipt.InboundInterface;
  // A routing mark that is already set is kept; zero means there is none.
  if (engine->DefaultRoutingMark() == 0) engine->SetDefaultRoutingMark(kTProxyMark);
  BK_CHECK(engine->SetTProxyIPTables(iface, ipt.Bypass, cfg.General.TProxyPort, ipt.DnsRedirect, dns_port));
  log::Infoln("[IPTABLES] Setting iptables completed");
  return Ok();
}

// Does nothing without an engine or a configuration. cfg is held by value, so it outlives each
// suspension, including the provider loads that take references into it. listeners decides whether
// the listeners and the tun are rebuilt; force only reaches UpdateListeners.
asio::awaitable<void> applyConfig(std::shared_ptr<const config::Config> cfg, bool force, bool listeners) {
  auto engine = GetEngine();
  if (!engine || !cfg) co_return;
  auto guard = co_await ApplyMutex().Lock();

  engine->SetLogLevel(cfg->General.LogLevel);
  // The tunnel stays suspended while proxies, rules and DNS are exchanged, so that traffic does
  // not run on a mixture of old and new settings.
  engine->SetStatus(TunnelStatus::Suspend);

  engine->ResetCertificates();
  for (const auto& cert : cfg->TLS.CustomTrustCert) {
    if (auto st = engine->AddCertificate(cert); !st) log::Warnln("{}\nadd error: {}", cert, st.error().Message());
  }
  engine->SetQuicSwitches(cfg->Experimental.QUICGoDisableGSO, cfg->Experimental.QUICGoDisableECN);
  engine->SetIP4P(cfg->Experimental.IP4PEnable);

  engine->SetAuthenticator(cfg->Users);
  if (!cfg->Users.empty()) log::Infoln("Authentication of local server updated");

  engine->UpdateProxies(cfg->Proxies, cfg->Providers);
  engine->UpdateRules(cfg->Rules, cfg->SubRules, cfg->RuleProviders);

  if (auto st = engine->UpdateSniffer(cfg->Sniffer); !st) {
    log::Warnln("initial sniffer failed, err:{}", st.error().Message());
  }
  if (cfg->Sniffer.Enable) {
    log::Infoln("Sniffer is loaded and working");
  } else {
    log::Infoln("Sniffer is closed");
  }

  engine->SetHosts(cfg->Hosts);
  engine->UpdateGeneral(cfg->General, true);
  engine->SetStoreFakeIP(cfg->Profile.StoreFakeIP);
  engine->UpdateDNS(cfg->DNS, cfg->General.IPv6);

  if (!cfg->NTP.Enable) {
    // Turning NTP off is also a call, with an empty server and a zero interval, rather than no
    // call at all.
    engine->ReCreateNTP("", 0, "", false);
  } else {
    engine->ReCreateNTP(ntp::ServerAddress(cfg->NTP.Server, cfg->NTP.Port), cfg->NTP.Interval, cfg->NTP.DialerProxy,
                        cfg->NTP.WriteToSystem);
  }

  if (listeners) {
    engine->UpdateListeners(cfg->General, cfg->Listeners, force);
    engine->ReCreateTun(cfg->General.Tun);
  }

  // A TProxy failure leaves the rules removed and the engine running:
  // losing transparent proxying is better than losing every connection.
  if (auto st = updateIPTables(*cfg); !st) {
    log::Errorln("[IPTABLES] setting iptables failed: {}", st.error().Message());
    // updateIPTables cleans up only at its start, so this call covers rules that a failed setup
    // may have added since.
    engine->CleanupTProxyIPTables();
  }

  engine->PatchTunnels(cfg->Tunnels);
  // An intermediate state for the provider loads below; Running follows only when both loads are
  // over.
  engine->SetStatus(TunnelStatus::Inner);
  engine->StartInner();

  co_await loadProxyProviders(cfg->Providers);
  engine->SetStoreSelected(cfg->Profile.StoreSelected);
  // By now each proxy provider has loaded or failed, so the groups are patched after their
  // providers had a chance to fill.
  if (cfg->Profile.StoreSelected) engine->PatchSelectGroups(cfg->Proxies);
  co_await loadRuleProviders(cfg->RuleProviders);

  engine->SetStatus(TunnelStatus::Running);
  engine->UpdateUpdater(cfg->General, cfg->Controller);
  engine->ResetResolverConnections();
}

// Only "memc" is expanded; any other name, even an unknown one, passes unchanged.
std::string NormalizeGeodataLoader(std::string_view loader) {
  if (loader == "memc") return "memconservative";
  return std::string(loader);
}

// Unlike the loader, an unknown or empty name is not passed on but becomes "succinct".
std::string NormalizeGeositeMatcher(std::string_view matcher) {
  return matcher == "mph" || matcher == "hybrid" ? "mph" : "succinct";
}

// Changes the general settings at once and returns the function that restores them. The snapshot
// has to be taken before the update. The result holds the engine it changed, so a later SetEngine
// does not redirect the restore. Without an engine the result is empty and must be tested before
// it is called.
std::function<void()> temporaryUpdateGeneral(const config::General& g) {
  auto engine = GetEngine();
  if (!engine) return {};
  config::General before = engine->GetGeneral();
  engine->UpdateGeneral(g, false);
  return [engine, before] { engine->UpdateGeneral(before, false); };
}

void InstallTemporaryGeneralUpdate() { config::SetTemporaryGeneralUpdater(temporaryUpdateGeneral); }

// raw is taken by value because the coroutine may suspend on the lock before reading it.
asio::awaitable<Result<std::shared_ptr<config::Config>>> ParseGuarded(config::RawConfig raw) {
  auto guard = co_await ApplyMutex().Lock();
  co_return config::ParseRawConfig(raw);
}

void applyRoute(const config::Config& cfg) {
  auto engine = GetEngine();
  if (!engine) return;
  std::string ui_dir;
  if (!cfg.Controller.ExternalUI.empty()) ui_dir = constant::Path().Resolve(cfg.Controller.ExternalUI);
  engine->ReCreateController(cfg.Controller, cfg.TLS, cfg.General.LogLevel == log::LogLevel::Debug, ui_dir);
}

// The controller is rebuilt before the apply lock is taken, so it does not wait for an update in
// progress.
asio::awaitable<void> ApplyConfig(std::shared_ptr<const config::Config> cfg) {
  if (!cfg) co_return;
  applyRoute(*cfg);
  co_await applyConfig(cfg, true, false);
}

// Without an engine only the message is logged.
void Shutdown() {
  auto engine = GetEngine();
  if (engine) {
    engine->CloseTun();
    engine->CleanupTProxyIPTables();
    engine->StoreFakeIPPoolState();
  }
  log::Warnln("Kovrin shutting down");
}

Result<std::shared_ptr<config::Config>> ParseWithPath(const std::string& path) {
  BK_TRY(auto data, readConfig(path));
  return config::Parse(data);
}

Result<std::string> readConfig(const std::string& path) {
  struct stat st{};
  // Only a missing file is reported here; other stat errors fall through to the open below, which
  // gives its own message.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Failf("stat {}: {}", path, std::strerror(ENOENT));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Failf("read {}: {}", path, std::strerror(errno));
  std::string data = ss.str();
  // An empty file is an error and not an empty configuration, so it cannot silently replace the
  // settings with defaults.
  if (data.empty()) return Failf("configuration file {} is empty", path);
  return data;
}

}  // namespace bk::hub::executor
