/*
 * Builds rtnetlink requests for links, addresses, routes and policy rules, and turns route and
 * rule dumps back into structs. Each operation that sends a request opens its own socket, sends
 * one message built in a stack buffer and waits for the kernel's verdict, so calls share no state.
 * Adding and deleting go through the same builders, so a delete describes its route or rule with
 * the same fields as the add, except for a rule's protocol.
 */
#include "engine/listener/tun/netlink.h"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

namespace bk::listener::tun::netlink {
namespace {

Error SysErr(const std::string& what, int err) {
  return Error::Wrap(what, Error::FromCode(boost::system::error_code(err, boost::system::system_category())));
}

struct MnlCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

// Owns one netlink socket for one or more request and reply exchanges. Open has to succeed before
// Talk; the unique_ptr closes the socket on every path, including a failed bind.
class Socket {
 public:
  Status Open() {
    s_.reset(mnl_socket_open(NETLINK_ROUTE));
    if (!s_) return Fail(SysErr("open netlink socket", errno));
    if (mnl_socket_bind(s_.get(), 0, MNL_SOCKET_AUTOPID) < 0) return Fail(SysErr("bind netlink socket", errno));
    return {};
  }

  // Sends one request and reads until its acknowledgement or the end of a
  // dump; on_msg sees every data message.
  Status Talk(nlmsghdr* nlh, const std::function<void(const nlmsghdr*)>& on_msg, const std::string& what) {
    // mnl_cb_run checks replies against this number. The counter keeps two requests on one socket
    // apart even within the same second: time T gives T+0, then T+1.
    nlh->nlmsg_seq = seq_ = static_cast<uint32_t>(time(nullptr)) + counter_++;
    if (mnl_socket_sendto(s_.get(), nlh, nlh->nlmsg_len) < 0) return Fail(SysErr(what, errno));
    uint32_t portid = mnl_socket_get_portid(s_.get());
    std::vector<char> buf(32768);
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(s_.get(), buf.data(), buf.size());
      if (n < 0) return Fail(SysErr(what, errno));
      auto cb = [](const nlmsghdr* m, void* data) -> int {
        (*static_cast<const std::function<void(const nlmsghdr*)>*>(data))(m);
        return MNL_CB_OK;
      };
      // Turns an empty on_msg into a no-op, since calling an empty std::function would throw; Do
      // passes nullptr here.
      std::function<void(const nlmsghdr*)> fn = [&](const nlmsghdr* m) {
        if (on_msg) on_msg(m);
      };
      // A dump can span several datagrams: MNL_CB_OK means read on, MNL_CB_STOP means the
      // acknowledgement or the end of the dump was seen. A refusal by the kernel comes back as
      // MNL_CB_ERROR with its code in errno.
      int rc = mnl_cb_run(buf.data(), n, seq_, portid, cb, &fn);
      if (rc == MNL_CB_ERROR) return Fail(SysErr(what, errno));
      if (rc == MNL_CB_STOP) return {};
    }
  }

 private:
  std::unique_ptr<mnl_socket, MnlCloser> s_;
  uint32_t seq_ = 0;
  uint32_t counter_ = 0;
};

// For requests without a dump. They must carry NLM_F_ACK, because otherwise a successful change
// sends no reply and Talk would block in its receive.
Status Do(nlmsghdr* nlh, const std::string& what) {
  Socket s;
  BK_CHECK(s.Open());
  return s.Talk(nlh, nullptr, what);
}

// Every value other than 6 is taken as IPv4.
int Af(int family) { return family == 6 ? AF_INET6 : AF_INET; }

// The attribute's length is the address's own byte count, so the address has to match the family
// set in the message header.
void PutAddr(nlmsghdr* nlh, uint16_t type, const net::IpAddr& a) {
  auto b = a.Bytes();
  mnl_attr_put(nlh, type, b.size(), b.data());
}

// Aligned for nlmsghdr because libmnl writes the header straight into it. The put calls used here
// do not check for space, so a whole message must fit in 8192 bytes.
struct Buf {
  alignas(nlmsghdr) char data[8192];
};

nlmsghdr* Header(Buf& b, uint16_t type, uint16_t flags) {
  auto* nlh = mnl_nlmsg_put_header(b.data);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  return nlh;
}

// Shared by add and delete. A throw route ends the lookup in its table and lets the kernel go on
// with the next rule.
nlmsghdr* RouteMsg(Buf& b, const Route& r, uint16_t type, uint16_t flags) {
  auto* nlh = Header(b, type, flags);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(Af(r.family));
  rtm->rtm_dst_len = static_cast<uint8_t>(r.dst.bits);
  // The header field has only 8 bits, so larger ids travel in RTA_TABLE alone: table 2022 gives
  // RT_TABLE_UNSPEC here and 2022 in the attribute.
  rtm->rtm_table = static_cast<uint8_t>(r.table < 256 ? r.table : RT_TABLE_UNSPEC);
  rtm->rtm_protocol = r.protocol;
  rtm->rtm_scope = static_cast<uint8_t>(r.throw_route ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
  rtm->rtm_type = static_cast<uint8_t>(r.throw_route ? RTN_THROW : RTN_UNICAST);
  mnl_attr_put_u32(nlh, RTA_TABLE, r.table);
  // A zero-length prefix is the default route, which is expressed by leaving the destination out.
  if (r.dst.bits > 0) PutAddr(nlh, RTA_DST, r.dst.addr);
  if (r.oif > 0) mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(r.oif));
  return nlh;
}

nlmsghdr* RuleMsg(Buf& b, const Rule& r, uint16_t type, uint16_t flags) {
  auto* nlh = Header(b, type, flags);
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  frh->family = static_cast<uint8_t>(Af(r.family));
  frh->action = FR_ACT_TO_TBL;
  frh->table = static_cast<uint8_t>(r.table < 256 ? r.table : RT_TABLE_UNSPEC);
  if (r.invert) frh->flags |= FIB_RULE_INVERT;
  mnl_attr_put_u32(nlh, FRA_PRIORITY, r.priority);
  mnl_attr_put_u32(nlh, FRA_TABLE, r.table);
  // Sent as a pair when either is set, so a zero mark with a nonzero mask can still match packets
  // whose masked bits are clear.
  if (r.fwmark || r.fwmask) {
    mnl_attr_put_u32(nlh, FRA_FWMARK, r.fwmark);
    mnl_attr_put_u32(nlh, FRA_FWMASK, r.fwmask);
  }
  // Zero is a real setting, which ignores default routes found in the table, so only a negative
  // value stands for "not set".
  if (r.suppress_prefixlen >= 0) mnl_attr_put_u32(nlh, FRA_SUPPRESS_PREFIXLEN, static_cast<uint32_t>(r.suppress_prefixlen));
  if (!r.iifname.empty()) mnl_attr_put_strz(nlh, FRA_IFNAME, r.iifname.c_str());
  if (!r.oifname.empty()) mnl_attr_put_strz(nlh, FRA_OIFNAME, r.oifname.c_str());
  if (r.has_uid_range) {
    fib_rule_uid_range range{r.uid_start, r.uid_end};
    mnl_attr_put(nlh, FRA_UID_RANGE, sizeof range, &range);
  }
  // Left out of deletes, so the kernel does not narrow the match by protocol.
  if (type == RTM_NEWRULE) mnl_attr_put_u8(nlh, FRA_PROTOCOL, r.protocol);
  return nlh;
}

}  // namespace

// Zero is never a valid interface index, which is how if_nametoindex reports failure.
Result<int> LinkIndex(const std::string& name) {
  unsigned idx = if_nametoindex(name.c_str());
  if (idx == 0) return Fail(SysErr("find interface " + name, errno));
  return static_cast<int>(idx);
}

Status SetLinkUpMtu(int index, uint32_t mtu) {
  Buf b;
  auto* nlh = Header(b, RTM_NEWLINK, NLM_F_ACK);
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = index;
  ifm->ifi_flags = IFF_UP;
  // The change mask limits the request to IFF_UP and leaves the link's other flags alone. An mtu
  // of 0 keeps the current one.
  ifm->ifi_change = IFF_UP;
  if (mtu > 0) mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
  return Do(nlh, "set link up");
}

Status AddAddress(int index, const component::cidr::Prefix& p) {
  Buf b;
  auto* nlh = Header(b, RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  bool v6 = p.addr.Is6();
  ifa->ifa_family = v6 ? AF_INET6 : AF_INET;
  ifa->ifa_prefixlen = static_cast<uint8_t>(p.bits);
  ifa->ifa_index = static_cast<uint32_t>(index);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  // Skips duplicate address detection, so the IPv6 address is usable at once instead of staying
  // tentative.
  if (v6) ifa->ifa_flags = IFA_F_NODAD;
  PutAddr(nlh, IFA_LOCAL, p.addr);
  PutAddr(nlh, IFA_ADDRESS, p.addr);
  if (v6) mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
  return Do(nlh, "add address " + p.String());
}

// Create with replace makes a repeated add succeed by overwriting the existing route.
Status AddRoute(const Route& r) {
  Buf b;
  return Do(RouteMsg(b, r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK), "add route " + r.dst.String());
}

Status DeleteRoute(const Route& r) {
  Buf b;
  return Do(RouteMsg(b, r, RTM_DELROUTE, NLM_F_ACK), "delete route " + r.dst.String());
}

// Dumps the family's routes and filters by table on this side, so the result may be empty without
// being an error.
Result<std::vector<Route>> ListRoutes(int family, uint32_t table) {
  Buf b;
  auto* nlh = Header(b, RTM_GETROUTE, NLM_F_DUMP);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(Af(family));
  std::vector<Route> out;
  Socket s;
  BK_CHECK(s.Open());
  BK_CHECK(s.Talk(
      nlh,
      [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWROUTE) return;
        auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
        Route r;
        r.family = family;
        r.table = rt->rtm_table;
        r.protocol = rt->rtm_protocol;
        r.throw_route = rt->rtm_type == RTN_THROW;
        // Default routes arrive without RTA_DST, so the destination starts as the family's
        // all-zero address.
        net::IpAddr dst = family == 6 ? net::IpAddr::V6({}) : net::IpAddr::V4(0, 0, 0, 0);
        nlattr* a;
        auto* mm = const_cast<nlmsghdr*>(m);
        for (a = static_cast<nlattr*>(mnl_nlmsg_get_payload_offset(mm, sizeof(rtmsg)));
             mnl_attr_ok(a, static_cast<int>(static_cast<char*>(mnl_nlmsg_get_payload_tail(mm)) - reinterpret_cast<char*>(a)));
             a = mnl_attr_next(a)) {
          auto type = mnl_attr_get_type(a);
          // Overrides the 8-bit header value, which cannot hold ids above 255. The table filter
          // therefore has to wait until all attributes are read.
          if (type == RTA_TABLE) r.table = mnl_attr_get_u32(a);
          if (type == RTA_OIF) r.oif = static_cast<int>(mnl_attr_get_u32(a));
          if (type == RTA_DST) {
            dst = net::IpAddr::FromBytes(std::span<const uint8_t>(
                static_cast<const uint8_t*>(mnl_attr_get_payload(a)), mnl_attr_get_payload_len(a)));
          }
        }
        r.dst = {dst, rt->rtm_dst_len};
        if (r.table == table) out.push_back(r);
      },
      "list routes"));
  return out;
}

// NLM_F_EXCL makes adding an identical rule fail instead of creating a second copy, so callers
// must expect an error for a rule left in place.
Status AddRule(const Rule& r) {
  Buf b;
  return Do(RuleMsg(b, r, RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK), "add rule");
}

Status DeleteRule(const Rule& r) {
  Buf b;
  return Do(RuleMsg(b, r, RTM_DELRULE, NLM_F_ACK), "delete rule");
}

// Returns the family's rules from all tables; picking out particular ones is left to the caller.
Result<std::vector<Rule>> ListRules(int family) {
  Buf b;
  auto* nlh = Header(b, RTM_GETRULE, NLM_F_DUMP);
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  frh->family = static_cast<uint8_t>(Af(family));
  std::vector<Rule> out;
  Socket s;
  BK_CHECK(s.Open());
  BK_CHECK(s.Talk(
      nlh,
      [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWRULE) return;
        auto* h = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(m));
        Rule r;
        r.family = family;
        r.table = h->table;
        r.invert = (h->flags & FIB_RULE_INVERT) != 0;
        // A rule whose message carries no FRA_PROTOCOL is thus reported with protocol 0.
        r.protocol = 0;
        nlattr* a;
        auto* mm = const_cast<nlmsghdr*>(m);
        for (a = static_cast<nlattr*>(mnl_nlmsg_get_payload_offset(mm, sizeof(fib_rule_hdr)));
             mnl_attr_ok(a, static_cast<int>(static_cast<char*>(mnl_nlmsg_get_payload_tail(mm)) - reinterpret_cast<char*>(a)));
             a = mnl_attr_next(a)) {
          switch (mnl_attr_get_type(a)) {
            case FRA_PRIORITY: r.priority = mnl_attr_get_u32(a); break;
            case FRA_TABLE: r.table = mnl_attr_get_u32(a); break;
            case FRA_FWMARK: r.fwmark = mnl_attr_get_u32(a); break;
            case FRA_FWMASK: r.fwmask = mnl_attr_get_u32(a); break;
            // An unset value arrives as 0xffffffff and becomes -1 through the cast, which RuleMsg
            // again treats as not set.
            case FRA_SUPPRESS_PREFIXLEN: r.suppress_prefixlen = static_cast<int>(mnl_attr_get_u32(a)); break;
            case FRA_IFNAME: r.iifname = mnl_attr_get_str(a); break;
            case FRA_OIFNAME: r.oifname = mnl_attr_get_str(a); break;
            case FRA_PROTOCOL: r.protocol = mnl_attr_get_u8(a); break;
            case FRA_UID_RANGE:
              if (mnl_attr_get_payload_len(a) >= sizeof(fib_rule_uid_range)) {
                auto* u = static_cast<const fib_rule_uid_range*>(mnl_attr_get_payload(a));
                // The kernel reports the full range on rules without one.
                if (!(u->start == 0 && u->end == 0xffffffffu)) {
                  r.has_uid_range = true;
                  r.uid_start = u->start;
                  r.uid_end = u->end;
                }
              }
              break;
            default: break;
          }
        }
        out.push_back(r);
      },
      "list rules"));
  return out;
}

}  // namespace bk::listener::tun::netlink
