/*
 * Checks the message helpers on messages built in memory, then the rules by which replies enter
 * and leave the DNS cache. The cache tests share a fixture with a controlled clock, so expiry
 * times can be compared exactly and moved past without waiting.
 */
#include "engine/dns/msg.h"

#include "engine/dns/cache.h"

#include <gtest/gtest.h>

namespace bk::dns {
namespace {

using namespace dnsmsg;
using namespace std::chrono_literals;

// Reduces records to their TTLs so that a whole list can be compared in one expectation.
std::vector<std::uint32_t> Ttls(const std::vector<RR>& rrs) {
  std::vector<std::uint32_t> out;
  for (const auto& rr : rrs) out.push_back(rr.ttl);
  return out;
}

// The table covers the ordinary step, the floor of 1, a target above the minimum and an empty
// list. For {300, 600} and 0 the step is 300: the first record would reach 0 and is lifted to 1,
// the second becomes 300. For {0, 5} and 0 the step is 0, so only the zero record changes.
TEST(MsgTest, UpdateTTLLowersEveryRecordBySameStep) {
  struct Case {
    std::vector<std::uint32_t> in;
    std::uint32_t t;
    std::vector<std::uint32_t> out;
  } cases[] = {
      {{300, 600}, 100, {100, 400}},
      {{300, 600}, 0, {1, 300}},
      {{300, 600}, 500, {300, 600}},  // never raised
      {{0, 5}, 0, {1, 5}},
      {{}, 10, {}},
  };
  for (const auto& c : cases) {
    std::vector<RR> rrs;
    for (auto t : c.in) rrs.push_back(RR::MakeA("a.", t, {1, 1, 1, 1}));
    UpdateTTL(rrs, c.t);
    EXPECT_EQ(Ttls(rrs), c.out);
  }
  // Guards the early return: without it an empty list would yield the largest 32-bit value, the
  // starting point of the search.
  EXPECT_EQ(MinimalTTL({}), 0u);
}

// The DNSSEC OK bit lives in the OPT record's TTL field, so overwriting that field with 1 would
// clear it.
TEST(MsgTest, SetMsgTTLLeavesOptAlone) {
  Message m = Message::Query("a.", type::kA);
  m.answer.push_back(RR::MakeA("a.", 300, {1, 1, 1, 1}));
  m.SetEdns0(1232, true);
  SetMsgTTL(m, 1);
  EXPECT_EQ(m.answer[0].ttl, 1u);
  EXPECT_TRUE(m.DnssecOk());
}

TEST(MsgTest, AddressesAndLogText) {
  Message m = Message::Query("a.", type::kA);
  m.answer.push_back(RR::MakeCNAME("a.", 1, "b."));
  m.answer.push_back(RR::MakeA("b.", 1, {1, 2, 3, 4}));
  m.answer.push_back(RR::MakeAAAA("b.", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 5, 6, 7, 8}));
  m.ns.push_back(RR::MakeA("c.", 1, {9, 9, 9, 9}));  // ignored
  auto ips = MsgToIP(m);
  ASSERT_EQ(ips.size(), 2u);
  EXPECT_EQ(ips[0].String(), "1.2.3.4");
  EXPECT_EQ(ips[1].String(), "5.6.7.8");
  EXPECT_TRUE(ips[1].Is4());
  EXPECT_EQ(MsgToLogString(m), "[1.2.3.4 5.6.7.8] A");
  EXPECT_EQ(MsgToLogString(Message::Query("x.", type::kAAAA)), "[] AAAA");
  EXPECT_EQ(MsgToLogString(Message{}), "[] ");
}

TEST(MsgTest, HttpsSummary) {
  Message m = Message::Query("a.", type::kHTTPS);
  // ECH list with one configuration whose public name is "pub.example".
  std::vector<std::uint8_t> cfg = {0x01, 0x00, 0x20, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x04, 0, 1, 0, 1, 0};
  std::string pn = "pub.example";
  // The name's length byte comes right before the name; the zero that ends the initial bytes is
  // the maximum name length.
  cfg.push_back(static_cast<std::uint8_t>(pn.size()));
  cfg.insert(cfg.end(), pn.begin(), pn.end());
  cfg.push_back(0);
  cfg.push_back(0);  // extensions
  // The configuration body is 28 bytes: 14 fixed ones, the length byte, 11 for the name and 2 for
  // the extensions. With its 4-byte header it is 32, the value of the list's own prefix. All sizes
  // stay below 256, so each high length byte can be a plain zero.
  std::vector<std::uint8_t> ech = {0xfe, 0x0d, 0, static_cast<std::uint8_t>(cfg.size())};
  ech.insert(ech.end(), cfg.begin(), cfg.end());
  std::vector<std::uint8_t> list = {0, static_cast<std::uint8_t>(ech.size())};
  list.insert(list.end(), ech.begin(), ech.end());
  EXPECT_EQ(EchPublicName(list).value(), "pub.example");

  // The ECH value fails on its prefix: its first two bytes announce 258 bytes while one follows.
  // The summary then leaves out the public name but keeps the other parts.
  m.answer.push_back(RR{"a.", type::kHTTPS, kClassINET, 1,
                        rdata::SVCB{1, ".",
                                    {{svc::kAlpn, {2, 'h', '2', 2, 'h', '3'}},
                                     {svc::kEch, {1, 2, 3}},  // does not parse: skipped
                                     {svc::kIpv4Hint, {1, 2, 3, 4}}}}});
  EXPECT_EQ(MsgToHTTPSRRInfo(m), "alpn:h2,h3;ipv4hint");
  EXPECT_EQ(MsgToLogString(m), "[alpn:h2,h3;ipv4hint] HTTPS");
  // The protocols of this second record are ignored because the first already gave some, but its
  // public name is used because the first gave none.
  m.answer.push_back(RR{"a.", type::kHTTPS, kClassINET, 1,
                        rdata::SVCB{1, ".", {{svc::kAlpn, {8, 'h', 't', 't', 'p', '/', '1', '.', '1'}},
                                             {svc::kEch, list}}}});
  EXPECT_EQ(MsgToHTTPSRRInfo(m), "alpn:h2,h3;pn:pub.example;ipv4hint");
  EXPECT_EQ(MsgToHTTPSRRInfo(Message::Query("a.", type::kHTTPS)), "");
}

// The query has two questions and the reply must repeat just the first. The last expectation
// changes the opcode to show that recursion desired is mirrored for standard queries alone.
TEST(MsgTest, EmptyAnswerCopiesQueryFlags) {
  Message q = Message::Query("a.", type::kAAAA, 77);
  q.header.checking_disabled = true;
  q.question.push_back(Question{"b.", type::kA, kClassINET});
  Message r = HandleMsgWithEmptyAnswer(q);
  EXPECT_EQ(r.header.id, 77);
  EXPECT_TRUE(r.header.response && r.header.authoritative && r.header.recursion_available);
  EXPECT_TRUE(r.header.recursion_desired && r.header.checking_disabled);
  ASSERT_EQ(r.question.size(), 1u);
  EXPECT_EQ(r.question[0].name, "a.");
  EXPECT_TRUE(r.answer.empty());
  Message notify = q;
  notify.header.opcode = 4;
  EXPECT_FALSE(HandleMsgWithEmptyAnswer(notify).header.recursion_desired);
}

// The clock is declared before the cache, so it is constructed first and destroyed last. Answer
// returns a reply with no answer records, and each test adds what it needs.
struct CacheTest : ::testing::Test {
  ScopedFakeClock clock;
  LruDnsCache cache;
  Message Answer(std::uint16_t qtype, std::uint16_t rc = 0) {
    Message m = Message::Query("a.example.", qtype);
    m.header.response = true;
    m.header.rcode = rc;
    return m;
  }
};

// The smallest TTL lies in the authority section, so the entry expires after 60 seconds, not 300.
// The stored copy also comes back without its OPT record.
TEST_F(CacheTest, ExpiryFollowsSmallestTtlAcrossSections) {
  Message m = Answer(type::kA);
  m.answer.push_back(RR::MakeA("a.example.", 300, {1, 2, 3, 4}));
  m.ns.push_back(RR{"example.", type::kNS, kClassINET, 60, rdata::Name{"ns.example."}});
  m.SetEdns0(1232, true);
  m.Opt()->ttl |= 0x01000000;  // extended flags must not count as a TTL
  PutMsgToCache(cache, "a.example.", type::kA, kClassINET, m);
  auto hit = GetMsgFromCache(cache, "a.example.", type::kA, kClassINET);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->expiry, clock->Now() + 60s);
  EXPECT_EQ(hit->msg.Opt(), nullptr);
  // Copies: changing the read copy does not change the store.
  hit->msg.answer.clear();
  EXPECT_EQ(GetMsgFromCache(cache, "a.example.", type::kA, kClassINET)->msg.answer.size(), 1u);
  // Case and trailing dot are part of the key.
  EXPECT_FALSE(GetMsgFromCache(cache, "A.example.", type::kA, kClassINET));
  EXPECT_FALSE(GetMsgFromCache(cache, "a.example", type::kA, kClassINET));
  // Past expiry it is still returned; the caller decides about staleness.
  clock->Advance(120s);
  EXPECT_TRUE(GetMsgFromCache(cache, "a.example.", type::kA, kClassINET));
}

// A server failure is kept, but for 5 seconds; a successful reply without records is not kept at
// all, so the next query asks upstream again.
TEST_F(CacheTest, WhatIsNotStored) {
  PutMsgToCache(cache, "a.example.", type::kA, kClassINET, Answer(type::kA, rcode::kServerFailure));
  auto sf = GetMsgFromCache(cache, "a.example.", type::kA, kClassINET);
  ASSERT_TRUE(sf);
  EXPECT_EQ(sf->expiry, clock->Now() + 5s);
  PutMsgToCache(cache, "a.example.", type::kAAAA, kClassINET, Answer(type::kAAAA));  // NODATA
  EXPECT_FALSE(GetMsgFromCache(cache, "a.example.", type::kAAAA, kClassINET));

  // ACME validation looks up a TXT record under this name, and a cached one could hide a newly
  // published token. The exception depends on both name and type: an A record under the same name
  // is stored.
  Message txt = Answer(type::kTXT);
  txt.answer.push_back(RR::MakeTXT("_acme-challenge.a.example.", 60, {"token"}));
  PutMsgToCache(cache, "_acme-challenge.a.example.", type::kTXT, kClassINET, txt);
  EXPECT_FALSE(GetMsgFromCache(cache, "_acme-challenge.a.example.", type::kTXT, kClassINET));
  Message a = Answer(type::kA);
  a.answer.push_back(RR::MakeA("_acme-challenge.a.example.", 60, {1, 1, 1, 1}));
  PutMsgToCache(cache, "_acme-challenge.a.example.", type::kA, kClassINET, a);
  EXPECT_TRUE(GetMsgFromCache(cache, "_acme-challenge.a.example.", type::kA, kClassINET));
}

}  // namespace
}  // namespace bk::dns
