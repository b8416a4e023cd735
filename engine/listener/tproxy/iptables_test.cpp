/*
 * Drives the rule installer and its clean-up through a fake command runner and compares the exact
 * command lines they issue. Each test holds a Recorder, which swaps the runner for its own
 * lifetime, so no real iptables, ip or sysctl is started. The installer's saved settings and the
 * global routing mark are process-wide, so one test can leave state behind for the next. Tests
 * therefore end with a clean-up or clear old state before they check anything.
 */
#include "engine/listener/tproxy/iptables.h"

#include "engine/component/dialer/dialer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace bk::listener::tproxy {
namespace {

// Records every command; "iptables -t mangle -L kovrin_divert" fails unless
// the divert chain was made.
struct Recorder {
  // Commands in the order they were issued, arguments joined by single spaces; an argument holding
  // a space looks the same here as two arguments.
  std::vector<std::string> lines;
  bool has_iptables = true;
  // Set when the chain is created but not reset when it is deleted; tests flip it by hand to fake
  // the other state.
  bool divert_exists = false;
  Recorder() {
    // The lambda captures this, so the Recorder must stay in place until its destructor restores
    // the default runner.
    SetCommandRunner([this](const std::vector<std::string>& args) -> Result<std::string> {
      auto line = fmt::format("{}", fmt::join(args, " "));
      // Recorded before the outcome is chosen, so failing commands show up in the list too.
      lines.push_back(line);
      if (line == "iptables -V") return has_iptables ? Result<std::string>("v1.8") : Fail("not found");
      if (line == "iptables -t mangle -N kovrin_divert") divert_exists = true;
      if (line == "iptables -t mangle -L kovrin_divert" && !divert_exists) return Fail("no chain");
      return std::string();
    });
  }
  ~Recorder() { SetCommandRunner(nullptr); }
  // Substring match, so one negative check can rule out a whole family of commands.
  bool Has(std::string_view needle) const {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(needle) != std::string::npos; });
  }
};

TEST(TProxyIPTables, CommandsForAForwardingInterface) {
  Recorder rec;
  // 2158 is 0x86e, the mark that the kovrin_output RETURN rule below has to match.
  dialer::SetGlobalRoutingMark(2158);
  // The malformed prefix in the middle is skipped without failing the call or stopping the one
  // after it.
  ASSERT_TRUE(SetTProxyIPTables("eth0", {"198.18.0.0/15", "not-a-cidr", "2001:db8::/32"}, 7893, true, 1053));
  const std::vector<std::string> head = {
      "iptables -V",
      "ip -f inet rule add fwmark 0x2d0 lookup 0x2d0",
      "ip -f inet route add local default dev eth0 table 0x2d0",
      "sysctl -w net.ipv4.ip_forward=1",
      "iptables -t filter -A FORWARD -o eth0 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
      "iptables -t filter -A FORWARD -o eth0 -j ACCEPT",
      "iptables -t filter -A FORWARD -i eth0 ! -o eth0 -j ACCEPT",
      "iptables -t filter -A FORWARD -i eth0 -o eth0 -j ACCEPT",
      "iptables -t mangle -N kovrin_divert",
      "iptables -t mangle -F kovrin_divert",
      "iptables -t mangle -A kovrin_divert -j MARK --set-mark 0x2d0",
      "iptables -t mangle -A kovrin_divert -j ACCEPT",
      "iptables -t mangle -N kovrin_prerouting",
      "iptables -t mangle -F kovrin_prerouting",
      "iptables -t mangle -A kovrin_prerouting -s 172.17.0.0/16 -j RETURN",
      "iptables -t mangle -A kovrin_prerouting -p udp --dport 53 -j ACCEPT",
      "iptables -t mangle -A kovrin_prerouting -p tcp --dport 53 -j ACCEPT",
      "iptables -t mangle -A kovrin_prerouting -m addrtype --dst-type LOCAL -j RETURN",
      "iptables -t mangle -A kovrin_prerouting -d 198.18.0.0/15 -j RETURN",
      "iptables -t mangle -A kovrin_prerouting -d 2001:db8::/32 -j RETURN",
      "iptables -t mangle -A kovrin_prerouting -d 0.0.0.0/8 -j RETURN",
  };
  ASSERT_GE(rec.lines.size(), head.size());
  // Order matters here: iptables takes the first matching rule, so the RETURN rules must come
  // before the TPROXY ones.
  EXPECT_EQ(std::vector<std::string>(rec.lines.begin(), rec.lines.begin() + head.size()), head);
  EXPECT_FALSE(rec.Has("not-a-cidr"));
  for (const char* want : {
           "iptables -t mangle -A kovrin_prerouting -p tcp -j TPROXY --on-port 7893 --tproxy-mark 0x2d0/0x2d0",
           "iptables -t mangle -A kovrin_prerouting -p udp -j TPROXY --on-port 7893 --tproxy-mark 0x2d0/0x2d0",
           "iptables -t nat -I PREROUTING ! -s 172.17.0.0/16 ! -d 127.0.0.0/8 -p udp --dport 53 -j REDIRECT --to 1053",
           "iptables -t nat -A POSTROUTING -o eth0 -m addrtype ! --src-type LOCAL -j MASQUERADE",
           "iptables -t mangle -A kovrin_output -m mark --mark 0x86e -j RETURN",
           "iptables -t mangle -A kovrin_output -p udp -m multiport --dports 53,123,137 -j ACCEPT",
           "iptables -t mangle -A kovrin_output -d 255.255.255.255/32 -j RETURN",
           "iptables -t mangle -I OUTPUT -o eth0 -j kovrin_output",
           "iptables -t nat -A kovrin_dns_output -p tcp -j REDIRECT --to-ports 1053",
       }) {
    EXPECT_TRUE(std::find(rec.lines.begin(), rec.lines.end(), want) != rec.lines.end()) << want;
  }
  // The jump from nat OUTPUT comes last, when the chain it leads to is already filled.
  EXPECT_EQ(rec.lines.back(), "iptables -t nat -I OUTPUT -p udp --dport 53 -j kovrin_dns_output");

  rec.lines.clear();
  CleanupTProxyIPTables();
  EXPECT_EQ(dialer::GlobalRoutingMark(), 0);
  // Clean-up probes for the divert chain first; the probe succeeds because the recorder saw it
  // created.
  EXPECT_EQ(rec.lines.front(), "iptables -t mangle -L kovrin_divert");
  EXPECT_TRUE(rec.Has("iptables -t nat -D OUTPUT -p udp --dport 53 -j kovrin_dns_output"));
  EXPECT_TRUE(rec.Has("iptables -t filter -D FORWARD -o eth0 -j ACCEPT"));
  // iptables refuses to delete a chain that is still referenced, so the jump has to go before the
  // chain.
  EXPECT_EQ(rec.lines.back(), "iptables -t nat -X kovrin_dns_output");
  // Nothing is saved any more: a second clean-up runs nothing.
  rec.lines.clear();
  CleanupTProxyIPTables();
  EXPECT_TRUE(rec.lines.empty());
}

TEST(TProxyIPTables, LoopbackLeavesForwardingAlone) {
  Recorder rec;
  ASSERT_TRUE(SetTProxyIPTables("lo", {}, 7893, false, 0));
  EXPECT_FALSE(rec.Has("sysctl"));
  EXPECT_FALSE(rec.Has("FORWARD"));
  EXPECT_FALSE(rec.Has("MASQUERADE"));
  EXPECT_FALSE(rec.Has("kovrin_dns_output"));
  // The multiport rule's "--dports 53,123,137" does not trip this check, because of its extra "s".
  EXPECT_FALSE(rec.Has("--dport 53"));
  CleanupTProxyIPTables();
  EXPECT_FALSE(rec.Has("FORWARD"));
}

TEST(TProxyIPTables, CleanupWithoutDivertChainOnlyResetsMark) {
  Recorder rec;
  ASSERT_TRUE(SetTProxyIPTables("lo", {}, 7893, false, 0));
  // Plays a chain that vanished after installation, which makes the clean-up's probe fail.
  rec.divert_exists = false;
  rec.lines.clear();
  // A non-zero mark shows that the clean-up itself resets it.
  dialer::SetGlobalRoutingMark(2158);
  CleanupTProxyIPTables();
  EXPECT_EQ(rec.lines, std::vector<std::string>{"iptables -t mangle -L kovrin_divert"});
  EXPECT_EQ(dialer::GlobalRoutingMark(), 0);
}

TEST(TProxyIPTables, RefusedBeforeAnyRule) {
  struct Case {
    std::string ifname;
    bool has_iptables;
    std::string error;
  };
  {
    // Rules an earlier test left saved are gone first.
    Recorder clear;
    // With the probe succeeding, the whole clean-up runs and forgets the saved settings, which the
    // previous test's failed probe did not reach.
    clear.divert_exists = true;
    CleanupTProxyIPTables();
  }
  // The first case has a valid name, so its error can come only from the iptables probe.
  // "averyveryverylong0" is 18 bytes, over the limit of 15.
  const Case cases[] = {
      {"eth0", false,
       "current operations system [linux] are not support iptables or command iptables does not exist"},
      {"", true, "the 'interface-name' can not be empty"},
      {"-j", true, "invalid interface name: \"-j\""},
      {"eth0 -j DROP", true, "invalid interface name: \"eth0 -j DROP\""},
      {"averyveryverylong0", true, "invalid interface name: \"averyveryverylong0\""},
      {"eth0;reboot", true, "invalid interface name: \"eth0;reboot\""},
  };
  for (const auto& c : cases) {
    Recorder rec;
    rec.has_iptables = c.has_iptables;
    auto st = SetTProxyIPTables(c.ifname, {}, 7893, false, 0);
    ASSERT_FALSE(st) << c.ifname;
    EXPECT_EQ(st.error().Message(), c.error);
    // The probe runs before the name check, and a refused name stops everything after it.
    EXPECT_EQ(rec.lines, std::vector<std::string>{"iptables -V"});
    CleanupTProxyIPTables();  // nothing saved: nothing runs
    EXPECT_EQ(rec.lines.size(), 1u);
  }
  EXPECT_TRUE(CheckInterfaceName("veth-ab.12@x"));
  // Exactly 15 bytes, the longest name accepted.
  EXPECT_TRUE(CheckInterfaceName("abcdefghijklmno"));
}

}  // namespace
}  // namespace bk::listener::tproxy
