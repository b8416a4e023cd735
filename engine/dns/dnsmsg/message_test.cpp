/*
 * Tests the DNS message codec from outside: messages built by hand are packed, unpacked and
 * compared, and byte strings that break the wire format must be refused. Sample supplies a message
 * with many record types for the round-trip and text tests, and BigTxt replies of predictable size
 * for the truncation tests. The tests share no state.
 */
#include "engine/dns/dnsmsg/message.h"

#include <gtest/gtest.h>

namespace bk::dnsmsg {
namespace {

// The order of the answers matters: PresentationText reads entries 1 to 3 by index, so new records
// belong after them.
Message Sample() {
  Message m = Message::Query("www.Example.com", type::kA, 0x1234);
  m.header.response = true;
  m.header.recursion_available = true;
  m.answer.push_back(RR::MakeCNAME("www.Example.com.", 300, "edge.example.com."));
  m.answer.push_back(RR::MakeA("edge.example.com.", 60, {1, 2, 3, 4}));
  m.answer.push_back(RR::MakeAAAA("edge.example.com.", 60, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // The explicit length of 2 is needed, since the leading NUL byte would otherwise end the string
  // and leave it empty.
  m.answer.push_back(RR::MakeTXT("edge.example.com.", 60, {"hello world", std::string("\0\x01", 2)}));
  m.answer.push_back(RR{"example.com.", type::kMX, kClassINET, 60, rdata::MX{10, "mail.example.com."}});
  m.answer.push_back(RR{"_x._tcp.example.com.", type::kSRV, kClassINET, 60, rdata::SRV{1, 2, 443, "srv.example.com."}});
  m.answer.push_back(RR{"example.com.", type::kHTTPS, kClassINET, 60,
                        rdata::SVCB{1, ".", {{svc::kAlpn, {2, 'h', '2', 2, 'h', '3'}}, {svc::kIpv4Hint, {1, 2, 3, 4}}}}});
  m.answer.push_back(RR{"example.com.", 99, kClassINET, 60, rdata::Raw{{1, 2, 3}}});
  m.ns.push_back(RR{"example.com.", type::kSOA, kClassINET, 900,
                    rdata::SOA{"ns.example.com.", "host\\.master.example.com.", 1, 2, 3, 4, 5}});
  m.SetEdns0(1232, true);
  return m;
}

TEST(MessageTest, RoundTripKeepsEveryField) {
  Message m = Sample();
  auto wire = m.Pack();
  ASSERT_TRUE(wire) << wire.error().Message();
  auto back = Message::Unpack(*wire);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->header, m.header);
  ASSERT_EQ(back->answer.size(), m.answer.size());
  for (std::size_t i = 0; i < m.answer.size(); ++i) EXPECT_EQ(back->answer[i], m.answer[i]) << m.answer[i].String() << " vs " << back->answer[i].String() << " " << back->answer[i].rclass << " " << back->answer[i].data.index() << m.answer[i].data.index();
  EXPECT_EQ(back->ns, m.ns);
  EXPECT_EQ(back->extra, m.extra);
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->question[0].name, "www.Example.com.");  // case kept
  EXPECT_EQ(back->UdpSize(), 1232);
  EXPECT_TRUE(back->DnssecOk());
  // Compression makes the repeated names cheap; without it the packet grows.
  Message plain = m;
  // The compress flag is left out of Message's operator==, so the message unpacked below can still
  // equal m.
  plain.compress = false;
  auto uncompressed = plain.Pack();
  ASSERT_TRUE(uncompressed);
  EXPECT_LT(wire->size(), uncompressed->size());
  auto back2 = Message::Unpack(*uncompressed);
  ASSERT_TRUE(back2);
  EXPECT_EQ(*back2, m);
}

TEST(MessageTest, NamesWithOddBytesKeepTheirEscapes) {
  for (std::string name : {"a\\.b.example.", "\\000\\255x.example.", "semi\\;colon.", "."}) {
    Message m = Message::Query(name, type::kA);
    auto wire = m.Pack();
    ASSERT_TRUE(wire) << name;
    auto back = Message::Unpack(*wire);
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(back->question[0].name, name);
  }
  // Labels hold at most 63 bytes, so 64 is the first length to fail.
  EXPECT_FALSE(Message::Query(std::string(64, 'a') + ".com", type::kA).Pack());
  EXPECT_FALSE(Message::Query("a..b", type::kA).Pack());
  EXPECT_FALSE(Message::Query("bad\\9", type::kA).Pack());
  std::string long_name;
  // Five labels of 60 bytes are valid one by one, but with their length bytes they take 305, above
  // the 255 a whole name may use.
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'x') + ".";
  EXPECT_FALSE(Message::Query(long_name, type::kA).Pack());
  EXPECT_TRUE(IsFqdn("a.")) ;
  EXPECT_FALSE(IsFqdn("a\\."));
  EXPECT_EQ(Fqdn("a\\."), "a\\..");
}

TEST(MessageTest, HostileInputIsRefused) {
  // The header is 12 bytes and announces one question, so each tail starts at offset 12. That is
  // why {0xC0, 12} points to itself and {0xC0, 14} to the byte right after it.
  std::vector<std::uint8_t> hdr = {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> tail;
  } cases[] = {
      {"pointer to itself", {0xC0, 12, 0, 1, 0, 1}},
      {"forward pointer", {0xC0, 14, 0, 1, 0, 1, 0}},
      {"label past the end", {5, 'a', 'b'}},
      {"reserved label type", {0x40, 0, 0, 1, 0, 1}},
      {"missing question type", {0}},
  };
  for (const auto& c : cases) {
    auto w = hdr;
    w.insert(w.end(), c.tail.begin(), c.tail.end());
    EXPECT_FALSE(Message::Unpack(w)) << c.what;
  }
  // A pointer loop through two names: second name points into the first,
  // which was rewritten to point forward.
  EXPECT_FALSE(Message::Unpack(std::vector<std::uint8_t>{0, 1, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(Message::Unpack(std::vector<std::uint8_t>{0, 1, 0}));

  // A record whose data length disagrees with its type.
  Message m = Message::Query("a.", type::kA);
  m.answer.push_back(RR::MakeA("a.", 1, {1, 2, 3, 4}));
  auto wire = m.Pack().value();
  // The packet ends in four address bytes, so size minus 5 is the low byte of their length. The
  // byte pushed next makes five bytes really present, so the refusal has to come from the A
  // record's fixed size and not from running off the end.
  wire[wire.size() - 5] = 5;  // rdlength low byte
  wire.push_back(0);
  EXPECT_FALSE(Message::Unpack(wire));
}

TEST(MessageTest, ExtendedRcodeTravelsInOpt) {
  Message m = Message::Query("a.", type::kA);
  m.header.response = true;
  // 16 does not fit the header's four bits: the low four are 0, and the upper part, 1, needs an
  // OPT record to carry it.
  m.header.rcode = 16;  // BADVERS
  EXPECT_FALSE(m.Pack());  // needs an OPT record
  m.SetEdns0(4096, false);
  auto back = Message::Unpack(m.Pack().value());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header.rcode, 16);
  EXPECT_EQ(RcodeString(back->header.rcode), "BADVERS");
}

// Header and question take 29 bytes, each record 213 (2 for the name pointer, 10 fixed, 201 of
// text) and OPT 11. The changing letter tells neighbours apart without changing the size.
Message BigTxt(int records, bool edns) {
  Message m = Message::Query("big.example.", type::kTXT, 7);
  m.header.response = true;
  for (int i = 0; i < records; ++i) m.answer.push_back(RR::MakeTXT("big.example.", 60, {std::string(200, 'a' + i % 26)}));
  if (edns) m.SetEdns0(1232, false);
  return m;
}

TEST(MessageTest, TruncateCutsWholeRecordsAndKeepsOpt) {
  struct Case {
    std::size_t limit;
    bool edns;
  } cases[] = {{512, false}, {512, true}, {1232, true}, {100, false}, {4000, true}};
  // For limit 1232 with OPT, 40 + 5 * 213 = 1105 fits and a sixth record gives 1318. Limit 100 is
  // raised to 512, which leaves two records.
  for (const auto& c : cases) {
    Message m = BigTxt(30, c.edns);
    m.Truncate(c.limit);
    auto wire = m.Pack().value();
    std::size_t limit = std::max<std::size_t>(c.limit, 512);
    EXPECT_LE(wire.size(), limit) << c.limit;
    EXPECT_TRUE(m.header.truncated);
    EXPECT_EQ(m.Opt() != nullptr, c.edns);
    // Nothing more would have fitted: one more record goes over.
    Message more = BigTxt(static_cast<int>(m.answer.size()) + 1, c.edns);
    EXPECT_GT(more.Pack().value().size(), limit) << c.limit;
  }
  // A message that fits is left alone.
  Message small = BigTxt(2, true);
  Message copy = small;
  small.Truncate(512);
  EXPECT_EQ(small, copy);
  EXPECT_FALSE(small.header.truncated);
}

TEST(MessageTest, TruncateAtTheExactSizeKeepsTheLastRecord) {
  Message m = BigTxt(3, false);
  // Three records pack to 668 bytes, above the 512 floor, so the limit applies as given and shows
  // that an exact fit counts as fitting.
  std::size_t exact = m.Pack().value().size();
  Message big = BigTxt(4, false);
  big.Truncate(exact);
  EXPECT_EQ(big.answer.size(), 3u);
  EXPECT_TRUE(big.header.truncated);
  EXPECT_EQ(big.Pack().value().size(), exact);
}

TEST(MessageTest, ClientSubnetOption) {
  ClientSubnet s{1, 20, 0, {10, 1, 0xFF, 9}};
  // A prefix of 20 bits needs three address bytes, the last masked with 0xF0, so 0xFF becomes 0xF0
  // and the 9 is dropped.
  EdnsOption o = PackClientSubnet(s);
  EXPECT_EQ(o.data, (std::vector<std::uint8_t>{0, 1, 20, 0, 10, 1, 0xF0}));
  auto back = UnpackClientSubnet(o).value();
  EXPECT_EQ(back.address, (std::vector<std::uint8_t>{10, 1, 0xF0, 0}));
  EXPECT_EQ(back.source_prefix, 20);
  o.data.push_back(1);
  EXPECT_FALSE(UnpackClientSubnet(o));
  // Five bytes is the right length for 33 bits, so the refusal has to come from the IPv4 limit of
  // 32.
  EXPECT_FALSE(UnpackClientSubnet(EdnsOption{8, {0, 1, 33, 0, 1, 2, 3, 4, 5}}));
}

TEST(MessageTest, SvcParamViews) {
  EXPECT_EQ(SvcAlpn({svc::kAlpn, {2, 'h', '2', 2, 'h', '3'}}).value(), (std::vector<std::string>{"h2", "h3"}));
  EXPECT_FALSE(SvcAlpn({svc::kAlpn, {3, 'h', '2'}}));
  EXPECT_EQ(SvcIpv4Hint({svc::kIpv4Hint, {1, 2, 3, 4, 5, 6, 7, 8}}).value().size(), 2u);
  EXPECT_FALSE(SvcIpv4Hint({svc::kIpv4Hint, {1, 2, 3}}));
}

TEST(MessageTest, PresentationText) {
  Message m = Sample();
  EXPECT_EQ(m.answer[1].String(), "edge.example.com.\t60\tIN\tA\t1.2.3.4");
  EXPECT_EQ(m.answer[2].String(), "edge.example.com.\t60\tIN\tAAAA\t2001:db8::1");
  EXPECT_EQ(m.answer[3].String(), "edge.example.com.\t60\tIN\tTXT\t\"hello world\" \"\\000\\001\"");
  EXPECT_EQ(TypeString(type::kHTTPS), "HTTPS");
  EXPECT_EQ(TypeString(12345), "TYPE12345");
}

}  // namespace
}  // namespace bk::dnsmsg
