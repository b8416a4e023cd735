// The engine's TUN inbound as a program of its own, for end-to-end tests
// that run it inside a network namespace: the real dispatcher with DIRECT
// and REJECT outbounds, a DNS service that answers every A query with
// 198.19.0.7, and 198.19.0.0/16 as the fake-IP range.
//
//   tun_engine [--auto-route] [--auto-detect-interface] [--auto-redirect]
//              [--dns-hijack ENTRY]... [--inet4 PREFIX] [--inet6 PREFIX]
//              [--device NAME] [--reject-port N] [--disable-icmp-forwarding] [--gso]
//              [--route-address-set NAME=CIDR,...] [--route-exclude-address-set NAME=CIDR,...]
//
// A route set becomes an inline IP-CIDR rule set of that name.
//
// Prints "ready: <address>" once listening and closes on SIGTERM or SIGINT,
// printing "closed" (or "close failed: ...").
#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/direct.h"
#include "engine/dns/relay.h"
#include "engine/listener/tun/listener.h"
#include "engine/listener/tun/validate.h"
#include "engine/log/log.h"
#include "engine/constant/provider/provider.h"
#include "engine/rules/parser.h"
#include "engine/rules/provider/rule_provider.h"
#include "engine/tunnel/tunnel.h"

#include <csignal>
#include <cstdio>
#include <iostream>

using namespace bk;

namespace {

dns::ServicePtr FixedService() {
  dns::Handler h = [](ContextPtr, const dns::Message& q) -> async::awaitable<Result<dns::Message>> {
    auto m = q.Reply();
    for (const auto& question : q.question) {
      if (question.qtype == 1) m.answer.push_back(dnsmsg::RR::MakeA(question.name, 10, {198, 19, 0, 7}));
    }
    co_return m;
  };
  return std::make_shared<const dns::Service>(h);
}

// Names the inbound kind of every connection, so tests can tell
// redirected connections from the device's.
class TaggingTunnel final : public constant::Tunnel, public constant::provider::Tunnel {
 public:
  void HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    log::Infoln("[TEST] tcp inbound {} to {}:{}", constant::String(m->Type), m->DstIP.String(), m->DstPort);
    tunnel::DefaultTunnel()->HandleTCPConn(std::move(conn), std::move(m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    tunnel::DefaultTunnel()->HandleUDPPacket(std::move(p), std::move(m));
  }
  constant::NatTablePtr NatTable() const override { return tunnel::DefaultTunnel()->NatTable(); }
  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override {
    return tunnel::DefaultTunnel()->Providers();
  }
  std::map<std::string, constant::provider::RuleProviderPtr> RuleProviders() const override {
    return tunnel::DefaultTunnel()->RuleProviders();
  }
  utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override {
    return tunnel::DefaultTunnel()->RuleUpdateCallback();
  }
};

}  // namespace

int main(int argc, char** argv) {
  listener::tun::Options o;
  o.enable = true;
  o.stack = listener::tun::StackKind::kSystem;
  o.device = "bktun0";
  std::string reject_port = "9999";
  tunnel::RuleProviderTable rule_sets;
  auto rule_set = [&](const std::string& spec) {
    auto eq = spec.find('=');
    std::string name = spec.substr(0, eq);
    std::vector<std::string> cidrs;
    std::string rest = eq == std::string::npos ? "" : spec.substr(eq + 1);
    for (std::size_t start = 0; start < rest.size();) {
      auto comma = rest.find(',', start);
      cidrs.push_back(rest.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    rule_sets[name] = std::make_shared<rules::provider::InlineProvider>(
        name, constant::provider::RuleBehavior::IPCIDR, cidrs, rules::common::ParseRuleFunc{});
    return name;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    auto prefix = [&](const std::string& text) {
      auto p = component::cidr::Prefix::Parse(text);
      if (!p) {
        std::cerr << "bad prefix " << text << "\n";
        std::exit(2);
      }
      return *p;
    };
    if (a == "--auto-route") o.auto_route = true;
    else if (a == "--auto-detect-interface") o.auto_detect_interface = true;
    else if (a == "--auto-redirect") o.auto_redirect = true;
    else if (a == "--disable-icmp-forwarding") o.disable_icmp_forwarding = true;
    else if (a == "--gso") o.gso = true;
    else if (a == "--route-address-set") o.route_address_set.push_back(rule_set(next()));
    else if (a == "--route-exclude-address-set") o.route_exclude_address_set.push_back(rule_set(next()));
    else if (a == "--dns-hijack") o.dns_hijack.push_back(next());
    else if (a == "--inet4") o.inet4_address.push_back(prefix(next()));
    else if (a == "--inet6") o.inet6_address.push_back(prefix(next()));
    else if (a == "--device") o.device = next();
    else if (a == "--reject-port") reject_port = next();
    else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  log::SetLevel(log::LogLevel::Debug);

  tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())},
                         {"REJECT", adapter::NewProxy(outbound::NewReject())}},
                        {});
  std::vector<constant::RulePtr> rules;
  for (auto [tp, payload, target] : {std::tuple{"DST-PORT", reject_port, "REJECT"}, {"MATCH", "", "DIRECT"}}) {
    auto r = rules::ParseRule(tp, payload, target, {}, nullptr);
    if (!r) {
      std::cerr << "rule: " << r.error().Message() << "\n";
      return 2;
    }
    rules.push_back(*r);
  }
  tunnel::UpdateRules(rules, nullptr, rule_sets);
  auto fake = *component::cidr::Prefix::Parse("198.19.0.0/16");
  tunnel::ResolverHooks hooks;
  hooks.IsFakeIP = [fake](const net::IpAddr& ip) { return listener::tun::PrefixContains(fake, ip); };
  tunnel::SetResolverHooks(hooks);
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::SetStatus(tunnel::TunnelStatus::Running);
  dns::SetDefaultService(FixedService());

  // A peer that goes away must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Threads started from here on inherit the blocked mask.
  (void)async::Runtime::Default();

  auto l = listener::tun::Listener::New(o, std::make_shared<TaggingTunnel>(), {});
  if (!l) {
    std::printf("start failed: %s\n", l.error().Message().c_str());
    std::fflush(stdout);
    return 1;
  }
  std::printf("ready: %s\n", (*l)->Address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  auto st = (*l)->Close();
  if (st) {
    std::printf("closed\n");
  } else {
    std::printf("close failed: %s\n", st.error().Message().c_str());
  }
  std::fflush(stdout);
  std::_Exit(st ? 0 : 1);
}
