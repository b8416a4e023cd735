/*
 * Checks the address value types, host:port splitting and the endpoint kinds, largely through
 * tables of literal text. Literals pass through P, so a parser fault can surface in tests about
 * something else. Table loops stream the input text into each failure, which names the row that
 * broke. ASSERT guards the places where a result or optional is then dereferenced, while EXPECT
 * lets the remaining rows run.
 */
#include "engine/common/net/addr.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace bk::net {
namespace {

// Records a failure but carries on with the unset address, so a bad literal never dereferences an
// empty result. Two bad literals would compare equal; the recorded failure is what exposes them.
IpAddr P(std::string_view s) {
  auto r = IpAddr::Parse(s);
  EXPECT_TRUE(r.has_value()) << s;
  return r.value_or(IpAddr());
}

TEST(IpAddrTest, TextFormRoundTrip) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Accepted input is looser than the output: 1:2:3:4:5:6:7:: uses "::" for a single group, which
  // prints as 0. In ::ffff:c000:0201 the hex bytes c0, 00, 02, 01 are 192, 0, 2, 1, hence the
  // dotted result.
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
      // A single zero group stays written out.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      // The longest zero run is compressed; on a tie, the first.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:DB8::ABCD", "2001:db8::abcd"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"0:1::", "0:1::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      // Only the IPv4-mapped form keeps a dotted tail; other embeddings are
      // written in hex.
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:0201", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"fe80::1%eth0", "fe80::1%eth0"},
  };
  for (const auto& c : cases) {
    IpAddr a = P(c.in);
    EXPECT_EQ(a.String(), c.out) << c.in;
    // Printing must lose nothing: the text has to parse back to a value with equal family, bytes
    // and zone.
    auto back = IpAddr::Parse(a.String());
    ASSERT_TRUE(back.has_value()) << c.in;
    EXPECT_EQ(*back, a) << c.in;
  }
}

TEST(IpAddrTest, RejectsMalformedText) {
  // Leading zeros are refused even inside an embedded IPv4 tail, a zone needs IPv6 and a non-empty
  // name, and blanks or brackets are not stripped.
  for (const char* s : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1.2.3.4%eth0", "1..2.3",
                        "fe80::1%", ":::", "1:2:3:4:5:6:7:8:9", "::ffff:01.2.3.4", "abc", " 1.2.3.4",
                        "1.2.3.4 ", "[::1]", "12345::"}) {
    auto r = IpAddr::Parse(s);
    EXPECT_FALSE(r.has_value()) << s;
  }
  EXPECT_EQ(IpAddr::Parse("abc").error().Message(), "ParseAddr(\"abc\"): unable to parse IP");
}

TEST(IpAddrTest, UnsetAndFamilies) {
  IpAddr unset;
  EXPECT_FALSE(unset.IsValid());
  EXPECT_EQ(unset.String(), "invalid IP");
  EXPECT_EQ(unset.BitLen(), 0);
  EXPECT_TRUE(unset.Bytes().empty());
  EXPECT_FALSE(unset.Next().IsValid());

  IpAddr v4 = IpAddr::V4(10, 1, 2, 3);
  EXPECT_TRUE(v4.Is4());
  EXPECT_EQ(v4.Bytes().size(), 4u);
  // The highest byte is the first octet: 0x0a, 0x01, 0x02, 0x03 give 10.1.2.3.
  EXPECT_EQ(IpAddr::V4(0x0a010203u), v4);
  // Bytes() is a view into v4, which must outlive it. Its length of four is what makes FromBytes
  // choose IPv4.
  EXPECT_EQ(IpAddr::FromBytes(v4.Bytes()), v4);
  EXPECT_EQ(IpAddr::FromBytes(std::span<const std::uint8_t>()), IpAddr());
}

TEST(IpAddrTest, UnmapOnlyTouchesMappedAddresses) {
  EXPECT_EQ(P("::ffff:1.2.3.4").Unmap(), P("1.2.3.4"));
  EXPECT_TRUE(P("::ffff:1.2.3.4").Is4In6());
  // IPv4-compatible, NAT64 and plain IPv6 stay as they are.
  for (const char* s : {"::1.2.3.4", "64:ff9b::1.2.3.4", "2001:db8::1", "1.2.3.4"}) {
    EXPECT_EQ(P(s).Unmap(), P(s)) << s;
  }
  EXPECT_EQ(IpAddr().Unmap(), IpAddr());
  // The mapped form and the plain address are different values.
  EXPECT_NE(P("::ffff:1.2.3.4"), P("1.2.3.4"));
  EXPECT_EQ(IpAddr::V6(P("1.2.3.4").As16()), P("::ffff:1.2.3.4"));
}

TEST(IpAddrTest, OrderingAndHashing) {
  // Listed in ascending order; the last two differ only in zone, and the empty zone sorts before
  // eth0.
  std::vector<IpAddr> sorted = {IpAddr(), P("1.2.3.4"), P("1.2.3.5"), P("::1"), P("fe80::1"), P("fe80::1%eth0")};
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
    // Checking neighbours is enough, because the order is transitive.
    EXPECT_LT(sorted[i], sorted[i + 1]) << i;
  }
  std::unordered_set<IpAddr> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
  // The key is parsed afresh, so the lookup works only if equal values hash equally.
  EXPECT_TRUE(set.contains(P("fe80::1%eth0")));
}

TEST(IpAddrTest, NextPrevStayInFamily) {
  // The last octet rolls from 255 to 0 and carries into the third, 3 to 4; Prev borrows the same
  // way.
  EXPECT_EQ(P("1.2.3.255").Next(), P("1.2.4.0"));
  EXPECT_EQ(P("1.2.4.0").Prev(), P("1.2.3.255"));
  // IPv4 sits in the last four of sixteen bytes, so a carry out of the first octet must give the
  // unset address and not spill into the zero bytes before it.
  EXPECT_FALSE(P("255.255.255.255").Next().IsValid());
  EXPECT_FALSE(P("0.0.0.0").Prev().IsValid());
  // This ::ffff is plain IPv6 with only its last group set, so the carry moves into the next
  // group.
  EXPECT_EQ(P("::ffff").Next(), P("::1:0"));
  EXPECT_FALSE(P("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").Next().IsValid());
}

TEST(IpAddrTest, Classification) {
  EXPECT_TRUE(P("127.0.0.9").IsLoopback());
  EXPECT_TRUE(P("::1").IsLoopback());
  // The mapped form is judged as IPv6; call Unmap first to get the IPv4 answer.
  EXPECT_FALSE(P("::ffff:127.0.0.1").IsLoopback());
  EXPECT_TRUE(P("0.0.0.0").IsUnspecified());
  EXPECT_TRUE(P("::").IsUnspecified());
  EXPECT_TRUE(P("224.0.0.1").IsMulticast());
  EXPECT_TRUE(P("ff02::1").IsMulticast());
  EXPECT_TRUE(P("169.254.1.1").IsLinkLocalUnicast());
  EXPECT_TRUE(P("fe80::1").IsLinkLocalUnicast());
  for (const char* s : {"10.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.0.1", "fd00::1"}) {
    EXPECT_TRUE(P(s).IsPrivate()) << s;
  }
  for (const char* s : {"172.32.0.1", "8.8.8.8", "2001:db8::1"}) {
    EXPECT_FALSE(P(s).IsPrivate()) << s;
  }
}

TEST(IpAddrTest, AsioConversion) {
  auto a = boost::asio::ip::make_address("2001:db8::5");
  EXPECT_EQ(IpAddr::FromAsio(a), P("2001:db8::5"));
  EXPECT_EQ(P("2001:db8::5").ToAsio(), a);
  EXPECT_EQ(P("192.0.2.7").ToAsio(), boost::asio::ip::make_address("192.0.2.7"));
  // The loopback interface exists everywhere and keeps its name.
  auto lo = boost::asio::ip::make_address("fe80::1%lo");
  // Asio stores the zone as a numeric scope id, so the name has to survive translation in both
  // directions.
  EXPECT_EQ(IpAddr::FromAsio(lo).String(), "fe80::1%lo");
  EXPECT_EQ(P("fe80::1%lo").ToAsio(), lo);
}

TEST(AddrPortTest, TextForms) {
  EXPECT_EQ(AddrPort(P("1.2.3.4"), 80).String(), "1.2.3.4:80");
  EXPECT_EQ(AddrPort(P("2001:db8::1"), 443).String(), "[2001:db8::1]:443");
  EXPECT_EQ(AddrPort(P("fe80::1%eth0"), 53).String(), "[fe80::1%eth0]:53");
  // The port is dropped from the text when the address is unset.
  EXPECT_EQ(AddrPort(IpAddr(), 53).String(), "invalid AddrPort");

  // These are already in canonical form, so printing must return them unchanged.
  for (const char* s : {"1.2.3.4:80", "[2001:db8::1]:443", "[fe80::1%eth0]:0", "0.0.0.0:65535"}) {
    auto r = AddrPort::Parse(s);
    ASSERT_TRUE(r.has_value()) << s;
    EXPECT_EQ(r->String(), s);
  }
  // Brackets are required for IPv6 and refused for IPv4, and a domain fails because only IP
  // literals are accepted.
  for (const char* s : {"1.2.3.4", "1.2.3.4:65536", "1.2.3.4:-1", "[1.2.3.4]:80", "example.com:80", "::1:80",
                        "2001:db8::1]:80", "1.2.3.4:"}) {
    EXPECT_FALSE(AddrPort::Parse(s).has_value()) << s;
  }
  EXPECT_EQ(AddrPort(P("::ffff:1.2.3.4"), 9).Unmap(), AddrPort(P("1.2.3.4"), 9));
}

TEST(SplitHostPortTest, Table) {
  struct Ok {
    const char* in;
    const char* host;
    const char* port;
  };
  // Splitting is purely textual: an empty host, an empty port and "abc" all pass, so checking the
  // port is left to the caller.
  const Ok oks[] = {
      {"example.com:443", "example.com", "443"},
      {"1.2.3.4:80", "1.2.3.4", "80"},
      {"[2001:db8::1]:443", "2001:db8::1", "443"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {"[::ffff:1.2.3.4]:80", "::ffff:1.2.3.4", "80"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"host:abc", "host", "abc"},
  };
  for (const auto& c : oks) {
    auto r = SplitHostPort(c.in);
    // The streamed text is evaluated only on failure, so error() is not called on a successful
    // result.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
  struct Bad {
    const char* in;
    const char* err;
  };
  // What follows the closing bracket picks the message: nothing or "x" means a missing port, a
  // second colon means too many colons.
  const Bad bads[] = {
      {"1.2.3.4", "address 1.2.3.4: missing port in address"},
      {"", "address : missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"a[b]:80", "address a[b]:80: unexpected '[' in address"},
      {"ab]:80", "address ab]:80: unexpected ']' in address"},
      {"[a]:8]0", "address [a]:8]0: unexpected ']' in address"},
  };
  for (const auto& c : bads) {
    auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST(SplitHostPortTest, JoinBracketsColonHosts) {
  EXPECT_EQ(JoinHostPort("example.com", 443), "example.com:443");
  EXPECT_EQ(JoinHostPort("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "53"), "[fe80::1%eth0]:53");
  EXPECT_EQ(JoinHostPort("", 0), ":0");
  // Join and split are inverses for any host.
  for (const char* h : {"a.b", "::1", "fe80::1%lo", ""}) {
    // Hosts with a colon gain brackets in the join and lose them in the split; the empty host
    // travels as ":7".
    auto r = SplitHostPort(JoinHostPort(h, 7));
    ASSERT_TRUE(r.has_value()) << h;
    EXPECT_EQ(r->first, h);
  }
}

TEST(SplitHostPortTest, ParsePort) {
  EXPECT_EQ(ParsePort("0"), 0);
  EXPECT_EQ(ParsePort("65535"), 65535);
  // Leading zeros are allowed here, unlike in IPv4 octets.
  EXPECT_EQ(ParsePort("00080"), 80);
  // The twenty nines exceed even 64 bits, so the range check must not be fooled by a number that
  // wraps.
  for (const char* s : {"", "65536", "99999999999999999999", "-1", "+1", "8 0", "0x10"}) {
    EXPECT_FALSE(ParsePort(s).has_value()) << s;
  }
}

TEST(SocketAddrTest, DomainOrIp) {
  auto d = SocketAddr::FromHost("example.com", 443);
  EXPECT_TRUE(d.IsFqdn());
  EXPECT_EQ(d.String(), "example.com:443");
  EXPECT_EQ(d.AddrString(), "example.com");

  auto ip = SocketAddr::FromHost("2001:db8::1", 53);
  EXPECT_TRUE(ip.IsIP());
  EXPECT_EQ(ip.String(), "[2001:db8::1]:53");
  EXPECT_EQ(ip.AddrPort(), AddrPort(P("2001:db8::1"), 53));

  auto parsed = SocketAddr::Parse("[::ffff:1.2.3.4]:80");
  ASSERT_TRUE(parsed.has_value());
  // Parse keeps the mapped IPv6 form; only the explicit Unmap makes it IPv4, and the brackets
  // disappear with it.
  EXPECT_EQ(parsed->Unmap().String(), "1.2.3.4:80");
  EXPECT_FALSE(SocketAddr::Parse("example.com").has_value());
  EXPECT_FALSE(SocketAddr().IsValid());
}

TEST(AddrTest, EndpointKindsAndAbilities) {
  AddrPtr tcp = MakeTcpAddr(AddrPort(P("1.2.3.4"), 80));
  EXPECT_EQ(tcp->Network(), "tcp");
  EXPECT_EQ(tcp->String(), "1.2.3.4:80");
  ASSERT_TRUE(tcp->AddrPort().has_value());
  EXPECT_EQ(tcp->AddrPort()->Port(), 80);
  EXPECT_EQ(tcp->RawAddr(), nullptr);
  // Endpoint kinds keep the base default here; HostAddr is the kind that reports a host text.
  EXPECT_FALSE(tcp->AddrString().has_value());

  AddrPtr udp = MakeUdpAddr(AddrPort(IpAddr(), 53));
  EXPECT_EQ(udp->Network(), "udp");
  // An endpoint with no IP prints ":53", where the AddrPort inside it would print "invalid
  // AddrPort".
  EXPECT_EQ(udp->String(), ":53");

  UnixAddr unix_addr("/tmp/x.sock");
  EXPECT_EQ(unix_addr.Network(), "unix");
  EXPECT_FALSE(unix_addr.AddrPort().has_value());

  HostAddr host("udp", SocketAddr::FromHost("example.com", 53));
  ASSERT_TRUE(host.AddrPort().has_value());
  // A present AddrPort does not imply a usable IP: for a domain only the port is filled in, so
  // consumers must test the address too.
  EXPECT_FALSE(host.AddrPort()->Addr().IsValid());
  EXPECT_EQ(host.AddrPort()->Port(), 53);
  EXPECT_EQ(host.AddrString(), "example.com");
  EXPECT_EQ(host.String(), "example.com:53");
  HostAddr host_ip("tcp", SocketAddr::FromHost("::1", 22));
  EXPECT_EQ(host_ip.AddrPort(), AddrPort(P("::1"), 22));
}

}  // namespace
}  // namespace bk::net
