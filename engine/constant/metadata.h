// The record that travels with every TCP connection and UDP flow. The
// listener fills the inbound side, the dispatcher completes it, rules read
// it, outbounds dial from it, and the tracker and controller show its JSON
// form. It is shared (MetadataPtr); a stage that must change it without
// affecting the other holders works on a Clone or a Pure copy.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"
#include "engine/constant/dns_mode.h"
#include "engine/constant/inbound_type.h"
#include "engine/constant/network.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bk::text {
class JsonWriter;
}

namespace bk::constant {

// Country codes of an address; null until a GeoIP rule looked them up.
// Shared between a record and its clones.
using GeoIPCodes = std::shared_ptr<const std::vector<std::string>>;

struct Metadata;
using MetadataPtr = std::shared_ptr<Metadata>;

// SOCKS address kinds that AddrType reports.
inline constexpr int kAtypIPv4 = 1;
inline constexpr int kAtypDomainName = 3;
inline constexpr int kAtypIPv6 = 4;

struct Metadata {
  constant::NetWork NetWork = constant::NetWork::TCP;
  constant::Type Type = constant::Type::HTTP;
  net::IpAddr SrcIP;
  // Unset while only a host name is known.
  net::IpAddr DstIP;
  GeoIPCodes SrcGeoIP;
  GeoIPCodes DstGeoIP;
  // "<AS number> <organisation>", filled on demand by ASN rules.
  std::string SrcIPASN;
  std::string DstIPASN;
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  net::IpAddr InIP;
  std::uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string RematchName;
  // Empty when the destination is given as an IP.
  std::string Host;
  constant::DNSMode DNSMode = constant::DNSMode::Normal;
  // 0 when no owning process was found.
  std::uint32_t Uid = 0;
  std::string Process;
  std::string ProcessPath;
  // When set, the dispatcher uses this outbound and skips the rules.
  std::string SpecialProxy;
  std::string SpecialRules;
  std::string RemoteDst;
  std::uint8_t DSCP = 0;
  // The addresses exactly as the inbound received them; never in JSON.
  net::AddrPtr RawSrcAddr;
  net::AddrPtr RawDstAddr;
  // Found by sniffing; domain rules prefer it over Host.
  std::string SniffHost;

  // host:port of the destination: Host, else DstIP, else "<nil>"; a host
  // with a colon is bracketed.
  std::string RemoteAddress() const;
  // SrcIP:SrcPort, IPv6 bracketed; an unset SrcIP prints "invalid IP".
  std::string SourceAddress() const;
  // The source for log lines, with the owning process when known.
  std::string SourceDetail() const;
  // Host, else DstIP, else "<nil>".
  std::string String() const;

  // A flat copy; the GeoIP lists and raw addresses are shared.
  MetadataPtr Clone() const;

  net::AddrPort AddrPort() const { return net::AddrPort(DstIP.Unmap(), DstPort); }
  net::AddrPort SourceAddrPort() const { return net::AddrPort(SrcIP.Unmap(), SrcPort); }
  // Only for UDP records with an IP destination.
  std::shared_ptr<const net::UdpAddr> UDPAddr() const;
  // kAtypDomainName when Host is set or DstIP unset, else by family (an
  // IPv4-mapped address counts as IPv6).
  int AddrType() const;

  bool Valid() const { return !Host.empty() || DstIP.IsValid(); }
  bool Resolved() const { return DstIP.IsValid(); }
  bool SourceValid() const { return SrcPort != 0 && SrcIP.IsValid(); }
  // The host domain rules match.
  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }

  // Fills the destination from an address object; see metadata.cpp.
  Status SetRemoteAddr(const net::AddrPtr& addr);
  // Fills the destination from "host:port". Fails, leaving the record
  // unchanged, only when the text cannot be split; a bad port becomes 0.
  Status SetRemoteAddress(std::string_view hostport);

  // Exchanges the source and destination addresses, ports, ASN and GeoIP.
  void SwapSrcDst();

  // The JSON form: 25 keys in field order, ports as strings.
  void AppendJSON(text::JsonWriter& w) const;
  std::string MarshalJSON() const;
};

// With DNSMode redir-host or hosts and DstIP set: a copy with Host emptied
// (the host came from a lookup, not from the client). Otherwise m itself.
MetadataPtr Pure(const MetadataPtr& m);

void to_json(nlohmann::ordered_json& j, const Metadata& m);

}  // namespace bk::constant
