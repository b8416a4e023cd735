/*
 * Builds small closures that each overwrite some fields of a connection record, and runs a list of
 * them over one record. Each closure owns its captured value, so it can be stored and applied to
 * many connections after the arguments are gone. Source and inbound addresses go through ReadAddr,
 * which borrows the record's own destination parser.
 */
#include "engine/adapter/inbound/addition.h"

namespace bk::adapter::inbound {
namespace {

// Reads addr as a destination into a scratch record; false when unreadable.
bool ReadAddr(const net::AddrPtr& addr, net::IpAddr& ip, std::uint16_t& port) {
  if (!addr) return false;
  // SetRemoteAddr writes destination fields, so a throwaway record takes them and the real
  // destination stays untouched.
  constant::Metadata scratch;
  if (!scratch.SetRemoteAddr(addr)) return false;
  ip = scratch.DstIP;
  port = scratch.DstPort;
  return true;
}

}  // namespace

Addition WithInName(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.InName = name; };
}
Addition WithInUser(std::string user) {
  return [user = std::move(user)](constant::Metadata& m) { m.InUser = user; };
}
Addition WithSpecialRules(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.SpecialRules = name; };
}
Addition WithSpecialProxy(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.SpecialProxy = name; };
}
Addition WithDSCP(std::uint8_t dscp) {
  return [dscp](constant::Metadata& m) { m.DSCP = dscp; };
}
Addition WithDstAddr(net::AddrPtr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) { (void)m.SetRemoteAddr(addr); };
}
Addition WithSrcAddr(net::AddrPtr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) {
    net::IpAddr ip;
    std::uint16_t port = 0;
    // ip and port are copied together or not at all, so a failed read keeps the earlier source.
    if (ReadAddr(addr, ip, port)) {
      m.SrcIP = ip;
      m.SrcPort = port;
    }
  };
}
Addition WithInAddr(net::AddrPtr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) {
    net::IpAddr ip;
    std::uint16_t port = 0;
    if (ReadAddr(addr, ip, port)) {
      m.InIP = ip;
      m.InPort = port;
    }
  };
}
Addition Placeholder() {
  return [](constant::Metadata&) {};
}

void ApplyAdditions(constant::Metadata& m, const Additions& additions) {
  for (const auto& a : additions) {
    // Calling an empty std::function throws, so empty entries are skipped.
    if (a) a(m);
  }
}

}  // namespace bk::adapter::inbound
