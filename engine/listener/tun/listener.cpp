/*
 * Brings up a TUN inbound from its options and takes it down again. New first checks and converts
 * options without touching the system, then starts in order the network monitor, the device, the
 * routes, the packet stack and the optional redirection. Each started part is stored in the
 * Listener, so Close can undo a partial start as well as a complete one. Some state is
 * process-wide: the dialer's finder and routing mark, the resolver reset hook and the count of
 * running redirections. Rule-set updates reach the redirection through a RouteSetTracker that may
 * outlive the listener.
 */
#include "engine/listener/tun/listener.h"

#include "engine/constant/provider/provider.h"
#include "engine/component/iface/iface.h"
#include "engine/dns/system_client.h"
#include "engine/rules/provider/strategy.h"
#include "engine/listener/tun/validate.h"
#include "engine/log/log.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace bk::listener::tun {

namespace inbound = adapter::inbound;

const char* StackName(StackKind k) {
  switch (k) {
    case StackKind::kGvisor: return "gVisor";
    case StackKind::kSystem: return "System";
    case StackKind::kMixed: return "Mixed";
    case StackKind::kMips: return "Mips";
  }
  // Reached only by a value outside the enumeration.
  return "gVisor";
}

namespace {

// Redirections running in this process. They use the same nftables table name, so New removes a
// stale table only while this is 0.
std::atomic<int>& RedirectsRunning() {
  static std::atomic<int> n{0};
  return n;
}

std::mutex& ResetMu() {
  static std::mutex mu;
  return mu;
}
// Read and written only with ResetMu held.
std::function<void()>& ResetHook() {
  static std::function<void()> f;
  return f;
}
void ResetResolverConnections() {
  std::function<void()> f;
  {
    std::lock_guard lk(ResetMu());
    // Copied under the lock and called after it is released, so the hook can call
    // SetResolverConnectionReset without deadlock.
    f = ResetHook();
  }
  if (f) f();
}

// Only these spellings count as true; "yes" or "on" is false.
bool EnvTrue(const std::string& v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

// Lower-cases the display name to the spelling used in messages: "gVisor" becomes "gvisor". The
// unsigned char cast is needed because tolower is undefined for negative values.
std::string StackText(StackKind k) {
  std::string s = StackName(k);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string PrefixList(const std::vector<component::cidr::Prefix>& l) {
  std::string out = "[";
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) out += " ";
    out += l[i].String();
  }
  return out + "]";
}

// Appends in input order. Whatever is not IPv4 goes to v6, and AutoRoute::Validate rejects entries
// there that are not IPv6.
void SplitByFamily(const std::vector<component::cidr::Prefix>& all, std::vector<component::cidr::Prefix>& v4,
                   std::vector<component::cidr::Prefix>& v6) {
  for (const auto& p : all) (p.addr.Is4() ? v4 : v6).push_back(p);
}

// Closes an adopted descriptor on every way out until a device owns it.
class DescriptorGuard {
 public:
  explicit DescriptorGuard(int fd) : fd_(fd) {}
  ~DescriptorGuard() {
    if (fd_ > 0 && ::close(fd_) != 0) {
      log::Warnln("[TUN] close unclaimed descriptor {} failed: {}", fd_, std::strerror(errno));
    }
  }
  // After this the destructor does nothing, since it closes only descriptors above 0.
  void Disarm() { fd_ = 0; }

 private:
  int fd_;
};

}  // namespace

// The IP-CIDR contents of the route-address sets, by rule-set name, kept
// current by rule-set updates.
struct RouteSetTracker {
  // Guards closed, redirect and both maps. The name lists are filled in before the update callback
  // is registered and are read without the lock.
  std::mutex mu;
  // The registered callback shares this tracker, so an update can arrive after the listener has
  // closed; it is then dropped.
  bool closed = false;
  // Not owned. Close clears it under mu before it closes the redirection, so no update uses it
  // afterwards.
  AutoRedirect* redirect = nullptr;
  std::vector<std::string> route_names, exclude_names;
  // Keyed by rule-set name, so an update replaces the prefixes of its own set and leaves the
  // others as they are.
  std::map<std::string, std::vector<component::cidr::Prefix>> route_map, exclude_map;

  // Only IP-CIDR rule sets have content here; others change nothing.
  void Update(const constant::provider::RuleProviderPtr& provider, bool exclude, bool notify) {
    std::shared_ptr<const rules::provider::RuleStrategy> strategy;
    try {
      // A provider whose strategy has another type is skipped, not treated as an error.
      strategy = std::any_cast<std::shared_ptr<const rules::provider::RuleStrategy>>(provider->Strategy());
    } catch (const std::bad_any_cast&) {
      return;
    }
    auto ipcidr = std::dynamic_pointer_cast<const rules::provider::IpcidrStrategy>(strategy);
    if (!ipcidr) return;
    // Held through UpdateRouteSets as well, so Close waits for a running update before it takes
    // the redirection down.
    std::lock_guard lk(mu);
    if (closed) return;
    auto& map = exclude ? exclude_map : route_map;
    auto set = ipcidr->ToIpCidr();
    if (!set) {
      // A set without content drops its old prefixes, so they stop counting in the next
      // SetsLocked.
      map.erase(provider->Name());
    } else {
      std::vector<component::cidr::Prefix> prefixes;
      set->Foreach([&](const component::cidr::Prefix& p) {
        prefixes.push_back(p);
        return true;
      });
      map[provider->Name()] = std::move(prefixes);
    }
    // New passes notify as false for the first fill, when no redirection exists yet. A failed push
    // is only logged; the maps keep the new content, and the next update sends the full lists
    // again.
    if (notify && redirect) {
      if (auto st = redirect->UpdateRouteSets(SetsLocked()); !st) {
        log::Warnln("[TUN] update route address sets: {}", st.error().Message());
      }
    }
  }

  // The caller must hold mu. Joins the lists of all names into full sets, not a difference to the
  // last push; prefixes found in two rule sets appear twice.
  RouteSets SetsLocked() const {
    RouteSets out;
    for (const auto& [name, list] : route_map) out.route_address.insert(out.route_address.end(), list.begin(), list.end());
    for (const auto& [name, list] : exclude_map) {
      out.route_exclude_address.insert(out.route_exclude_address.end(), list.begin(), list.end());
    }
    return out;
  }

  // Called for rule-set updates in general; a name in neither list is ignored.
  void OnRuleUpdate(const constant::provider::RuleProviderPtr& provider) {
    const auto& name = provider->Name();
    if (std::find(route_names.begin(), route_names.end(), name) != route_names.end()) {
      Update(provider, false, true);
    } else if (std::find(exclude_names.begin(), exclude_names.end(), name) != exclude_names.end()) {
      Update(provider, true, true);
    }
  }
};

// Replaces the earlier hook, and an empty function turns resets off. A reset already in progress
// finishes with the old hook.
void SetResolverConnectionReset(std::function<void()> reset) {
  std::lock_guard lk(ResetMu());
  ResetHook() = std::move(reset);
}

// Takes ownership of options.file_descriptor at once, also when it fails. Returns a running
// listener or an error after undoing the steps already taken.
Result<std::unique_ptr<Listener>> Listener::New(Options options, constant::TunnelPtr tunnel,
                                                inbound::Additions additions) {
  // Comes first so that each failed check below closes an adopted descriptor.
  DescriptorGuard guard(options.file_descriptor);
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TUN"), inbound::WithSpecialRules("")};

  std::string tun_name = options.device;
  if (options.file_descriptor == 0) {
    if (tun_name.empty()) tun_name = kDefaultDeviceName;
  } else if (options.file_descriptor > 0) {
    // The kernel's name for an adopted device can differ from the configured one. The finder
    // compares against this name to avoid the TUN, so the real one is preferred.
    if (auto n = GetTunnelName(options.file_descriptor); n) {
      tun_name = *n;
      log::Debugln("[TUN] use tun name {} for fd {}", tun_name, options.file_descriptor);
    } else {
      log::Warnln("[TUN] get tun name failed for fd {}, fallback to use tun interface name {}",
                  options.file_descriptor, tun_name);
    }
  }
  // For an adopted descriptor the check is left to Device::Open, which validates the name it
  // finds.
  if (options.file_descriptor <= 0) {
    if (auto st = ValidateInterfaceName(tun_name); !st) return Fail(st.error());
  }

  // The general and per-family lists are merged and then split by the address itself, so the
  // option a prefix came from does not decide its family.
  auto routes = options.route_address;
  routes.insert(routes.end(), options.inet4_route_address.begin(), options.inet4_route_address.end());
  routes.insert(routes.end(), options.inet6_route_address.begin(), options.inet6_route_address.end());
  auto excludes = options.route_exclude_address;
  excludes.insert(excludes.end(), options.inet4_route_exclude_address.begin(),
                  options.inet4_route_exclude_address.end());
  excludes.insert(excludes.end(), options.inet6_route_exclude_address.begin(),
                  options.inet6_route_exclude_address.end());
  std::vector<component::cidr::Prefix> route4, route6, exclude4, exclude6;
  SplitByFamily(routes, route4, route6);
  SplitByFamily(excludes, exclude4, exclude6);

  uint32_t mtu = options.mtu ? options.mtu : kDefaultMtu;
  // Zero and negative timeouts select the defaults of 300 and 10 seconds.
  Duration udp_timeout = std::chrono::seconds(options.udp_timeout > 0 ? options.udp_timeout : 300);
  Duration icmp_timeout = std::chrono::seconds(options.icmp_timeout > 0 ? options.icmp_timeout : 10);
  int64_t table = options.iproute2_table_index ? options.iproute2_table_index : kDefaultTable;
  int64_t rule_index = options.iproute2_rule_index ? options.iproute2_rule_index : kDefaultRuleIndex;

  std::vector<Range> uid_in, uid_ex, sport_ex, dport_ex;
  // A single value becomes a range of one, 1000 turning into {1000, 1000}, so later steps handle
  // ranges only.
  for (auto v : options.include_uid) uid_in.push_back({v, v});
  if (auto st = ParseRange(uid_in, options.include_uid_range, 32); !st) {
    return Fail(Error::Wrap("parse include_uid_range", st.error()));
  }
  for (auto v : options.exclude_uid) uid_ex.push_back({v, v});
  if (auto st = ParseRange(uid_ex, options.exclude_uid_range, 32); !st) {
    return Fail(Error::Wrap("parse exclude_uid_range", st.error()));
  }
  for (auto v : options.exclude_src_port) sport_ex.push_back({v, v});
  if (auto st = ParseRange(sport_ex, options.exclude_src_port_range, 16); !st) {
    return Fail(Error::Wrap("parse exclude_src_port_range", st.error()));
  }
  for (auto v : options.exclude_dst_port) dport_ex.push_back({v, v});
  if (auto st = ParseRange(dport_ex, options.exclude_dst_port_range, 16); !st) {
    return Fail(Error::Wrap("parse exclude_dst_port_range", st.error()));
  }
  for (const auto& m : options.include_mac_address) {
    if (auto r = ParseMac(m); !r) return Fail(Error::Wrap("parse include_mac_address", r.error()));
  }
  for (const auto& m : options.exclude_mac_address) {
    if (auto r = ParseMac(m); !r) return Fail(Error::Wrap("parse exclude_mac_address", r.error()));
  }
  const auto& mode = options.dns_mode;
  if (!mode.empty() && mode != "hijack" && mode != "native" && mode != "disabled") {
    return Fail("invalid dns-mode: " + mode);
  }

  std::vector<net::AddrPort> dns_addr_ports;
  std::vector<std::string> dns_server_ip;
  for (const auto& entry : options.dns_hijack) {
    auto ap = ParseDnsHijack(entry);
    if (!ap) return Fail(ap.error());
    dns_addr_ports.push_back(*ap);
  }
  for (const auto* list : {&options.inet4_address, &options.inet6_address}) {
    for (const auto& p : *list) {
      auto next = p.addr.Next();
      if (!next.IsValid()) continue;
      dns_addr_ports.emplace_back(next, 53);
      dns_server_ip.push_back(next.String());
    }
  }

  // Only the kernel-backed stack is built so far.
  if (options.stack != StackKind::kSystem) {
    return Fail("tun stack " + StackText(options.stack) + " is not supported in this build, use stack: system");
  }

  handler::ListenerConfig cfg;
  cfg.Tunnel = tunnel;
  cfg.Type = constant::Type::TUN;
  cfg.Additions = additions;
  cfg.UDPTimeout = udp_timeout;
  // Given to the stack by reference further down; handler_ in the listener keeps it alive.
  auto tun_handler = std::make_shared<TunHandler>(handler::ListenerHandler(cfg), dns_addr_ports,
                                                  options.inet4_address, options.inet6_address,
                                                  options.disable_icmp_forwarding);

  std::unique_ptr<Listener> l(new Listener());
  l->options_ = options;
  l->tun_name_ = tun_name;
  l->handler_ = tun_handler;
  // From here on errors go through fail, which closes the listener. Anything started must
  // therefore be stored in its member before the next step that can fail.
  auto fail = [&](Error e) -> Result<std::unique_ptr<Listener>> {
    (void)l->Close();
    return Fail(std::move(e));
  };

  if (options.auto_route || options.auto_detect_interface) {
    l->monitor_ = std::make_shared<NetworkMonitor>(async::Runtime::Default().NextExecutor());
    // An empty name means the default interface is gone. The interface cache is cleared before the
    // resolver connections are reset, so connections opened afterwards do not use old interface
    // data.
    l->monitor_->SetCallback([](const std::string& name) {
      if (!name.empty()) {
        log::Warnln("[TUN] default interface changed by monitor, => {}", name);
      } else {
        log::Errorln("[TUN] default interface lost by monitor");
      }
      // The next look-up reads the interfaces again.
      iface::ResetCache();
      ResetResolverConnections();
    });
    if (auto st = l->monitor_->Start(); !st) return fail(Error::Wrap("start NetworkUpdateMonitor", st.error()));
    if (options.auto_detect_interface) {
      // The finder holds a share of the monitor, so a dialer that still has the finder can call it
      // after the listener has dropped its own.
      auto finder = std::make_shared<InterfaceFinder>(tun_name, [mon = l->monitor_] { return mon->DefaultInterface(); });
      if (!ClaimGlobalInterfaceFinder(finder)) {
        return fail(Error("not allowed two tun listener using auto-detect-interface"));
      }
      // Stored only after a successful claim, so OnReload and Close act only for a finder that was
      // installed.
      l->finder_ = finder;
    }
  }
  if (options.auto_redirect) {
    if (!options.auto_route) return fail(Error("`auto-route` is required by `auto-redirect`"));
    const char* no_nft = std::getenv("DISABLE_NFTABLES");
    if (no_nft && EnvTrue(no_nft)) {
      return fail(Error("initialize auto redirect: the iptables form is not supported in this build"));
    }
    // Redirected connections get a handler of their own that reports type REDIR, with the same DNS
    // addresses and device addresses as the TUN handler.
    l->redirect_handler_ = std::make_shared<TunHandler>(tun_handler->Bridge().TypeMutation(constant::Type::REDIR),
                                                        dns_addr_ports, options.inet4_address,
                                                        options.inet6_address, options.disable_icmp_forwarding);
    auto* providers = dynamic_cast<constant::provider::Tunnel*>(tunnel.get());
    // A tunnel without rule providers gives an empty table, so any configured set name then fails
    // as not found.
    auto table = providers ? providers->RuleProviders() : std::map<std::string, constant::provider::RuleProviderPtr>{};
    l->route_sets_ = std::make_shared<RouteSetTracker>();
    l->route_sets_->route_names = options.route_address_set;
    l->route_sets_->exclude_names = options.route_exclude_address_set;
    for (const auto& name : options.route_address_set) {
      auto it = table.find(name);
      if (it == table.end()) return fail(Error("parse route-address-set: rule-set not found: " + name));
      l->route_sets_->Update(it->second, false, false);
    }
    for (const auto& name : options.route_exclude_address_set) {
      auto it = table.find(name);
      if (it == table.end()) return fail(Error("parse route-exclude_address-set: rule-set not found: " + name));
      l->route_sets_->Update(it->second, true, false);
    }
  }
  // Marks are needed only when rule sets decide which addresses are redirected; without such sets
  // the global routing mark is left alone.
  bool mark_mode =
      options.auto_redirect && (!options.route_address_set.empty() || !options.route_exclude_address_set.empty());
  uint32_t output_mark = options.auto_redirect_output_mark ? options.auto_redirect_output_mark : kDefaultOutputMark;

  DeviceOptions dev;
  dev.name = tun_name;
  dev.inet4_address = options.inet4_address;
  dev.inet6_address = options.inet6_address;
  dev.mtu = mtu;
  dev.gso = options.gso;
  dev.file_descriptor = options.file_descriptor;
  guard.Disarm();  // Device::Open owns an adopted descriptor from here on
  // Closes an adopted descriptor itself on failure, which is why the guard is disarmed just
  // before.
  auto device = Device::Open(dev);
  if (!device) return fail(Error::Wrap("configure tun interface", device.error()));
  l->device_ = std::move(*device);

  if (!dns_server_ip.empty()) {
    dns::AddSystemDnsBlacklist(dns_server_ip);
    // Records that the entries were added, so Close removes them only in that case.
    l->blacklisted_ = true;
  }
  l->dns_server_ip_ = dns_server_ip;

  // With another redirection running in this process, the table of that name may be in use and
  // must stay.
  if (options.auto_route && !options.auto_redirect && RedirectsRunning().load() == 0) {
    // A crashed run may have left its redirection behind.
    if (auto st = DeleteNftTable(kTableName); !st) log::Warnln("[TUN] remove stale nftables table: {}", st.error().Message());
  }
  if (options.auto_route) {
    AutoRouteOptions ro;
    // Name and index come from the open device, so this has to follow Device::Open.
    ro.tun_name = l->device_->Name();
    ro.tun_index = l->device_->Index();
    ro.table = static_cast<uint32_t>(table);
    ro.rule_index = static_cast<uint32_t>(rule_index);
    // A family gets routes only if the device has an address in it.
    ro.inet4 = !options.inet4_address.empty();
    ro.inet6 = !options.inet6_address.empty();
    ro.strict_route = options.strict_route;
    ro.route4 = route4;
    ro.route6 = route6;
    ro.exclude4 = exclude4;
    ro.exclude6 = exclude6;
    // The same mark is later claimed as the global routing mark, so the engine's own marked
    // sockets use the main table and do not loop into the TUN.
    if (mark_mode) ro.bypass_mark = output_mark;
    for (const auto& r : uid_ex) ro.exclude_uid.emplace_back(r.start, r.end);
    ro.exclude_interface = options.exclude_interface;
    // ro already holds 32-bit copies. The original 64-bit values go to these checks before Install
    // uses the copies.
    if (auto st = ValidateTableIndex(table); !st) return fail(Error::Wrap("configure tun interface", st.error()));
    if (auto st = ValidateRulePriority(rule_index); !st) {
      return fail(Error::Wrap("configure tun interface", st.error()));
    }
    // Stored before Install runs. Install also cleans up after its own failure, and the later
    // Remove in Close then finds nothing to do.
    l->auto_route_ = std::make_unique<AutoRoute>(ro);
    if (auto st = l->auto_route_->Install(); !st) return fail(Error::Wrap("configure tun interface", st.error()));
  }

  SystemStackOptions so;
  // The stack is given only the first address of each family, though the device carries them all.
  if (!options.inet4_address.empty()) so.inet4 = options.inet4_address.front();
  if (!options.inet6_address.empty()) so.inet6 = options.inet6_address.front();
  so.stack.mtu = mtu;
  so.stack.udp_timeout = udp_timeout;
  so.stack.icmp_timeout = icmp_timeout;
  so.stack.endpoint_independent_nat = options.endpoint_independent_nat;
  if (!options.congestion_controller.empty()) so.stack.congestion_controller = options.congestion_controller;
  auto ex = async::Runtime::Default().NextExecutor();
  // The stack side now closes the descriptor; device_ keeps name, index and header flag but no
  // longer holds it, so it is not closed twice.
  int fd = l->device_->ReleaseFd();
  auto stack = SystemStack::Create(ex, fd, l->device_->VnetHdr(), so, *tun_handler, *tun_handler);
  if (!stack) return fail(stack.error());
  l->stack_ = std::move(*stack);
  auto* sys = l->stack_.get();
  // The writer comes from the stack, so this follows Create; it precedes Start so that the handler
  // can already answer the first packet.
  tun_handler->SetDevice(ex, [sys_writer = sys->Writer()](std::vector<uint8_t> p) { sys_writer(std::move(p)); });
  if (auto st = l->stack_->Start(); !st) return fail(st.error());

  if (options.auto_redirect) {
    AutoRedirectOptions ro;
    ro.table_name = kTableName;
    ro.tun_name = l->device_->Name();
    ro.input_mark = options.auto_redirect_input_mark ? options.auto_redirect_input_mark : kDefaultInputMark;
    ro.output_mark = output_mark;
    ro.mark_mode = mark_mode;
    ro.has_route_address_set = !options.route_address_set.empty();
    ro.has_route_exclude_address_set = !options.route_exclude_address_set.empty();
    ro.exclude_address = excludes;
    ro.include_uid = uid_in;
    ro.exclude_uid = uid_ex;
    ro.exclude_src_port = sport_ex;
    ro.exclude_dst_port = dport_ex;
    l->auto_redirect_ = std::make_unique<AutoRedirect>(ex, ro, l->redirect_handler_);
    if (auto st = l->auto_redirect_->Start(); !st) return fail(Error::Wrap("auto redirect", st.error()));
    // Counted only once Start has succeeded; counted_redirect_ makes Close subtract exactly what
    // was added.
    RedirectsRunning().fetch_add(1);
    l->counted_redirect_ = true;
    if (mark_mode) {
      l->auto_redirect_output_mark_ = static_cast<int32_t>(output_mark);
      if (!ClaimGlobalRoutingMark(l->auto_redirect_output_mark_)) {
        // Cleared so that Close does not release a mark it never claimed. Release compares values
        // only, so with two listeners on the default mark the failed one would otherwise clear the
        // other's.
        l->auto_redirect_output_mark_ = 0;
        return fail(Error("not allowed setting global routing-mark when working with autoRedirectMarkMode"));
      }
      {
        std::lock_guard lk(l->route_sets_->mu);
        l->route_sets_->redirect = l->auto_redirect_.get();
        if (auto st = l->auto_redirect_->UpdateRouteSets(l->route_sets_->SetsLocked()); !st) {
          return fail(Error::Wrap("auto redirect", st.error()));
        }
      }
      if (auto* providers = dynamic_cast<constant::provider::Tunnel*>(tunnel.get())) {
        // The callback captures the tracker and not the listener, so a late call never reaches a
        // destroyed Listener.
        auto tracker = l->route_sets_;
        l->rule_update_closer_ = providers->RuleUpdateCallback().Register(
            [tracker](const constant::provider::RuleProviderPtr& p) { tracker->OnRuleUpdate(p); });
      }
    }
  }

  if (!options.auto_detect_interface) ResetResolverConnections();

  std::string name = l->device_->Name();
  // An adopted device shows its descriptor number, for example "tun0(fd=7)".
  if (options.file_descriptor != 0) name = fmt::format("{}(fd={})", name, options.file_descriptor);
  l->addr_str_ = fmt::format("{}({},{}), mtu: {}, auto route: {}, auto redir: {}, ip stack: {}, dns mode: {}", name,
                             PrefixList(options.inet4_address), PrefixList(options.inet6_address), mtu,
                             options.auto_route, options.auto_redirect, StackName(options.stack), options.dns_mode);
  return l;
}

// Claims both globals again in case a reload has emptied them. The result is ignored because a
// claim also returns false when the value is still our own; a value set by someone else stays in
// place.
void Listener::OnReload() {
  if (auto_redirect_output_mark_ != 0) (void)ClaimGlobalRoutingMark(auto_redirect_output_mark_);
  if (finder_) (void)ClaimGlobalInterfaceFinder(finder_);
}

// Works on a partly built listener, since each part is tested before use. A failing step does not
// stop the rest, and the last error is returned. Later calls do nothing and return success.
Status Listener::Close() {
  if (closed_) return {};
  closed_ = true;
  if (blacklisted_) dns::RemoveSystemDnsBlacklist(dns_server_ip_);
  blacklisted_ = false;
  // The globals are released before the parts behind them stop, so new dials no longer pick up
  // this listener's mark or finder.
  if (auto_redirect_output_mark_ != 0) ReleaseGlobalRoutingMark(auto_redirect_output_mark_);
  if (finder_) ReleaseGlobalInterfaceFinder(finder_);
  Status result;
  // Unregistering comes before the tracker is closed; an update already on its way is stopped by
  // the closed flag.
  if (rule_update_closer_) (void)rule_update_closer_->Close();
  rule_update_closer_.reset();
  if (route_sets_) {
    // Waits for an update in progress, so auto_redirect_ is not in use by the tracker when it is
    // closed below.
    std::lock_guard lk(route_sets_->mu);
    route_sets_->closed = true;
    route_sets_->redirect = nullptr;
  }
  if (stack_) stack_->Close();
  if (auto_redirect_) {
    if (auto st = auto_redirect_->Close(); !st) result = st;
  }
  if (counted_redirect_) RedirectsRunning().fetch_sub(1);
  counted_redirect_ = false;
  if (auto_route_) {
    // Remove works from the kernel's current lists, so routes that have already vanished cause no
    // error here.
    if (auto st = auto_route_->Remove(); !st) result = st;
  }
  // Has an effect only when New failed before the descriptor went to the stack; after ReleaseFd
  // there is nothing left to close.
  if (device_) device_->Close();
  if (monitor_) monitor_->Close();
  return result;
}

Listener::~Listener() { (void)Close(); }

}  // namespace bk::listener::tun
