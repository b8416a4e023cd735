/*
 * Implements the connection record: filling its destination, rendering it as text or JSON, and
 * making copies. SetRemoteAddr takes what it can from an address object and falls back to
 * SetRemoteAddress, which splits "host:port" text. Both write fields only once they can no longer
 * fail. The JSON form is written key by key in AppendJSON, and MarshalJSON and to_json build on
 * it.
 */
#include "engine/constant/metadata.h"

#include "engine/common/text/json_writer.h"
#include "engine/constant/version.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace bk::constant {

namespace {

std::string PortText(std::uint16_t p) {
  // A 16-bit port has at most five digits ("65535"), so eight bytes suffice and the conversion
  // cannot run out of room.
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, p);
  return std::string(buf, r.ptr);
}

// The JSON text of an address: "" when unset.
std::string IpText(const net::IpAddr& a) { return a.IsValid() ? a.String() : std::string(); }

void WriteCodes(text::JsonWriter& w, const GeoIPCodes& codes) {
  // A null pointer means not looked up and is written as null, whereas an empty list becomes [].
  if (!codes) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& c : *codes) w.String(c);
  w.EndArray();
}

// The address-object steps, applied again to a wrapped raw address.
Status SetFromAddr(Metadata& m, const net::Addr& addr) {
  // The wrapped address goes first, and wrappers inside wrappers are followed by the recursion. If
  // it fails, the outer address is tried as though nothing had happened.
  if (auto raw = addr.RawAddr()) {
    if (SetFromAddr(m, *raw)) return Ok();
  }
  // The port is stored only on the paths that stop here, so a failed
  // attempt leaves the record as it was.
  if (auto ap = addr.AddrPort(); ap && ap->Port() != 0) {
    // Host is left alone on this path, so a name already in the record survives next to the new
    // IP.
    if (ap->Addr().IsValid()) {
      m.DstPort = ap->Port();
      m.DstIP = ap->Addr().Unmap();
      return Ok();
    }
    // No IP but a host text: only Host and the port change, and a DstIP already known stays.
    if (auto host = addr.AddrString()) {
      m.DstPort = ap->Port();
      m.Host = std::move(*host);
      return Ok();
    }
  }
  // Port 0 ends up here as well. Unlike the paths above, the text form replaces both Host and
  // DstIP.
  return m.SetRemoteAddress(addr.String());
}

}  // namespace

std::string Metadata::RemoteAddress() const {
  std::string host;
  if (!Host.empty()) {
    host = Host;
  } else if (DstIP.IsValid()) {
    host = DstIP.String();
  } else {
    host = "<nil>";
  }
  return net::JoinHostPort(host, DstPort);
}

std::string Metadata::SourceAddress() const { return net::JoinHostPort(SrcIP.String(), SrcPort); }

std::string Metadata::SourceDetail() const {
  // Inside the struct the member Type hides the enum of the same name, hence the constant::
  // prefix. An inner connection is named after the engine, whatever its process fields say.
  if (Type == constant::Type::INNER) return EngineName;
  if (!Process.empty() && Uid != 0) return fmt::format("{}({}, uid={})", SourceAddress(), Process, Uid);
  if (Uid != 0) return fmt::format("{}(uid={})", SourceAddress(), Uid);
  if (!Process.empty()) return fmt::format("{}({})", SourceAddress(), Process);
  return SourceAddress();
}

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (DstIP.IsValid()) return DstIP.String();
  return "<nil>";
}

MetadataPtr Metadata::Clone() const { return std::make_shared<Metadata>(*this); }

std::shared_ptr<const net::UdpAddr> Metadata::UDPAddr() const {
  if (NetWork != constant::NetWork::UDP || !DstIP.IsValid()) return nullptr;
  return std::make_shared<net::UdpAddr>(AddrPort());
}

int Metadata::AddrType() const {
  if (!Host.empty() || !DstIP.IsValid()) return kAtypDomainName;
  return DstIP.Is4() ? kAtypIPv4 : kAtypIPv6;
}

Status Metadata::SetRemoteAddr(const net::AddrPtr& addr) {
  if (!addr) return Ok();
  return SetFromAddr(*this, *addr);
}

Status Metadata::SetRemoteAddress(std::string_view hostport) {
  // A split failure returns here, before any field is written.
  BK_TRY(auto hp, net::SplitHostPort(hostport));
  auto& [host, port_text] = hp;
  // Unparsable and out-of-range ports both become 0: "example.com:70000" gives port 0 and still
  // succeeds.
  std::uint16_t port = net::ParsePort(port_text).value_or(0);
  if (auto ip = net::IpAddr::Parse(host)) {
    Host.clear();
    DstIP = ip->Unmap();
  } else {
    // Host and DstIP are set as a pair, one filled and the other cleared, so no stale value
    // remains beside the new destination.
    Host = std::move(host);
    DstIP = net::IpAddr();
  }
  DstPort = port;
  return Ok();
}

void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

void Metadata::AppendJSON(text::JsonWriter& w) const {
  w.BeginObject();
  // The constant:: prefix is needed because the member String() hides the free functions.
  w.Key("network").String(constant::String(NetWork));
  w.Key("type").String(constant::String(Type));
  w.Key("sourceIP").String(IpText(SrcIP));
  w.Key("destinationIP").String(IpText(DstIP));
  w.Key("sourceGeoIP");
  WriteCodes(w, SrcGeoIP);
  w.Key("destinationGeoIP");
  WriteCodes(w, DstGeoIP);
  w.Key("sourceIPASN").String(SrcIPASN);
  w.Key("destinationIPASN").String(DstIPASN);
  w.Key("sourcePort").String(PortText(SrcPort));
  w.Key("destinationPort").String(PortText(DstPort));
  w.Key("inboundIP").String(IpText(InIP));
  w.Key("inboundPort").String(PortText(InPort));
  w.Key("inboundName").String(InName);
  w.Key("inboundUser").String(InUser);
  w.Key("rematchName").String(RematchName);
  w.Key("host").String(Host);
  w.Key("dnsMode").String(constant::String(DNSMode));
  w.Key("uid").Uint(Uid);
  w.Key("process").String(Process);
  w.Key("processPath").String(ProcessPath);
  w.Key("specialProxy").String(SpecialProxy);
  w.Key("specialRules").String(SpecialRules);
  w.Key("remoteDestination").String(RemoteDst);
  w.Key("dscp").Uint(DSCP);
  w.Key("sniffHost").String(SniffHost);
  w.EndObject();
}

std::string Metadata::MarshalJSON() const {
  std::string out;
  out.reserve(512);
  text::JsonWriter w(out);
  AppendJSON(w);
  return out;
}

MetadataPtr Pure(const MetadataPtr& m) {
  // A null m fails the first test and is returned as it is. Without a valid DstIP the host must
  // stay, since clearing it would leave no destination.
  if (m && (m->DNSMode == DNSMode::RedirHost || m->DNSMode == DNSMode::Hosts) && m->DstIP.IsValid()) {
    auto copy = m->Clone();
    // Only the copy is changed, because other holders share m.
    copy->Host.clear();
    return copy;
  }
  return m;
}

void to_json(nlohmann::ordered_json& j, const Metadata& m) {
  // Parsing the written text keeps a single definition of the keys, and ordered_json preserves
  // their order.
  j = nlohmann::ordered_json::parse(m.MarshalJSON());
}

}  // namespace bk::constant
