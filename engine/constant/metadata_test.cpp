/*
 * Tests the connection record: its exact JSON, its address texts, how a destination is filled from
 * text or address objects, and its copy and swap operations. Many cases start from a record that
 * already holds values, so that they show which fields a call overwrites, clears or leaves alone.
 * WrappedAddr and a local PortOnly class stand in for address objects with limited abilities,
 * steering SetRemoteAddr down each of its fallback paths.
 */
#include "engine/constant/metadata.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace bk::constant {
namespace {

net::IpAddr IP(std::string_view s) { return net::IpAddr::Parse(s).value(); }

// Compares the whole string, which pins key order, ports as strings, and uid and dscp as numbers.
TEST(MetadataTest, GoldenJson) {
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.Type = Type::SOCKS5;
  m.SrcIP = IP("192.168.1.5");
  // The mapped form must come out of the JSON as stored; only the accessors and setters unmap.
  m.DstIP = IP("::ffff:1.2.3.4");
  m.DstGeoIP = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"US", "CN"});
  m.DstIPASN = "13335 Cloudflare, Inc.";
  m.SrcPort = 51234;
  m.DstPort = 443;
  // The zone suffix has to survive into "inboundIP".
  m.InIP = IP("fe80::1%eth0");
  m.InPort = 7890;
  m.InName = "socks-in";
  m.InUser = "alice";
  m.Host = "example.com";
  m.DNSMode = DNSMode::FakeIP;
  m.Uid = 1000;
  m.Process = "curl";
  m.ProcessPath = "/usr/bin/curl";
  m.RemoteDst = "1.2.3.4";
  m.DSCP = 46;
  m.SniffHost = "<b>&\xe2\x80\xa8";
  // Set although nothing in the expected text mentions it, which proves that raw addresses stay
  // out of the JSON.
  m.RawSrcAddr = net::MakeTcpAddr(net::AddrPort(IP("192.168.1.5"), 51234));
  const std::string want =
      R"({"network":"tcp","type":"Socks5","sourceIP":"192.168.1.5","destinationIP":"::ffff:1.2.3.4",)"
      R"("sourceGeoIP":null,"destinationGeoIP":["US","CN"],"sourceIPASN":"",)"
      R"("destinationIPASN":"13335 Cloudflare, Inc.","sourcePort":"51234","destinationPort":"443",)"
      R"("inboundIP":"fe80::1%eth0","inboundPort":"7890","inboundName":"socks-in","inboundUser":"alice",)"
      R"("rematchName":"","host":"example.com","dnsMode":"fake-ip","uid":1000,"process":"curl",)"
      R"("processPath":"/usr/bin/curl","specialProxy":"","specialRules":"","remoteDestination":"1.2.3.4",)"
      R"("dscp":46,"sniffHost":"\u003cb\u003e\u0026\u2028"})";
  EXPECT_EQ(m.MarshalJSON(), want);

  // An empty record still writes every key; unset IPs are "".
  auto empty = nlohmann::ordered_json::parse(Metadata().MarshalJSON());
  ASSERT_EQ(empty.size(), 25u);
  EXPECT_EQ(empty["sourceIP"], "");
  EXPECT_EQ(empty["destinationPort"], "0");
  EXPECT_TRUE(empty["destinationGeoIP"].is_null());
  EXPECT_EQ(empty["uid"], 0);
  // The ordered parser keeps the written order, so the first key can be checked.
  EXPECT_EQ(empty.begin().key(), "network");

  // A filled but empty GeoIP list is [], not null.
  m.SrcGeoIP = std::make_shared<std::vector<std::string>>();
  EXPECT_EQ(nlohmann::ordered_json::parse(m.MarshalJSON())["sourceGeoIP"].dump(), "[]");
}

TEST(MetadataTest, AddressTexts) {
  Metadata m;
  EXPECT_EQ(m.String(), "<nil>");
  // Having neither host nor IP is not an error here: the placeholder is joined with port 0.
  EXPECT_EQ(m.RemoteAddress(), "<nil>:0");
  EXPECT_EQ(m.SourceAddress(), "invalid IP:0");
  EXPECT_FALSE(m.Valid());

  m.DstIP = IP("2001:db8::1");
  m.DstPort = 443;
  EXPECT_EQ(m.RemoteAddress(), "[2001:db8::1]:443");
  EXPECT_EQ(m.String(), "2001:db8::1");
  // DstIP is still set, so this shows that the name takes precedence over the address in both
  // texts.
  m.Host = "example.com";
  EXPECT_EQ(m.RemoteAddress(), "example.com:443");
  EXPECT_EQ(m.String(), "example.com");

  m.SrcIP = IP("::1");
  m.SrcPort = 5;
  EXPECT_EQ(m.SourceAddress(), "[::1]:5");
}

TEST(MetadataTest, SourceDetail) {
  Metadata m;
  m.SrcIP = IP("192.168.1.5");
  m.SrcPort = 51234;
  EXPECT_EQ(m.SourceDetail(), "192.168.1.5:51234");
  m.Process = "curl";
  EXPECT_EQ(m.SourceDetail(), "192.168.1.5:51234(curl)");
  m.Uid = 1000;
  EXPECT_EQ(m.SourceDetail(), "192.168.1.5:51234(curl, uid=1000)");
  m.Process.clear();
  EXPECT_EQ(m.SourceDetail(), "192.168.1.5:51234(uid=1000)");
  // The type alone decides: Uid is still 1000 and Process is set again, yet neither appears.
  m.Type = Type::INNER;
  m.Process = "curl";
  EXPECT_EQ(m.SourceDetail(), "kovrin");
}

TEST(MetadataTest, SetRemoteAddressTable) {
  struct Case {
    const char* in;
    const char* host;
    const char* ip;  // "" for unset
    std::uint16_t port;
  };
  const Case cases[] = {
      {"example.com:443", "example.com", "", 443},
      {"example.com:abc", "example.com", "", 0},
      {"example.com:70000", "example.com", "", 0},
      {"1.2.3.4:53", "", "1.2.3.4", 53},
      {"[2001:db8::1]:443", "", "2001:db8::1", 443},
      {"[::ffff:1.2.3.4]:80", "", "1.2.3.4", 80},
      {"[fe80::1%eth0]:22", "", "fe80::1%eth0", 22},
  };
  for (const auto& c : cases) {
    Metadata m;
    // Both destination fields start filled, so each case also proves that the one it does not set
    // gets cleared.
    m.Host = "old.example";
    m.DstIP = IP("9.9.9.9");
    ASSERT_TRUE(m.SetRemoteAddress(c.in).has_value()) << c.in;
    EXPECT_EQ(m.Host, c.host) << c.in;
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.ip) << c.in;
    EXPECT_EQ(m.DstPort, c.port) << c.in;
  }

  // Three ways to fail the split: no port, an unclosed bracket, and an IPv6 address without
  // brackets, whose colons are ambiguous.
  for (const char* bad : {"1.2.3.4", "[::1", "::1:80"}) {
    Metadata m;
    m.Host = "keep";
    m.DstPort = 9;
    auto st = m.SetRemoteAddress(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(m.Host, "keep");
    EXPECT_EQ(m.DstPort, 9);
  }
  Metadata m;
  EXPECT_EQ(m.SetRemoteAddress("1.2.3.4").error().Message(), "address 1.2.3.4: missing port in address");
}

// An address under another name that keeps the real one reachable.
class WrappedAddr : public net::Addr {
 public:
  // The text and the raw address are chosen independently, so a test can make either one usable or
  // not.
  WrappedAddr(std::string text, net::AddrPtr raw) : text_(std::move(text)), raw_(std::move(raw)) {}
  std::string Network() const override { return "udp"; }
  std::string String() const override { return text_; }
  net::AddrPtr RawAddr() const override { return raw_; }

 private:
  std::string text_;
  net::AddrPtr raw_;
};

TEST(MetadataTest, SetRemoteAddrProbesAbilities) {
  {
    Metadata m;
    // A null address counts as success and changes nothing.
    EXPECT_TRUE(m.SetRemoteAddr(nullptr).has_value());
    EXPECT_FALSE(m.Valid());
  }
  {
    // An endpoint with an IP: unmapped IP and port, Host left alone.
    Metadata m;
    m.Host = "kept.example";
    // The endpoint path is taken because the port is not 0. It writes the IP and port only, so
    // Host remains.
    ASSERT_TRUE(m.SetRemoteAddr(net::MakeUdpAddr(net::AddrPort(IP("::ffff:8.8.8.8"), 53))).has_value());
    EXPECT_EQ(m.DstIP, IP("8.8.8.8"));
    EXPECT_EQ(m.DstPort, 53);
    EXPECT_EQ(m.Host, "kept.example");
  }
  {
    // Port 0 falls through to the text form, which here is "1.2.3.4:0".
    Metadata m;
    m.Host = "dropped.example";
    // The same kind of address with port 0 goes through SetRemoteAddress instead, and that clears
    // Host.
    ASSERT_TRUE(m.SetRemoteAddr(net::MakeTcpAddr(net::AddrPort(IP("1.2.3.4"), 0))).has_value());
    EXPECT_EQ(m.DstIP, IP("1.2.3.4"));
    EXPECT_EQ(m.Host, "");
    EXPECT_EQ(m.DstPort, 0);
  }
  {
    // A domain address gives its host text and port; a known IP stays.
    Metadata m;
    m.DstIP = IP("5.6.7.8");
    auto a = std::make_shared<net::HostAddr>("tcp", net::SocketAddr::FromHost("example.com", 443));
    // The host path sets Host and the port without touching DstIP, so the record ends up with
    // both.
    ASSERT_TRUE(m.SetRemoteAddr(a).has_value());
    EXPECT_EQ(m.Host, "example.com");
    EXPECT_EQ(m.DstIP, IP("5.6.7.8"));
    EXPECT_EQ(m.DstPort, 443);
  }
  {
    // The raw address wins over the presented text.
    Metadata m;
    auto raw = net::MakeUdpAddr(net::AddrPort(IP("10.0.0.1"), 5353));
    // "shown-name" has no port and would fail by itself, so success can only come from the raw
    // address.
    ASSERT_TRUE(m.SetRemoteAddr(std::make_shared<WrappedAddr>("shown-name", raw)).has_value());
    EXPECT_EQ(m.DstIP, IP("10.0.0.1"));
    EXPECT_EQ(m.DstPort, 5353);
  }
  {
    // A raw address that cannot fill the record: the outer text is used.
    Metadata m;
    // A socket path yields neither an IP with a port nor a "host:port" text, so the attempt on the
    // raw address fails.
    auto raw = std::make_shared<net::UnixAddr>("/tmp/sock");
    ASSERT_TRUE(m.SetRemoteAddr(std::make_shared<WrappedAddr>("host.example:99", raw)).has_value());
    EXPECT_EQ(m.Host, "host.example");
    EXPECT_EQ(m.DstPort, 99);
    // And when both fail, the error is the outer text's splitting error.
    Metadata n;
    auto st = n.SetRemoteAddr(std::make_shared<WrappedAddr>("no-port", raw));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "address no-port: missing port in address");
  }
  {
    // A port without an IP or host text, and a text that cannot be split:
    // the failure leaves the record untouched.
    class PortOnly : public net::Addr {
     public:
      std::string Network() const override { return "udp"; }
      std::string String() const override { return "garbage"; }
      // Port 4000 passes the non-zero check, but the IP is unset and there is no host text, so
      // control goes on to split "garbage".
      std::optional<net::AddrPort> AddrPort() const override { return net::AddrPort(net::IpAddr(), 4000); }
    };
    Metadata m;
    m.DstPort = 7;
    EXPECT_FALSE(m.SetRemoteAddr(std::make_shared<PortOnly>()).has_value());
    // 7 rather than 4000: the port must not be stored before a path is certain to succeed.
    EXPECT_EQ(m.DstPort, 7);
  }
}

TEST(MetadataTest, AddrTypeAndValues) {
  Metadata m;
  // An empty record reports a domain name, since DstIP is unset.
  EXPECT_EQ(m.AddrType(), kAtypDomainName);
  m.DstIP = IP("1.2.3.4");
  EXPECT_EQ(m.AddrType(), kAtypIPv4);
  m.DstIP = IP("::ffff:1.2.3.4");
  // AddrType looks at the address as stored, so the mapped form counts as IPv6, while AddrPort
  // below unmaps the same value to 1.2.3.4.
  EXPECT_EQ(m.AddrType(), kAtypIPv6);
  EXPECT_EQ(m.AddrPort(), net::AddrPort(IP("1.2.3.4"), 0));
  m.Host = "example.com";
  EXPECT_EQ(m.AddrType(), kAtypDomainName);
  // Setting Host changes the reported kind but not whether the record counts as resolved.
  EXPECT_TRUE(m.Resolved());

  m.SniffHost = "";
  EXPECT_EQ(m.RuleHost(), "example.com");
  m.SniffHost = "sniffed.example";
  EXPECT_EQ(m.RuleHost(), "sniffed.example");

  EXPECT_FALSE(m.SourceValid());
  m.SrcIP = IP("10.0.0.2");
  // An IP without a port is not yet a valid source; both parts are required.
  EXPECT_FALSE(m.SourceValid());
  m.SrcPort = 1;
  EXPECT_TRUE(m.SourceValid());
}

TEST(MetadataTest, UDPAddrOnlyForResolvedUdp) {
  Metadata m;
  m.DstIP = IP("::ffff:1.1.1.1");
  m.DstPort = 53;
  EXPECT_EQ(m.UDPAddr(), nullptr);  // TCP
  m.NetWork = NetWork::UDP;
  auto u = m.UDPAddr();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Network(), "udp");
  // The address is stored mapped but handed out in plain IPv4 form.
  EXPECT_EQ(u->String(), "1.1.1.1:53");
  m.DstIP = net::IpAddr();
  m.Host = "example.com";
  // Still UDP, but with only a name there is no endpoint to build.
  EXPECT_EQ(m.UDPAddr(), nullptr);
}

TEST(MetadataTest, CloneAndPure) {
  auto m = std::make_shared<Metadata>();
  m->Host = "example.com";
  m->DstIP = IP("1.2.3.4");
  m->DstGeoIP = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"DE"});

  auto c = m->Clone();
  EXPECT_NE(c.get(), m.get());
  // Comparing the pointers shows that the clone shares the list instead of copying it, while
  // strings such as Host are separate.
  EXPECT_EQ(c->DstGeoIP.get(), m->DstGeoIP.get()) << "GeoIP list is shared";
  c->Host = "other";
  EXPECT_EQ(m->Host, "example.com");

  m->DNSMode = DNSMode::FakeIP;
  // Same pointer, not merely equal content: with FakeIP or Normal no copy is made.
  EXPECT_EQ(Pure(m).get(), m.get());
  m->DNSMode = DNSMode::Normal;
  EXPECT_EQ(Pure(m).get(), m.get());

  // In these two modes the host is dropped from a fresh copy and the IP kept, leaving the shared
  // record as it was.
  for (auto mode : {DNSMode::Hosts, DNSMode::RedirHost}) {
    m->DNSMode = mode;
    auto p = Pure(m);
    ASSERT_NE(p.get(), m.get());
    EXPECT_EQ(p->Host, "");
    EXPECT_EQ(p->DstIP, IP("1.2.3.4"));
    EXPECT_EQ(m->Host, "example.com") << "original untouched";
  }
  // Without an IP there is nothing to fall back on: the host stays.
  m->DstIP = net::IpAddr();
  EXPECT_EQ(Pure(m).get(), m.get());
}

TEST(MetadataTest, SwapSrcDstTwiceRestores) {
  Metadata m;
  m.SrcIP = IP("10.0.0.1");
  m.DstIP = IP("2001:db8::2");
  m.SrcPort = 1111;
  m.DstPort = 2222;
  m.SrcIPASN = "1 A";
  m.DstIPASN = "2 B";
  m.DstGeoIP = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"JP"});
  // Host, SniffHost and InPort belong to neither side of the swap and must stay put.
  m.Host = "h";
  m.SniffHost = "s";
  m.InPort = 7;
  const std::string before = m.MarshalJSON();

  m.SwapSrcDst();
  EXPECT_EQ(m.SrcIP, IP("2001:db8::2"));
  EXPECT_EQ(m.DstPort, 1111);
  EXPECT_EQ(m.SrcIPASN, "2 B");
  // Only the destination had a GeoIP list, so after the swap the source holds it and the
  // destination is null.
  ASSERT_NE(m.SrcGeoIP, nullptr);
  EXPECT_EQ(m.DstGeoIP, nullptr);
  EXPECT_EQ(m.Host, "h");
  EXPECT_EQ(m.InPort, 7);

  m.SwapSrcDst();
  // Comparing the JSON covers all the written fields at once, so one that was exchanged only
  // halfway would show up here.
  EXPECT_EQ(m.MarshalJSON(), before);
}

}  // namespace
}  // namespace bk::constant
