/*
 * Pins down the bytes that the client side of both disguises puts on the wire and how it reads the
 * replies. Writes are checked against an in-memory connection that keeps them apart, so the tests
 * can tell whether header and payload left together. Replies are built by hand and read through
 * small spans, which forces the paths that hold back the rest of a body or record. Random fields
 * are stepped over by length, since their values change from run to run.
 */
#include "engine/transport/simple-obfs/http.h"
#include "engine/transport/simple-obfs/tls.h"

#include "engine/transport/shadowsocks/test_conn.h"

#include <gtest/gtest.h>

namespace bk::transport::simple_obfs {
namespace {

using namespace shadowsocks::sstest;

std::string Str(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(HTTPObfsTest, RequestLayout) {
  struct Case {
    std::string port;
    std::string host_line;
  };
  for (auto c : {Case{"80", "Host: cdn.example\r\n"}, Case{"8388", "Host: cdn.example:8388\r\n"}}) {
    auto mem = std::make_shared<MemConn>();
    auto conn = NewHTTPObfs(mem, "cdn.example", c.port);
    ASSERT_EQ(RunCo(conn->Write(B("payload"))).value(), 7u);
    ASSERT_EQ(mem->writes.size(), 1u);  // request and payload together
    std::string req = Str(mem->writes[0]);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(req.rfind("GET / HTTP/1.1\r\n" + c.host_line + "User-Agent: curl/7.", 0), 0u) << req;
    // The version in this line is random, so the comparison picks up again after its line end.
    auto ua_end = req.find("\r\n", req.find("User-Agent"));
    std::string rest = req.substr(ua_end + 2);
    EXPECT_EQ(rest.rfind("Content-Length: 7\r\nConnection: Upgrade\r\nSec-Websocket-Key: ", 0), 0u) << rest;
    // 19 is the length of the searched text itself, and the 24 below is the length of 16 random
    // bytes in base64.
    auto key_at = rest.find("Sec-Websocket-Key: ") + 19;
    EXPECT_EQ(rest.substr(key_at + 24), "\r\nUpgrade: websocket\r\n\r\npayload");
    ASSERT_TRUE(RunCo(conn->Write(B("next"))));
    EXPECT_EQ(Str(mem->writes[1]), "next");
  }
  auto mem = std::make_shared<MemConn>();
  auto conn = NewHTTPObfs(mem, "cdn.example", "80");
  // An empty first write still sends the request, just without a Content-Length line.
  ASSERT_TRUE(RunCo(conn->Write({})));
  EXPECT_EQ(Str(mem->writes[0]).find("Content-Length"), std::string::npos);
}

TEST(HTTPObfsTest, HostThatWouldBreakTheRequestIsRefused) {
  auto mem = std::make_shared<MemConn>();
  // The line break in the host would start a header line of its own if it reached the request.
  auto conn = NewHTTPObfs(mem, "evil\r\nX-Injected: 1", "80");
  EXPECT_FALSE(RunCo(conn->Write(B("x"))));
  EXPECT_TRUE(mem->writes.empty());
}

TEST(HTTPObfsTest, ResponseBodyServedFromBuffer) {
  // The header takes 56 bytes, so a cap of 66 ends the first read right after the digit 9 and
  // leaves "later" for the next one.
  auto mem = std::make_shared<MemConn>(B("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n0123456789later"), 66);
  auto conn = NewHTTPObfs(mem, "h", "80");
  Bytes buf(4);
  std::string got;
  // The three reads give 4, 4 and 2 bytes; the second and third come out of the held-back rest,
  // which is why one read of the connection is enough.
  for (int i = 0; i < 3; ++i) {
    auto r = RunCo(conn->Read(buf));
    ASSERT_TRUE(r);
    got += Str(Bytes(buf.begin(), buf.begin() + *r));
  }
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(mem->reads, 1);
  Bytes big(100);
  auto r = RunCo(conn->Read(big));
  EXPECT_EQ(Str(Bytes(big.begin(), big.begin() + *r)), "later");

  // This response has no blank line, so the header never ends and the read reports ErrEOF.
  auto bad = NewHTTPObfs(std::make_shared<MemConn>(B("HTTP/1.1 200 OK\r\n")), "h", "80");
  EXPECT_TRUE(RunCo(bad->Read(big)).error().Is(ErrEOF()));
}

TEST(TLSObfsTest, ClientHelloAndRecords) {
  auto mem = std::make_shared<MemConn>();
  auto conn = NewTLSObfs(mem, "cdn.example");
  // Unlike the HTTP form, an empty write sends nothing here, and the hello waits for real data.
  EXPECT_EQ(RunCo(conn->Write({})).value(), 0u);
  EXPECT_TRUE(mem->writes.empty());
  auto data = Pattern(20000);
  ASSERT_EQ(RunCo(conn->Write(data)).value(), 20000u);
  // The first 16384 bytes travel inside the hello, which adds 217 fixed bytes and the 11 of the
  // host name. The other 3616 follow as a record with a 5-byte header.
  ASSERT_EQ(mem->Sizes(), (std::vector<std::size_t>{217 + 16384 + 11, 5 + 3616}));
  auto& hello = mem->writes[0];
  EXPECT_EQ(hello[0], std::byte{0x16});
  // The payload sits in the session ticket, which starts at 142; the two bytes before it hold its
  // length, 0x4000 = 16384.
  EXPECT_EQ(Bytes(hello.begin() + 142, hello.begin() + 142 + 16384), Bytes(data.begin(), data.begin() + 16384));
  EXPECT_EQ(Bytes(hello.begin() + 140, hello.begin() + 142), Hex("4000"));
  // Server name extension right after the ticket.
  EXPECT_EQ(Str(Bytes(hello.begin() + 142 + 16384 + 9, hello.begin() + 142 + 16384 + 9 + 11)), "cdn.example");
  // The last two header bytes are the record length: 0x0e20 = 3616.
  EXPECT_EQ(Bytes(mem->writes[1].begin(), mem->writes[1].begin() + 5), Hex("1703030e20"));
  EXPECT_EQ(Bytes(mem->writes[1].begin() + 5, mem->writes[1].end()), Bytes(data.begin() + 16384, data.end()));
}

TEST(TLSObfsTest, ReadsSkipServerHelloAndSplitLongRecords) {
  // Stands in for all that precedes the first payload length in the server's reply. The reader
  // skips it by count, so the filler value does not matter.
  Bytes wire(105, std::byte{0x16});
  wire.push_back(std::byte{0});
  wire.push_back(std::byte{5});
  auto first = B("hello");
  wire.insert(wire.end(), first.begin(), first.end());
  auto rec = Pattern(3000);
  // Record header with length 0x0bb8 = 3000, three times the size of buf, so the header must be
  // parsed once and the rest served as remainder.
  auto head = Hex("1703030bb8");
  wire.insert(wire.end(), head.begin(), head.end());
  wire.insert(wire.end(), rec.begin(), rec.end());
  auto mem = std::make_shared<MemConn>(wire);
  auto conn = NewTLSObfs(mem, "h");
  Bytes buf(1000);
  auto r = RunCo(conn->Read(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *r), first);
  Bytes got;
  // Loops on the byte count because a read may return less than buf holds.
  while (got.size() < 3000) {
    auto n = RunCo(conn->Read(buf));
    ASSERT_TRUE(n);
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  EXPECT_EQ(got, rec);
  EXPECT_TRUE(RunCo(conn->Read(buf)).error().Is(ErrEOF()));
}

}  // namespace
}  // namespace bk::transport::simple_obfs
