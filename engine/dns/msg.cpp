/*
 * Works on decoded DNS messages: rewrites TTLs, collects the addresses of an answer and renders
 * the short texts used in logs and keys. The functions keep no state between calls. MsgToLogString
 * chooses between the HTTPS summary and the address list by the type of the first question, and
 * the summary relies on EchPublicName to read the name out of raw ECH bytes.
 */
#include "engine/dns/msg.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace bk::dns {

using namespace dnsmsg;

// An empty list gives 0, which looks the same as a real zero TTL, so a caller that cares must test
// for emptiness first.
std::uint32_t MinimalTTL(const std::vector<RR>& rrs) {
  if (rrs.empty()) return 0;
  std::uint32_t m = std::numeric_limits<std::uint32_t>::max();
  for (const auto& rr : rrs) m = std::min(m, rr.ttl);
  return m;
}

// Subtracts one step from all records. For {300, 600} and ttl 100 the step is 200, giving {100,
// 400}. For ttl 500 the step wraps, the subtraction wraps back to 500 and 800, and the min keeps
// 300 and 600. A result of 0 becomes 1.
void UpdateTTL(std::vector<RR>& rrs, std::uint32_t ttl) {
  if (rrs.empty()) return;
  std::uint32_t d = MinimalTTL(rrs) - ttl;  // wraps when ttl is larger: then nothing drops
  for (auto& rr : rrs) {
    std::uint32_t y = rr.ttl - d;
    rr.ttl = y == 0 ? 1 : std::min(rr.ttl, y);
  }
}

// An OPT record uses its TTL field for the extended rcode, version and flags, so writing a TTL
// there would destroy them.
void SetMsgTTL(Message& m, std::uint32_t ttl) {
  for (auto& rr : m.answer) rr.ttl = ttl;
  for (auto& rr : m.ns) rr.ttl = ttl;
  for (auto& rr : m.extra)
    if (rr.rtype != type::kOPT) rr.ttl = ttl;
}

void UpdateMsgTTL(Message& m, std::uint32_t ttl) {
  UpdateTTL(m.answer, ttl);
  UpdateTTL(m.ns, ttl);
  UpdateTTL(m.extra, ttl);
}

bool IsIPRequest(const Question& q) {
  return q.qclass == kClassINET && (q.qtype == type::kA || q.qtype == type::kAAAA || q.qtype == type::kCNAME);
}

// Success without records tells the client that the name has no data of this type, which differs
// from a name that does not exist.
Message HandleMsgWithEmptyAnswer(const Message& query) {
  Message m = query.Reply();
  m.header.rcode = rcode::kSuccess;
  m.header.authoritative = true;
  m.header.recursion_available = true;
  return m;
}

// Reads the answer section alone and keeps record order. IPv4-mapped IPv6 addresses come out as
// IPv4.
std::vector<net::IpAddr> MsgToIP(const Message& m) {
  std::vector<net::IpAddr> out;
  for (const auto& rr : m.answer) {
    if (const auto* a = std::get_if<rdata::A>(&rr.data)) {
      out.push_back(net::IpAddr::V4(a->addr));
    } else if (const auto* a6 = std::get_if<rdata::AAAA>(&rr.data)) {
      net::IpAddr ip = net::IpAddr::V6(a6->addr);
      out.push_back(ip.Is4In6() ? net::IpAddr::V4(ip.As4()) : ip);
    }
  }
  return out;
}

// Walks a length-prefixed list. Any length that runs past its enclosing block gives nullopt, as
// does an empty public name.
std::optional<std::string> EchPublicName(std::span<const std::uint8_t> b) {
  // Does no bounds check: two bytes must be readable at the offset, which the size tests before
  // each call ensure.
  auto u16 = [&b](std::size_t at) { return static_cast<std::size_t>(b[at] << 8 | b[at + 1]); };
  if (b.size() < 2 || u16(0) != b.size() - 2) return std::nullopt;
  std::size_t p = 2;
  // Skip configurations of unknown versions; take the first known one.
  while (p + 4 <= b.size()) {
    std::size_t version = u16(p), len = u16(p + 2);
    std::size_t body = p + 4, end = body + len;
    if (end > b.size()) return std::nullopt;
    if (version == 0xfe0d) {
      std::size_t q = body;
      if (q + 3 > end) return std::nullopt;
      q += 3;  // config id, KEM id
      if (q + 2 > end) return std::nullopt;
      // The jump may land beyond end; the next test catches that before anything is read. With a
      // 2-byte key and 4 bytes of cipher suites, q moves from body+3 to body+7 to body+13, the
      // name length is at body+14 and the name starts at body+15.
      q += 2 + u16(q);  // public key
      if (q + 2 > end) return std::nullopt;
      q += 2 + u16(q);  // cipher suites
      if (q + 2 > end) return std::nullopt;
      q += 1;  // maximum name length
      std::size_t n = b[q];
      q += 1;
      if (n == 0 || q + n > end) return std::nullopt;
      return std::string(b.begin() + static_cast<long>(q), b.begin() + static_cast<long>(q + n));
    }
    p = end;
  }
  return std::nullopt;
}

// The protocols and the public name come from the first record that yields them, while an address
// hint in any HTTPS record sets its flag. Without any of these the text is empty.
std::string MsgToHTTPSRRInfo(const Message& m) {
  std::vector<std::string> alpn;
  std::string pn;
  bool v4 = false, v6 = false;
  for (const auto& rr : m.answer) {
    if (rr.rtype != type::kHTTPS) continue;
    const auto* s = std::get_if<rdata::SVCB>(&rr.data);
    if (s == nullptr) continue;
    for (const auto& p : s->params) {
      switch (p.key) {
        case svc::kAlpn:
          if (alpn.empty())
            if (auto l = SvcAlpn(p)) alpn = *l;
          break;
        case svc::kEch:
          if (pn.empty() && !p.value.empty())
            if (auto n = EchPublicName(p.value)) pn = *n;
          break;
        case svc::kIpv4Hint:
          if (auto h = SvcIpv4Hint(p); h && !h->empty()) v4 = true;
          break;
        case svc::kIpv6Hint:
          if (auto h = SvcIpv6Hint(p); h && !h->empty()) v6 = true;
          break;
        default:
          break;
      }
    }
  }
  std::vector<std::string> parts;
  if (!alpn.empty()) parts.push_back("alpn:" + fmt::format("{}", fmt::join(alpn, ",")));
  if (!pn.empty()) parts.push_back("pn:" + pn);
  if (v4) parts.push_back("ipv4hint");
  if (v6) parts.push_back("ipv6hint");
  return fmt::format("{}", fmt::join(parts, ";"));
}

std::string MsgToLogString(const Message& m) {
  std::string t = m.question.empty() ? "" : TypeString(m.question[0].qtype);
  if (!m.question.empty() && m.question[0].qtype == type::kHTTPS) return fmt::format("[{}] {}", MsgToHTTPSRRInfo(m), t);
  std::string list = "[";
  bool first = true;
  for (const auto& ip : MsgToIP(m)) {
    if (!first) list.push_back(' ');
    first = false;
    list += ip.String();
  }
  list.push_back(']');
  return fmt::format("{} {}", list, t);
}

std::string QuestionKey(const std::string& name, std::uint16_t qtype, std::uint16_t qclass) {
  return fmt::format("{}\t{}\t{}", name, ClassString(qclass), TypeString(qtype));
}

std::string QuestionKey(const Question& q) { return QuestionKey(q.name, q.qtype, q.qclass); }

// Removes all trailing dots, so the root name "." becomes an empty string.
std::string TrimDots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

}  // namespace bk::dns
