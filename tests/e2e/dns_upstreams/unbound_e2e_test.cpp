// Real upstream: unbound serving local data on loopback. Answers it sends
// must unpack and re-pack to the same value, read as drill shows them, and
// a large TXT answer must come back complete through the TCP retry.
#include "engine/dns/plain_client.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bk::dns {
namespace {

namespace asio = boost::asio;
using namespace dnsmsg;
using namespace std::chrono_literals;

// Compares the message code with two outside references, unbound's wire bytes and drill's printed
// records. One path sends a packed query over a plain socket and unpacks the raw datagram, which
// shows exactly what unbound sent, truncation included. The other goes through PlainClient, whose
// job includes fetching over TCP what did not fit in UDP. Both read the same local data, so
// expected values are fixed.
std::string UnboundConf() {
  std::string conf = R"(server:
  interface: 127.0.0.1@{port}
  port: {port}
  do-daemonize: no
  use-syslog: no
  logfile: ""
  username: ""
  chroot: ""
  directory: "{dir}"
  pidfile: ""
  do-ip6: no
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  num-threads: 1
  verbosity: 1
  log-queries: yes
  local-zone: "example.test." static
  local-data: "a.example.test. 300 IN A 192.0.2.1"
  local-data: "a.example.test. 300 IN AAAA 2001:db8::1"
  local-data: "alias.example.test. 300 IN CNAME a.example.test."
  local-data: "mx.example.test. 300 IN MX 10 mail.example.test."
  local-data: 'txt.example.test. 300 IN TXT "hello" "wor\"ld"'
  local-data: "srv.example.test. 300 IN SRV 1 2 443 a.example.test."
  local-data: "svc.example.test. 300 IN HTTPS 1 . alpn=h2,h3 ipv4hint=192.0.2.1"
)";
  // Each string becomes a record of its own, and the differing letters keep the twelve records
  // distinct.
  for (int i = 0; i < 12; ++i)
    conf += fmt::format("  local-data: 'big.example.test. 300 IN TXT \"{}\"'\n", std::string(200, 'a' + i));
  conf += "remote-control:\n  control-enable: no\n";
  return conf;
}

// One unbound per test. The helpers keep no state between calls, and each opens its own socket,
// loop or process.
struct UnboundTest : ::testing::Test {
  std::unique_ptr<support::Peer> peer;
  void SetUp() override {
    support::PeerSpec spec;
    spec.name = "unbound";
    spec.argv = {"/usr/sbin/unbound", "-d", "-c", "{dir}/unbound.conf"};
    spec.files["unbound.conf"] = UnboundConf();
    auto p = support::Peer::Start(std::move(spec));
    ASSERT_TRUE(p) << p.error().Message();
    peer = std::move(*p);
  }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", peer->Port()); }

  // The raw datagram unbound answers to q.
  std::vector<std::uint8_t> RawUdp(const Message& q) {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::v4());
    s.connect({asio::ip::make_address("127.0.0.1"), peer->Port()});
    s.send(asio::buffer(q.Pack().value()));
    // Larger than any UDP payload, so the socket never cuts the datagram, and a short answer can
    // only be unbound's doing.
    std::vector<std::uint8_t> buf(65535);
    s.non_blocking(false);
    struct timeval tv{5, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t n = s.receive(asio::buffer(buf));
    buf.resize(n);
    return buf;
  }

  // The coroutine gets q from the caller and finishes within this call, so even a temporary
  // message passed as q lives long enough.
  Result<Message> Exchange(PlainClient& c, const Message& q) {
    asio::io_context io;
    std::optional<Result<Message>> out;
    asio::co_spawn(io, c.ExchangeContext(Context::Background(), q), [&](std::exception_ptr e, Result<Message> r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    io.run_for(10s);
    if (!out) return Fail("no answer in time");
    return std::move(*out);
  }

  // Returns an empty string if drill cannot be run, which then fails the caller's search for the
  // record.
  std::string Drill(const std::string& name, const std::string& qtype) {
    auto r = support::RunCommand({"/usr/bin/drill", "-p", std::to_string(peer->Port()), name, "@127.0.0.1", qtype});
    return r ? r->output : std::string();
  }
};

TEST_F(UnboundTest, AnswersRoundTripAndReadAsDrillShowsThem) {
  struct Case {
    const char* name;
    std::uint16_t qtype;
    const char* drill_type;
    std::string expect;  // our presentation of the first answer record, as drill prints it
  } cases[] = {
      {"a.example.test", type::kA, "A", "a.example.test.\t300\tIN\tA\t192.0.2.1"},
      {"a.example.test", type::kAAAA, "AAAA", "a.example.test.\t300\tIN\tAAAA\t2001:db8::1"},
      {"alias.example.test", type::kA, "A", "alias.example.test.\t300\tIN\tCNAME\ta.example.test."},
      {"mx.example.test", type::kMX, "MX", "mx.example.test.\t300\tIN\tMX\t10 mail.example.test."},
      {"txt.example.test", type::kTXT, "TXT", "txt.example.test.\t300\tIN\tTXT\t\"hello\" \"wor\\\"ld\""},
      {"srv.example.test", type::kSRV, "SRV", "srv.example.test.\t300\tIN\tSRV\t1 2 443 a.example.test."},
  };
  // Only the first answer record is compared as text. For the alias that is the CNAME itself,
  // although the question asks for an A record.
  for (const auto& c : cases) {
    Message q = Message::Query(c.name, c.qtype, 99);
    // Announces room for 1232 bytes and leaves the DNSSEC flag off, so no signature data is
    // requested.
    q.SetEdns0(1232, false);
    auto wire = RawUdp(q);
    auto m = Message::Unpack(wire);
    ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
    ASSERT_FALSE(m->answer.empty()) << c.name;
    EXPECT_EQ(m->answer[0].String(), c.expect);
    // Value round trip; the bytes too when unbound compressed as we do.
    auto again = m->Pack();
    ASSERT_TRUE(again);
    // Comparing values catches a field that is lost or altered by packing, whatever the byte
    // layout.
    EXPECT_EQ(Message::Unpack(*again).value(), *m) << c.name;
    // Equal length is a check on name compression: a name written out in full where unbound used a
    // pointer would make the message longer.
    EXPECT_EQ(again->size(), wire.size()) << c.name;
    std::string drill = Drill(c.name, c.drill_type);
    // The same text is looked for in drill's output, so the expected string is confirmed by a
    // separate implementation.
    EXPECT_NE(drill.find(c.expect), std::string::npos) << drill;
  }

  // HTTPS parameters arrive as raw key/value pairs that our views decode.
  auto https = Message::Unpack(RawUdp(Message::Query("svc.example.test", type::kHTTPS, 5))).value();
  ASSERT_EQ(https.answer.size(), 1u);
  // std::get throws if the record was unpacked as another type, so HTTPS records must share the
  // SVCB representation.
  const auto& svcb = std::get<rdata::SVCB>(https.answer[0].data);
  ASSERT_EQ(svcb.params.size(), 2u);
  // Parameters are sent in ascending key order, and alpn (key 1) comes before ipv4hint (key 4),
  // which fixes the indexes used here.
  EXPECT_EQ(SvcAlpn(svcb.params[0]).value(), (std::vector<std::string>{"h2", "h3"}));
  EXPECT_EQ(SvcIpv4Hint(svcb.params[1]).value().size(), 1u);
}

TEST_F(UnboundTest, LargeTxtIsTruncatedOverUdpAndCompleteOverTcp) {
  // The full answer needs about 2,590 bytes: 34 for header and question plus twelve records of 213
  // each (12 fixed bytes with a compressed name, 1 length byte, 200 of text). At most two records
  // fit in 512 bytes.
  Message q = Message::Query("big.example.test", type::kTXT, 7);
  auto udp = Message::Unpack(RawUdp(q)).value();
  EXPECT_TRUE(udp.header.truncated);
  EXPECT_LT(udp.answer.size(), 12u);

  // The client is set to UDP, so twelve records without the truncation flag can only have come
  // from a second exchange over TCP.
  PlainClient client(Addr(), "udp", NewPlainDnsDialer());
  auto r = Exchange(client, q);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->header.truncated);
  EXPECT_EQ(r->answer.size(), 12u);

  // Here TCP is used from the start, with an answer small enough that truncation plays no part.
  PlainClient tcp(Addr(), "tcp", NewPlainDnsDialer());
  auto t = Exchange(tcp, Message::Query("a.example.test", type::kA, 8));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->answer.size(), 1u);
}

}  // namespace
}  // namespace bk::dns
