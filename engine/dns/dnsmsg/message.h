// DNS message codec: plain value types, wire packing with name compression,
// strict unpacking of untrusted input, truncation to a size limit, EDNS.
#pragma once

#include "engine/common/errors/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bk::dnsmsg {

namespace type {
inline constexpr std::uint16_t kNone = 0;
inline constexpr std::uint16_t kA = 1;
inline constexpr std::uint16_t kNS = 2;
inline constexpr std::uint16_t kCNAME = 5;
inline constexpr std::uint16_t kSOA = 6;
inline constexpr std::uint16_t kPTR = 12;
inline constexpr std::uint16_t kMX = 15;
inline constexpr std::uint16_t kTXT = 16;
inline constexpr std::uint16_t kAAAA = 28;
inline constexpr std::uint16_t kSRV = 33;
inline constexpr std::uint16_t kDNAME = 39;
inline constexpr std::uint16_t kOPT = 41;
inline constexpr std::uint16_t kSVCB = 64;
inline constexpr std::uint16_t kHTTPS = 65;
inline constexpr std::uint16_t kANY = 255;
}  // namespace type

namespace rcode {
inline constexpr std::uint16_t kSuccess = 0;
inline constexpr std::uint16_t kFormatError = 1;
inline constexpr std::uint16_t kServerFailure = 2;
inline constexpr std::uint16_t kNameError = 3;
inline constexpr std::uint16_t kNotImplemented = 4;
inline constexpr std::uint16_t kRefused = 5;
}  // namespace rcode

inline constexpr std::uint16_t kClassINET = 1;
inline constexpr std::uint16_t kOpcodeQuery = 0;
inline constexpr std::size_t kMinMsgSize = 512;
inline constexpr std::size_t kMaxMsgSize = 65535;
inline constexpr std::size_t kHeaderSize = 12;

// Mnemonics as logs and cache keys print them ("A", "HTTPS", "TYPE99").
std::string TypeString(std::uint16_t t);
std::string ClassString(std::uint16_t c);
std::string RcodeString(std::uint16_t r);

struct Header {
  std::uint16_t id = 0;
  bool response = false;
  std::uint8_t opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;
  bool authenticated_data = false;
  bool checking_disabled = false;
  // Up to 12 bits: the upper 8 travel in the OPT record.
  std::uint16_t rcode = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

// Names are presentation text: absolute with a trailing dot, case kept,
// "\." for a dot inside a label and "\DDD" for other odd bytes.
struct Question {
  std::string name;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = kClassINET;
  friend bool operator==(const Question&, const Question&) = default;
};

namespace svc {
inline constexpr std::uint16_t kMandatory = 0;
inline constexpr std::uint16_t kAlpn = 1;
inline constexpr std::uint16_t kNoDefaultAlpn = 2;
inline constexpr std::uint16_t kPort = 3;
inline constexpr std::uint16_t kIpv4Hint = 4;
inline constexpr std::uint16_t kEch = 5;
inline constexpr std::uint16_t kIpv6Hint = 6;
}  // namespace svc

struct SvcParam {
  std::uint16_t key = 0;
  std::vector<std::uint8_t> value;
  friend bool operator==(const SvcParam&, const SvcParam&) = default;
};
// Decoded views of SVCB parameter values; none for a malformed value.
std::optional<std::vector<std::string>> SvcAlpn(const SvcParam& p);
std::optional<std::vector<std::array<std::uint8_t, 4>>> SvcIpv4Hint(const SvcParam& p);
std::optional<std::vector<std::array<std::uint8_t, 16>>> SvcIpv6Hint(const SvcParam& p);

struct EdnsOption {
  std::uint16_t code = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};

namespace rdata {
struct A {
  std::array<std::uint8_t, 4> addr{};
  friend bool operator==(const A&, const A&) = default;
};
struct AAAA {
  std::array<std::uint8_t, 16> addr{};
  friend bool operator==(const AAAA&, const AAAA&) = default;
};
// CNAME, NS, PTR, DNAME.
struct Name {
  std::string target;
  friend bool operator==(const Name&, const Name&) = default;
};
struct MX {
  std::uint16_t preference = 0;
  std::string exchange;
  friend bool operator==(const MX&, const MX&) = default;
};
struct TXT {
  std::vector<std::string> texts;  // raw bytes of each character-string
  friend bool operator==(const TXT&, const TXT&) = default;
};
struct SOA {
  std::string ns, mbox;
  std::uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minttl = 0;
  friend bool operator==(const SOA&, const SOA&) = default;
};
struct SRV {
  std::uint16_t priority = 0, weight = 0, port = 0;
  std::string target;
  friend bool operator==(const SRV&, const SRV&) = default;
};
// SVCB and HTTPS.
struct SVCB {
  std::uint16_t priority = 0;
  std::string target;
  std::vector<SvcParam> params;
  friend bool operator==(const SVCB&, const SVCB&) = default;
};
struct OPT {
  std::vector<EdnsOption> options;
  friend bool operator==(const OPT&, const OPT&) = default;
};
// Any other type, kept byte for byte.
struct Raw {
  std::vector<std::uint8_t> data;
  friend bool operator==(const Raw&, const Raw&) = default;
};
}  // namespace rdata

using RData = std::variant<rdata::Raw, rdata::A, rdata::AAAA, rdata::Name, rdata::MX, rdata::TXT, rdata::SOA,
                           rdata::SRV, rdata::SVCB, rdata::OPT>;

struct RR {
  std::string name;
  std::uint16_t rtype = 0;
  std::uint16_t rclass = kClassINET;
  std::uint32_t ttl = 0;
  RData data;
  friend bool operator==(const RR&, const RR&) = default;

  static RR MakeA(std::string name, std::uint32_t ttl, std::array<std::uint8_t, 4> a);
  static RR MakeAAAA(std::string name, std::uint32_t ttl, std::array<std::uint8_t, 16> a);
  static RR MakeCNAME(std::string name, std::uint32_t ttl, std::string target);
  static RR MakeTXT(std::string name, std::uint32_t ttl, std::vector<std::string> texts);

  // Presentation form, one line, as zone files and logs show it.
  std::string String() const;
};

struct Message {
  Header header;
  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> ns;
  std::vector<RR> extra;
  // Pack with name compression (the codec always compresses when set).
  bool compress = true;
  friend bool operator==(const Message& a, const Message& b) {
    return a.header == b.header && a.question == b.question && a.answer == b.answer && a.ns == b.ns &&
           a.extra == b.extra;
  }

  Result<std::vector<std::uint8_t>> Pack() const;
  static Result<Message> Unpack(std::span<const std::uint8_t> wire);

  // A new query for one question with recursion desired.
  static Message Query(std::string name, std::uint16_t qtype, std::uint16_t id = 0);
  // The reply skeleton of a query: id, opcode, RD, CD and the question.
  Message Reply() const;

  // EDNS record in the additional section, or null.
  const RR* Opt() const;
  RR* Opt();
  // Add (or replace) an OPT record with the given UDP payload size.
  void SetEdns0(std::uint16_t udp_size, bool dnssec_ok);
  std::uint16_t UdpSize() const;  // 512 without OPT, at least 512 with it
  bool DnssecOk() const;

  // Remove trailing records until the packed form fits size bytes (at
  // least 512); the OPT record is kept and TC is set when anything went.
  void Truncate(std::size_t size);
};

// Length of the packed message in bytes (with compression).
Result<std::size_t> PackedLen(const Message& m);

// Client subnet option (code 8).
inline constexpr std::uint16_t kEdnsClientSubnet = 8;
struct ClientSubnet {
  std::uint16_t family = 1;  // 1 IPv4, 2 IPv6
  std::uint8_t source_prefix = 0;
  std::uint8_t scope_prefix = 0;
  std::vector<std::uint8_t> address;  // full 4 or 16 bytes, host bits zero
  friend bool operator==(const ClientSubnet&, const ClientSubnet&) = default;
};
EdnsOption PackClientSubnet(const ClientSubnet& s);
Result<ClientSubnet> UnpackClientSubnet(const EdnsOption& o);

// Name helpers.
bool IsFqdn(std::string_view name);
std::string Fqdn(std::string_view name);  // adds the trailing dot when missing
// Lower-case ASCII, for comparisons.
std::string CanonicalName(std::string_view name);

}  // namespace bk::dnsmsg
