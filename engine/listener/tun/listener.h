// One running TUN inbound: the device, its stack, and optionally routes,
// packet-filter redirection and the outbound interface finder.
#pragma once

#include "engine/adapter/inbound/addition.h"
#include "engine/common/utils/callback.h"
#include "engine/constant/provider/provider.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/tun/auto_redirect.h"
#include "engine/listener/tun/auto_route.h"
#include "engine/listener/tun/device.h"
#include "engine/listener/tun/finder.h"
#include "engine/listener/tun/monitor.h"
#include "engine/listener/tun/options.h"
#include "engine/listener/tun/parse.h"
#include "engine/listener/tun/system_stack.h"
#include "engine/listener/tun/tun_handler.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bk::listener::tun {

inline constexpr const char* kDefaultDeviceName = "Ivex";
inline constexpr uint32_t kDefaultMtu = 9000;
inline constexpr uint32_t kDefaultTable = 2022;
inline constexpr uint32_t kDefaultRuleIndex = 9000;
inline constexpr uint32_t kDefaultFallbackRuleIndex = 32768;
inline constexpr uint32_t kDefaultInputMark = 0x2023;
inline constexpr uint32_t kDefaultOutputMark = 0x2024;
inline constexpr const char* kTableName = "kovrin";

// Drops the resolvers' upstream connections, so they are dialled again
// through the new routing; the DNS set-up installs it.
void SetResolverConnectionReset(std::function<void()> reset);

struct RouteSetTracker;

class Listener {
 public:
  // Everything made before a failure is released again, including an
  // adopted descriptor that no device took over.
  static Result<std::unique_ptr<Listener>> New(Options options, constant::TunnelPtr tunnel,
                                               adapter::inbound::Additions additions);
  ~Listener();

  Status Close();
  const std::string& Address() const { return addr_str_; }
  // The settings did not change: re-assert the dialer-wide claims.
  void OnReload();

  const std::string& TunName() const { return tun_name_; }
  const std::vector<std::string>& DnsServerIp() const { return dns_server_ip_; }
  const std::shared_ptr<TunHandler>& Handler() const { return handler_; }

 private:
  Listener() = default;

  bool closed_ = false;
  Options options_;
  std::string tun_name_;
  std::string addr_str_;
  std::shared_ptr<TunHandler> handler_;
  std::shared_ptr<TunHandler> redirect_handler_;
  std::unique_ptr<Device> device_;
  std::unique_ptr<SystemStack> stack_;
  std::unique_ptr<AutoRoute> auto_route_;
  // Shared with the interface finder, which a dial may still hold.
  std::shared_ptr<NetworkMonitor> monitor_;
  std::unique_ptr<AutoRedirect> auto_redirect_;
  int32_t auto_redirect_output_mark_ = 0;
  dialer::InterfaceFinderPtr finder_;
  std::shared_ptr<RouteSetTracker> route_sets_;
  std::optional<utils::CallbackCloser<constant::provider::RuleProviderPtr>> rule_update_closer_;
  std::vector<std::string> dns_server_ip_;
  bool blacklisted_ = false;
  bool counted_redirect_ = false;
};

}  // namespace bk::listener::tun
