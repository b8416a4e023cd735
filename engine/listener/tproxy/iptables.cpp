/*
 * Diverts IPv4 traffic to a transparent proxy port by means of a policy route and iptables rules,
 * and takes them away again. SetTProxyIPTables() saves its arguments and then issues the commands
 * one by one; CleanupTProxyIPTables() rebuilds the matching deletions from the saved values.
 * Forwarded packets meet TPROXY in PREROUTING, while packets of this host are marked in OUTPUT,
 * routed back to the local machine by that mark, and then pass PREROUTING as well. Commands go
 * through a replaceable runner, and a failing one is logged without stopping the sequence.
 */
#include "engine/listener/tproxy/iptables.h"

#include "engine/common/cmd/cmd.h"
#include "engine/component/cidr/prefix.h"
#include "engine/component/dialer/dialer.h"
#include "engine/log/log.h"

#include <fmt/format.h>

#include <mutex>

namespace bk::listener::tproxy {
namespace {

// The packet mark and the routing table number have the same value but are separate things: the ip
// rule below ties one to the other.
constexpr const char* kMark = "0x2d0";
constexpr const char* kTable = "0x2d0";
// Compared only in cleanup, which resets the global routing mark if it has this value.
constexpr std::int32_t kApplyRoutingMark = 2158;

using Args = std::vector<std::string>;

// What cleanup needs to repeat the rules of the last setup. An empty ifname or a zero port means
// there is nothing to undo. No lock guards it, so setup and cleanup must not run at the same time.
struct SavedState {
  std::string ifname;
  std::uint16_t tproxy_port = 0;
  bool dns_redirect = false;
  std::uint16_t dns_port = 0;
};
SavedState& Saved() {
  static SavedState s;
  return s;
}

std::mutex& RunnerMu() {
  static std::mutex mu;
  return mu;
}
CommandRunner& Runner() {
  static CommandRunner r;
  return r;
}

// The runner is copied under the lock and called outside it, so a slow command does not block
// SetCommandRunner(). With no runner set, the command is really executed.
Result<std::string> RunArgs(const Args& args) {
  CommandRunner r;
  {
    std::lock_guard lk(RunnerMu());
    r = Runner();
  }
  if (r) return r(args);
  return cmd::ExecArgs(args);
}

// For the log line only; the command itself is passed on as a list of arguments.
std::string Join(const Args& args) { return fmt::format("{}", fmt::join(args, " ")); }

// Logs the line, runs it, logs a failure and goes on.
void Exec(const Args& args) {
  log::Debugln("[IPTABLES] {}", Join(args));
  if (auto r = RunArgs(args); !r) log::Warnln("[IPTABLES] exec cmd: {}", r.error().Message());
}

Args Ipt(std::initializer_list<std::string> rest) {
  Args a{"iptables"};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

// Hexadecimal with prefix, so a mark of 2158 becomes 0x86e.
std::string RoutingMark() { return fmt::format("{:#x}", dialer::GlobalRoutingMark()); }

// Private, loopback, multicast and other special ranges, whose traffic is not proxied.
constexpr const char* kReserved[] = {
    "0.0.0.0/8",      "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",     "169.254.0.0/16",
    "172.16.0.0/12",  "192.0.0.0/24",    "192.0.2.0/24",    "192.88.99.0/24",  "192.168.0.0/16",
    "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",     "240.0.0.0/4",     "255.255.255.255/32",
};

// Makes the chain return early for the bypass entries and then for the reserved ranges. It must
// run before the chain's TPROXY or MARK rules are appended, because rules are tried in order.
void AddLocalnetworkToChain(const std::string& chain, const std::vector<std::string>& bypass) {
  for (const auto& entry : bypass) {
    auto p = component::cidr::Prefix::Parse(entry);
    // A prefix that parses has no room for an option or a second word.
    if (!p || entry.empty() || entry.front() == '-') {
      log::Warnln("[IPTABLES] {}", p ? std::string("invalid prefix: ") + entry : p.error().Message());
      // One bad entry is skipped with a warning; the remaining ones still get their rules.
      continue;
    }
    Exec(Ipt({"-t", "mangle", "-A", chain, "-d", entry, "-j", "RETURN"}));
  }
  for (const char* net : kReserved) Exec(Ipt({"-t", "mangle", "-A", chain, "-d", net, "-j", "RETURN"}));
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '@' || c == ':';
}

}  // namespace

// An empty runner switches back to real execution.
void SetCommandRunner(CommandRunner runner) {
  std::lock_guard lk(RunnerMu());
  Runner() = std::move(runner);
}

Status CheckInterfaceName(const std::string& name) {
  if (name.empty()) return Fail("the 'interface-name' can not be empty");
  // Linux allows 15 characters plus the closing zero. A leading dash would be read as an option by
  // ip and iptables, and the kernel does not accept . or .. as a name.
  bool ok = name.size() <= 15 && name.front() != '-' && name != "." && name != "..";
  for (char c : name) ok = ok && IsNameChar(c);
  if (!ok) return Fail(Error::Format("invalid interface name: {:?}", name));
  return Ok();
}

Status SetTProxyIPTables(const std::string& ifname, const std::vector<std::string>& bypass, std::uint16_t tproxy_port,
                         bool dns_redirect, std::uint16_t dns_port) {
  // The probe and the name check come first, so a failure in either leaves the system and the
  // saved state untouched.
  if (auto r = RunArgs({"iptables", "-V"}); !r) {
    return Fail(
        "current operations system [linux] are not support iptables or command iptables does not exist");
  }
  BK_CHECK(CheckInterfaceName(ifname));
  // Saved before the first command, so cleanup knows the arguments even if some of the commands
  // fail.
  Saved() = {ifname, tproxy_port, dns_redirect, dns_port};
  const std::string tp = std::to_string(tproxy_port);
  const std::string dp = std::to_string(dns_port);
  const bool lo = ifname == "lo";

  // Packets with the mark are looked up in a table whose only route added here declares every
  // destination local. Without it the kernel would send diverted packets on instead of delivering
  // them to the proxy's socket.
  Exec({"ip", "-f", "inet", "rule", "add", "fwmark", kMark, "lookup", kTable});
  Exec({"ip", "-f", "inet", "route", "add", "local", "default", "dev", ifname, "table", kTable});
  // Forwarding for other machines is set up only on a real interface; with lo these steps and the
  // masquerading below are left out.
  if (!lo) {
    Exec({"sysctl", "-w", "net.ipv4.ip_forward=1"});
    Exec(Ipt({"-t", "filter", "-A", "FORWARD", "-o", ifname, "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED",
              "-j", "ACCEPT"}));
    Exec(Ipt({"-t", "filter", "-A", "FORWARD", "-o", ifname, "-j", "ACCEPT"}));
    Exec(Ipt({"-t", "filter", "-A", "FORWARD", "-i", ifname, "!", "-o", ifname, "-j", "ACCEPT"}));
    Exec(Ipt({"-t", "filter", "-A", "FORWARD", "-i", ifname, "-o", ifname, "-j", "ACCEPT"}));
  }
  // Creating a chain that already exists fails, which Exec() merely logs. The flush then empties
  // it, so a repeated setup does not pile up rules inside the chain.
  Exec(Ipt({"-t", "mangle", "-N", "kovrin_divert"}));
  Exec(Ipt({"-t", "mangle", "-F", "kovrin_divert"}));
  Exec(Ipt({"-t", "mangle", "-A", "kovrin_divert", "-j", "MARK", "--set-mark", kMark}));
  Exec(Ipt({"-t", "mangle", "-A", "kovrin_divert", "-j", "ACCEPT"}));

  Exec(Ipt({"-t", "mangle", "-N", "kovrin_prerouting"}));
  Exec(Ipt({"-t", "mangle", "-F", "kovrin_prerouting"}));
  Exec(Ipt({"-t", "mangle", "-A", "kovrin_prerouting", "-s", "172.17.0.0/16", "-j", "RETURN"}));
  // ACCEPT ends the walk through the mangle chains, so DNS escapes TPROXY and is left to the nat
  // REDIRECT rules further down.
  if (dns_redirect) {
    Exec(Ipt({"-t", "mangle", "-A", "kovrin_prerouting", "-p", "udp", "--dport", "53", "-j", "ACCEPT"}));
    Exec(Ipt({"-t", "mangle", "-A", "kovrin_prerouting", "-p", "tcp", "--dport", "53", "-j", "ACCEPT"}));
  }
  Exec(Ipt({"-t", "mangle", "-A", "kovrin_prerouting", "-m", "addrtype", "--dst-type", "LOCAL", "-j", "RETURN"}));
  AddLocalnetworkToChain("kovrin_prerouting", bypass);
  // Packets that already belong to a local socket are marked and accepted by kovrin_divert. This
  // has to precede the TPROXY rules, which would otherwise handle them again.
  Exec(Ipt({"-t", "mangle", "-A", "kovrin_prerouting", "-p", "tcp", "-m", "socket", "-j", "kovrin_divert"}));
  Exec(Ipt({"-t", "mangle", "-A", "kovrin_prerouting", "-p", "udp", "-m", "socket", "-j", "kovrin_divert"}));
  // Value and mask, giving 0x2d0/0x2d0: only the bits of the mark itself are changed.
  const std::string tmark = fmt::format("{}/{}", kMark, kMark);
  Exec(Ipt({"-t", "mangle", "-A", "kovrin_prerouting", "-p", "tcp", "-j", "TPROXY", "--on-port", tp, "--tproxy-mark",
            tmark}));
  Exec(Ipt({"-t", "mangle", "-A", "kovrin_prerouting", "-p", "udp", "-j", "TPROXY", "--on-port", tp, "--tproxy-mark",
            tmark}));
  // The chain is hooked in once it is complete, so no packet runs through a half-built one.
  Exec(Ipt({"-t", "mangle", "-A", "PREROUTING", "-j", "kovrin_prerouting"}));
  if (dns_redirect) {
    // Inserted at the head of the chain, so that it comes before nat rules already present.
    Exec(Ipt({"-t", "nat", "-I", "PREROUTING", "!", "-s", "172.17.0.0/16", "!", "-d", "127.0.0.0/8", "-p", "tcp",
              "--dport", "53", "-j", "REDIRECT", "--to", dp}));
    Exec(Ipt({"-t", "nat", "-I", "PREROUTING", "!", "-s", "172.17.0.0/16", "!", "-d", "127.0.0.0/8", "-p", "udp",
              "--dport", "53", "-j", "REDIRECT", "--to", dp}));
  }
  if (!lo) {
    // Forwarded packets leave with this host's address, so that replies find their way back here.
    Exec(Ipt({"-t", "nat", "-A", "POSTROUTING", "-o", ifname, "-m", "addrtype", "!", "--src-type", "LOCAL", "-j",
              "MASQUERADE"}));
  }
  const std::string rmark = RoutingMark();
  Exec(Ipt({"-t", "mangle", "-N", "kovrin_output"}));
  Exec(Ipt({"-t", "mangle", "-F", "kovrin_output"}));
  // Must be the first rule: traffic carrying the global routing mark is let through unmarked, or
  // the proxy's own connections would be led back into it.
  Exec(Ipt({"-t", "mangle", "-A", "kovrin_output", "-m", "mark", "--mark", rmark, "-j", "RETURN"}));
  if (dns_redirect) {
    // DNS, NTP and NetBIOS name queries leave this chain without the mark and so are not sent to
    // the TPROXY port.
    Exec(Ipt({"-t", "mangle", "-A", "kovrin_output", "-p", "udp", "-m", "multiport", "--dports", "53,123,137", "-j",
              "ACCEPT"}));
    Exec(Ipt({"-t", "mangle", "-A", "kovrin_output", "-p", "tcp", "--dport", "53", "-j", "ACCEPT"}));
  }
  Exec(Ipt({"-t", "mangle", "-A", "kovrin_output", "-m", "addrtype", "--dst-type", "LOCAL", "-j", "RETURN"}));
  Exec(Ipt({"-t", "mangle", "-A", "kovrin_output", "-m", "addrtype", "--dst-type", "BROADCAST", "-j", "RETURN"}));
  AddLocalnetworkToChain("kovrin_output", bypass);
  // Changing the mark in mangle OUTPUT makes the kernel route the packet anew. The marked packet
  // then follows the local route and reaches the TPROXY rules in PREROUTING.
  Exec(Ipt({"-t", "mangle", "-A", "kovrin_output", "-p", "tcp", "-j", "MARK", "--set-mark", kMark}));
  Exec(Ipt({"-t", "mangle", "-A", "kovrin_output", "-p", "udp", "-j", "MARK", "--set-mark", kMark}));
  Exec(Ipt({"-t", "mangle", "-I", "OUTPUT", "-o", ifname, "-j", "kovrin_output"}));
  if (dns_redirect) {
    Exec(Ipt({"-t", "nat", "-N", "kovrin_dns_output"}));
    Exec(Ipt({"-t", "nat", "-F", "kovrin_dns_output"}));
    // Comes before the redirects so that DNS queries carrying the routing mark still reach their
    // real server and do not loop back to the local DNS port.
    Exec(Ipt({"-t", "nat", "-A", "kovrin_dns_output", "-m", "mark", "--mark", rmark, "-j", "RETURN"}));
    Exec(Ipt({"-t", "nat", "-A", "kovrin_dns_output", "-s", "172.17.0.0/16", "-j", "RETURN"}));
    Exec(Ipt({"-t", "nat", "-A", "kovrin_dns_output", "-p", "udp", "-j", "REDIRECT", "--to-ports", dp}));
    Exec(Ipt({"-t", "nat", "-A", "kovrin_dns_output", "-p", "tcp", "-j", "REDIRECT", "--to-ports", dp}));
    Exec(Ipt({"-t", "nat", "-I", "OUTPUT", "-p", "tcp", "--dport", "53", "-j", "kovrin_dns_output"}));
    Exec(Ipt({"-t", "nat", "-I", "OUTPUT", "-p", "udp", "--dport", "53", "-j", "kovrin_dns_output"}));
  }
  // Success means that the checks passed and the commands were issued; single failures appear only
  // in the log.
  return Ok();
}

void CleanupTProxyIPTables() {
  auto& s = Saved();
  // Does nothing if setup has not run or a cleanup has already finished.
  if (s.ifname.empty() || s.tproxy_port == 0) return;
  log::Warnln("Cleanup tproxy linux iptables");
  // A routing mark with another value is kept. This happens before the probe below, so the mark is
  // reset even if the rules are already gone.
  if (dialer::GlobalRoutingMark() == kApplyRoutingMark) dialer::SetGlobalRoutingMark(0);
  // If kovrin_divert cannot be listed, the rules are taken to be gone. The saved state stays, so a
  // later call probes again.
  if (auto r = RunArgs(Ipt({"-t", "mangle", "-L", "kovrin_divert"})); !r) return;
  const std::string ifname = s.ifname;
  const std::string dp = std::to_string(s.dns_port);
  const bool lo = ifname == "lo";
  Exec({"ip", "-f", "inet", "rule", "del", "fwmark", kMark, "lookup", kTable});
  Exec({"ip", "-f", "inet", "route", "del", "local", "default", "dev", ifname, "table", kTable});
  if (!lo) {
    // iptables deletes a rule by its full specification, so each -D line must match its -A or -I
    // counterpart in setup. Whoever changes one has to change the other.
    Exec(Ipt({"-t", "filter", "-D", "FORWARD", "-i", ifname, "!", "-o", ifname, "-j", "ACCEPT"}));
    Exec(Ipt({"-t", "filter", "-D", "FORWARD", "-i", ifname, "-o", ifname, "-j", "ACCEPT"}));
    Exec(Ipt({"-t", "filter", "-D", "FORWARD", "-o", ifname, "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED",
              "-j", "ACCEPT"}));
    Exec(Ipt({"-t", "filter", "-D", "FORWARD", "-o", ifname, "-j", "ACCEPT"}));
  }
  if (s.dns_redirect) {
    Exec(Ipt({"-t", "nat", "-D", "PREROUTING", "!", "-s", "172.17.0.0/16", "!", "-d", "127.0.0.0/8", "-p", "tcp",
              "--dport", "53", "-j", "REDIRECT", "--to", dp}));
    Exec(Ipt({"-t", "nat", "-D", "PREROUTING", "!", "-s", "172.17.0.0/16", "!", "-d", "127.0.0.0/8", "-p", "udp",
              "--dport", "53", "-j", "REDIRECT", "--to", dp}));
  }
  // The jumps into the chains go first, since iptables refuses to delete a chain that is still
  // referenced.
  Exec(Ipt({"-t", "mangle", "-D", "PREROUTING", "-j", "kovrin_prerouting"}));
  if (!lo) {
    Exec(Ipt({"-t", "nat", "-D", "POSTROUTING", "-o", ifname, "-m", "addrtype", "!", "--src-type", "LOCAL", "-j",
              "MASQUERADE"}));
  }
  Exec(Ipt({"-t", "mangle", "-D", "OUTPUT", "-o", ifname, "-j", "kovrin_output"}));
  if (s.dns_redirect) {
    Exec(Ipt({"-t", "nat", "-D", "OUTPUT", "-p", "tcp", "--dport", "53", "-j", "kovrin_dns_output"}));
    Exec(Ipt({"-t", "nat", "-D", "OUTPUT", "-p", "udp", "--dport", "53", "-j", "kovrin_dns_output"}));
  }
  // The order matters: kovrin_prerouting jumps to kovrin_divert, so it must be flushed before
  // kovrin_divert can be deleted. Each chain is emptied before -X, which accepts only empty
  // chains.
  for (const char* chain : {"kovrin_prerouting", "kovrin_divert", "kovrin_output"}) {
    Exec(Ipt({"-t", "mangle", "-F", chain}));
    Exec(Ipt({"-t", "mangle", "-X", chain}));
  }
  if (s.dns_redirect) {
    Exec(Ipt({"-t", "nat", "-F", "kovrin_dns_output"}));
    Exec(Ipt({"-t", "nat", "-X", "kovrin_dns_output"}));
  }
  // Clearing the name and the port turns a second cleanup into a no-op until the next setup.
  s.ifname.clear();
  s.tproxy_port = 0;
  s.dns_port = 0;
}

}  // namespace bk::listener::tproxy
