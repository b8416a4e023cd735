// Connections, DNS lookup and DNS-over-HTTPS resources against a fake
// engine.
#include "engine/hub/route/server.h"
#include "engine/hub/route/test_server.h"
#include "engine/hub/route/test_tracker.h"

#include <gtest/gtest.h>

namespace bk::hub::route {
namespace {

using namespace testing;

// Setting DohServer adds the DNS-over-HTTPS resource at the path that DohGetPostAndErrors uses.
class ConnectionsTest : public PlainServerTest {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.DohServer = "/dns-query";
    StartServer(cfg);
  }
};

TEST_F(ConnectionsTest, SnapshotAndClose) {
  auto r = Send(addr, "GET", "/connections");
  EXPECT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body);
  // No connections must give an empty array, not null, so a client can loop over it without a
  // check.
  EXPECT_EQ(j["connections"], nlohmann::json::array());
  EXPECT_EQ(r.body.back(), '\n');

  auto a = FakeTracker::Join(src->stats, "a.example");
  auto b = FakeTracker::Join(src->stats, "b.example");
  auto c = FakeTracker::Join(src->stats, "c.example");
  // A capitalised Upgrade header is not a stream request.
  r = Send(addr, "GET", "/connections", "Upgrade: WebSocket\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["connections"].size(), 3u);

  // An unknown id answers 204 as well: the connection is gone either way.
  EXPECT_EQ(Send(addr, "DELETE", "/connections/no-such-id").status, 204);
  EXPECT_EQ(Send(addr, "DELETE", "/connections/" + a->ID()).status, 204);
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(src->stats.Connections(), 2);
  EXPECT_EQ(Send(addr, "DELETE", "/connections").status, 204);
  // b and c are closed by the one request. The manager's count below drops to 0 because a closed
  // tracker leaves it.
  EXPECT_EQ(b->closes + c->closes, 2);
  EXPECT_EQ(src->stats.Connections(), 0);
}

TEST_F(ConnectionsTest, StreamSendsAtOnceThenEveryInterval) {
  ScopedFakeClock clock;
  // Counted before the stream opens, as sleepers already on the clock are not the ones waited for
  // below.
  auto base = clock->Sleepers();
  FakeTracker::Join(src->stats, "a.example");
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect(Endpoint(addr));
  SetTimeout(s, 10);
  asio::write(s, asio::buffer(WsRequest("/connections?interval=500")));
  // Keeps bytes that arrive together with the response head; ReadFrame takes them from here, or
  // the first frame could be lost.
  std::string rest;
  ASSERT_NE(ReadHead(s, rest).find("101 Switching Protocols"), std::string::npos);
  std::string header;
  auto first = ReadFrame(s, rest, &header);
  ASSERT_FALSE(first.empty());
  // One unmasked text frame with the 16-bit length form.
  ASSERT_GT(first.size(), 125u);
  // 0x81 is a final text frame. 0x7e is 126, which says a 16-bit length follows, high byte first:
  // 300 bytes would be 0x01 0x2c. The mask bit is clear, as a server's frames must be.
  EXPECT_EQ(header, std::string("\x81\x7e") + static_cast<char>(first.size() >> 8) +
                        static_cast<char>(first.size() & 0xff));
  EXPECT_EQ(first.back(), '\n');
  EXPECT_EQ(nlohmann::json::parse(first)["connections"].size(), 1u);
  FakeTracker::Join(src->stats, "b.example");
  // The stream's sleep and the connection's deadline watcher.
  ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() >= base + 2; }));
  clock->Advance(std::chrono::milliseconds(499));
  // 499 and 1 add up to the 500 ms asked for, which wakes the stream.
  clock->Advance(std::chrono::milliseconds(1));
  auto second = ReadFrame(s, rest);
  // b joined after the first frame, so a count of 2 shows that each message takes a new snapshot.
  EXPECT_EQ(nlohmann::json::parse(second)["connections"].size(), 2u);
}

TEST_F(ConnectionsTest, StreamWithBadIntervalSendsNothing) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect(Endpoint(addr));
  SetTimeout(s, 10);
  asio::write(s, asio::buffer(WsRequest("/connections?interval=fast")));
  std::string rest;
  // The interval is read only after the upgrade, so a bad one cannot be answered with a 400.
  ASSERT_NE(ReadHead(s, rest).find("101 Switching Protocols"), std::string::npos);
  EXPECT_TRUE(rest.empty());
  char c;
  beast::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  // End of stream on the first read shows that the server closed without sending a frame.
  EXPECT_EQ(ec, asio::error::eof);
}

// Holds one record, the A record of example.com; any other question gets a reply without answers.
// The query must have a question, as the first one is read unchecked.
dnsmsg::Message AnswerFor(const dnsmsg::Message& q) {
  auto m = q.Reply();
  m.header.response = true;
  m.header.recursion_available = true;
  if (q.question[0].name == "example.com." && q.question[0].qtype == dnsmsg::type::kA)
    m.answer.push_back(dnsmsg::RR::MakeA("example.com.", 300, {93, 184, 216, 34}));
  return m;
}

TEST_F(ConnectionsTest, QueryDnsAnswersJson) {
  src->exchange = AnswerFor;
  auto r = Send(addr, "GET", "/dns/query?name=example.com");
  EXPECT_EQ(r.status, 200);
  // The missing final dot is added before the query goes out, and without a type parameter the
  // query asks for A. A name that already ends in a dot is left alone, as the AAAA case shows.
  EXPECT_EQ(src->lastQuery.question.at(0).name, "example.com.");
  EXPECT_EQ(src->lastQuery.question.at(0).qtype, dnsmsg::type::kA);
  EXPECT_TRUE(src->lastQuery.header.recursion_desired);
  // Raw text again, with the keys in alphabetical order. Type 1 is A, class 1 is IN and status 0
  // is no error.
  EXPECT_EQ(r.body,
            "{\"AD\":false,\"Answer\":[{\"TTL\":300,\"data\":\"93.184.216.34\",\"name\":\"example.com.\",\"type\":1}],"
            "\"CD\":false,\"Question\":[{\"Name\":\"example.com.\",\"Qclass\":1,\"Qtype\":1}],\"RA\":true,"
            "\"RD\":true,\"Status\":0,\"TC\":false}\n");
  // No records: no "Answer" key.
  r = Send(addr, "GET", "/dns/query?name=example.com.&type=AAAA");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(nlohmann::json::parse(r.body).contains("Answer"));
  EXPECT_EQ(src->lastQuery.question.at(0).name, "example.com.");

  // Type names are case-sensitive: "AAAA" is known, "aaaa" is not.
  r = Send(addr, "GET", "/dns/query?name=example.com&type=aaaa");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"message\":\"invalid query type\"}\n");
  src->exchange = [](const dnsmsg::Message&) -> Result<dnsmsg::Message> { return Fail("all DNS requests failed"); };
  r = Send(addr, "GET", "/dns/query?name=x.test");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"message\":\"all DNS requests failed\"}\n");
  // The failing exchange is still set, so the different message shows that the missing resolver is
  // noticed before any query is made.
  src->resolver = false;
  r = Send(addr, "GET", "/dns/query?name=x.test");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"message\":\"DNS section is disabled\"}\n");
}

// Encodes as base64url without padding. Bits gather in acc and leave six at a time from the top.
// For the single byte 0xFF, the first six bits give "_", and the two left over are filled with
// zeros to 48, which is "w".
std::string B64Url(const std::vector<std::uint8_t>& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : in) {
    acc = (acc << 8) | b;
    bits += 8;
    // At most five bits are left from the byte before, so there are never more than 13 waiting.
    // Older bits shifted out of acc are already written.
    while (bits >= 6) {
      bits -= 6;
      out.push_back(k[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(k[(acc << (6 - bits)) & 63]);
  return out;
}

TEST_F(ConnectionsTest, DohGetPostAndErrors) {
  src->exchange = AnswerFor;
  auto q = dnsmsg::Message::Query("example.com.", dnsmsg::type::kA, 0x1234);
  auto wire = q.Pack();
  ASSERT_TRUE(wire);
  auto r = Send(addr, "GET", "/dns-query?dns=" + B64Url(*wire));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/dns-message");
  auto a = dnsmsg::Message::Unpack(std::span(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()));
  ASSERT_TRUE(a);
  // The id must survive the round trip, since a DNS client matches replies by it.
  EXPECT_EQ(a->header.id, 0x1234);
  EXPECT_EQ(a->answer.size(), 1u);

  std::string body(wire->begin(), wire->end());
  r = Send(addr, "POST", "/dns-query", "Content-Type: application/dns-message\r\n", body);
  EXPECT_EQ(r.status, 200);
  // The content type is compared whole, so even a harmless parameter is refused.
  r = Send(addr, "POST", "/dns-query", "Content-Type: application/dns-message; charset=utf-8\r\n", body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "invalid content-type");
  r = Send(addr, "PUT", "/dns-query", "Content-Type: application/dns-message\r\n", body);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "method not allowed");
  // Padding is not base64url as RFC 8484 uses it.
  r = Send(addr, "GET", "/dns-query?dns=" + B64Url(*wire) + "%3D");
  // %3D decodes to "=", which is outside the alphabet.
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("illegal base64 data at input byte"), std::string::npos);
  src->resolver = false;
  r = Send(addr, "GET", "/dns-query?dns=" + B64Url(*wire));
  EXPECT_EQ(r.status, 500);
  // Errors of this resource are plain text, while /dns/query wraps the same message in JSON.
  EXPECT_EQ(r.body, "DNS section is disabled");
}

}  // namespace
}  // namespace bk::hub::route
