/*
 * Runs connections through a dispatcher built from a Config and checks three things: the answer,
 * the changed metadata and how often the connection was read. The read count separates a
 * connection that was turned away up front (zero reads) from one that was read but gave no usable
 * host. Each run replaces the scripted connection, so its counters describe the latest run only.
 * The UDP test needs no connection and looks just at which sender comes back, while the host name
 * rules are called directly.
 */
#include "engine/component/sniffer/dispatcher.h"

#include "engine/common/clock/clock.h"
#include "engine/common/net/test_util.h"
#include "engine/component/sniffer/quic_sniffer.h"
#include "engine/component/sniffer/test_util.h"
#include "engine/constant/packet_adapter.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace bk::component::sniffer {
namespace {

using namespace testing;
using constant::sniffer::Type;

// Serves scripted chunks, then times out as a silent peer would.
class ScriptConn final : public net::Conn {
 public:
  explicit ScriptConn(std::deque<Buf> chunks) : chunks_(std::move(chunks)) {}
  net::awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override {
    // Counted before the empty check, so a read that only times out counts as well; zero means the
    // connection was not read at all.
    ++reads;
    if (chunks_.empty()) co_return Fail(ErrDeadlineExceeded());
    Buf& c = chunks_.front();
    // A short buffer takes part of a chunk and leaves the rest at the front, and one read never
    // joins two chunks. Chunks of 3 and 10 bytes read with room for 8 arrive as 3, 8 and 2.
    const std::size_t n = std::min(b.size(), c.size());
    std::memcpy(b.data(), c.data(), n);
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    if (c.empty()) chunks_.pop_front();
    co_return n;
  }
  net::awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Status Close() override { return Ok(); }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Time t) override {
    // Kept in call order for the tests to count; the script itself does not enforce any deadline.
    deadlines.push_back(t);
    return Ok();
  }
  Status SetWriteDeadline(net::Time) override { return Ok(); }

  int reads = 0;
  std::vector<net::Time> deadlines;

 private:
  std::deque<Buf> chunks_;
};

class Hosts final : public constant::DomainMatcher {
 public:
  explicit Hosts(std::set<std::string> h) : h_(std::move(h)) {}
  bool MatchDomain(const std::string& host) const override { return h_.count(host) > 0; }

 private:
  std::set<std::string> h_;
};

class Ips final : public constant::IpMatcher {
 public:
  explicit Ips(std::set<std::string> ips) : ips_(std::move(ips)) {}
  // Compares the printed form, so the set must hold addresses spelled the way String() writes
  // them. An invalid address matches nothing.
  bool MatchIp(const net::IpAddr& ip) const override { return ip.IsValid() && ips_.count(ip.String()) > 0; }

 private:
  std::set<std::string> ips_;
};

// dst must be a parsable address, because the parse result is dereferenced unchecked. An empty
// host stands for a connection that carried only an IP address, which is sniffed only with
// ParsePureIp on.
constant::MetadataPtr Meta(std::string dst, std::uint16_t port, std::string host = "") {
  auto m = std::make_shared<constant::Metadata>();
  m->SrcIP = *net::IpAddr::Parse("10.0.0.2");
  m->SrcPort = 50000;
  m->DstIP = *net::IpAddr::Parse(dst);
  m->DstPort = port;
  m->Host = std::move(host);
  return m;
}

// A complete ClientHello already wrapped in TLS records, so a single chunk of it is enough to find
// example.com.
const Buf kHello = Records(ClientHello({ServerName("example.com")}));

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherPtr Make(Config cfg) {
    auto [d, err] = NewDispatcher(cfg);
    EXPECT_FALSE(err);
    return d;
  }
  // The empty port lists leave TLS and HTTP on their default ports, which is why the tests pick
  // 443 or 80 to choose the sniffer. ParsePureIp is on so that metadata without a host is sniffed.
  static Config Base(bool override_dest = true) {
    Config c;
    c.Enable = true;
    c.ParsePureIp = true;
    c.Sniffers[Type::TLS] = SnifferConfig{override_dest, {}};
    c.Sniffers[Type::HTTP] = SnifferConfig{override_dest, {}};
    return c;
  }
  // Runs TCPSniff over the chunks; returns its answer, the conn kept in last_.
  bool Sniff(const DispatcherPtr& d, const constant::MetadataPtr& m, std::deque<Buf> chunks) {
    // Both layers stay in members after the run: last_ shows reads and deadlines, buffered_ shows
    // which bytes are still held for the next reader.
    last_ = std::make_shared<ScriptConn>(std::move(chunks));
    buffered_ = net::BufferedConn::New(last_);
    return net::testing::RunCo(io_, d->TCPSniff(buffered_, m));
  }

  boost::asio::io_context io_;
  std::shared_ptr<ScriptConn> last_;
  std::shared_ptr<net::BufferedConn> buffered_;
};

TEST_F(DispatcherTest, OverrideDestReplacesTheDestination) {
  auto m = Meta("1.2.3.4", 443);
  // Starting from FakeIP makes the later check meaningful: replacing the destination must also
  // bring the mode back to Normal, since the address no longer takes part.
  m->DNSMode = constant::DNSMode::FakeIP;
  ASSERT_TRUE(Sniff(Make(Base(true)), m, {kHello}));
  EXPECT_EQ(m->Host, "example.com");
  EXPECT_EQ(m->SniffHost, "example.com");
  EXPECT_FALSE(m->DstIP.IsValid());
  EXPECT_EQ(m->DNSMode, constant::DNSMode::Normal);
  // The peeked bytes are still there for the outbound.
  EXPECT_EQ(buffered_->Buffered(), kHello.size());

  auto keep = Meta("1.2.3.4", 443);
  // Without the override the call still answers true, but only SniffHost is filled in; Host and
  // the destination address stay as they were.
  ASSERT_TRUE(Sniff(Make(Base(false)), keep, {kHello}));
  EXPECT_EQ(keep->Host, "");
  EXPECT_EQ(keep->SniffHost, "example.com");
  EXPECT_TRUE(keep->DstIP.IsValid());
}

TEST_F(DispatcherTest, WhichConnectionsAreSniffed) {
  auto d = Make(Base());
  // A host that is not forced, whatever its DNS mode.
  for (auto mode : {constant::DNSMode::Normal, constant::DNSMode::FakeIP}) {
    auto m = Meta("1.2.3.4", 443, "given.test");
    m->DNSMode = mode;
    EXPECT_FALSE(Sniff(d, m, {kHello}));
    // Zero reads show that the decision was made from the metadata alone, so a connection that is
    // not eligible is not delayed by waiting for its first bytes.
    EXPECT_EQ(last_->reads, 0);
  }
  // A mapped destination with force-dns-mapping.
  Config mapping = Base();
  mapping.ForceDnsMapping = true;
  auto mapped = Meta("1.2.3.4", 443, "given.test");
  mapped->DNSMode = constant::DNSMode::RedirHost;
  EXPECT_TRUE(Sniff(Make(mapping), mapped, {kHello}));
  EXPECT_EQ(mapped->Host, "example.com");
  // No host with parse-pure-ip off.
  Config off = Base();
  off.ParsePureIp = false;
  EXPECT_FALSE(Sniff(Make(off), Meta("1.2.3.4", 443), {kHello}));
  // Only TLS on its default port.
  Config tls;
  tls.Enable = tls.ParsePureIp = true;
  // A default SnifferConfig has no ports and no override, so TLS is tried on 443 but not on 8443.
  tls.Sniffers[Type::TLS] = {};
  EXPECT_TRUE(Sniff(Make(tls), Meta("1.2.3.4", 443), {kHello}));
  EXPECT_FALSE(Sniff(Make(tls), Meta("1.2.3.4", 8443), {kHello}));
  EXPECT_EQ(last_->reads, 0);
  // A skipped destination, even for a forced host.
  Config skip = Base();
  skip.SkipDstAddress.push_back(std::make_shared<Ips>(std::set<std::string>{"1.2.3.4"}));
  skip.ForceDomain.push_back(std::make_shared<Hosts>(std::set<std::string>{"forced.test"}));
  EXPECT_FALSE(Sniff(Make(skip), Meta("1.2.3.4", 443, "forced.test"), {kHello}));
  // The same configuration with another address succeeds, which shows that the skip list caused
  // the refusal above and not the forced host.
  EXPECT_TRUE(Sniff(Make(skip), Meta("5.6.7.8", 443, "forced.test"), {kHello}));
}

TEST_F(DispatcherTest, DataArrivingInPiecesAndHttp) {
  auto d = Make(Base());
  auto m = Meta("1.2.3.4", 80);
  const std::string req = "GET / HTTP/1.1\r\nHost: piece.test\r\n\r\n";
  // The cuts fall at awkward places. After 2 bytes the text is GE, a possible method that needs a
  // third byte; after 20 bytes the request line is complete but the Host line has no line end yet.
  // Only the last piece completes it.
  ASSERT_TRUE(Sniff(d, m, {Buf(req.begin(), req.begin() + 2), Buf(req.begin() + 2, req.begin() + 20),
                           Buf(req.begin() + 20, req.end())}));
  EXPECT_EQ(m->Host, "piece.test");
  // The second deadline is shared by all later peeks.
  ASSERT_GE(last_->deadlines.size(), 4u);
  auto tls = Meta("1.2.3.4", 443);
  // Three bytes end inside the five-byte TLS record header, before the record length is known, so
  // the first peek cannot tell how much to wait for.
  ASSERT_TRUE(Sniff(d, tls, {Buf(kHello.begin(), kHello.begin() + 3), Buf(kHello.begin() + 3, kHello.end())}));
  EXPECT_EQ(tls->Host, "example.com");
}

TEST_F(DispatcherTest, SkipDomainIsNotAppliedAndNotCounted) {
  Config c = Base();
  c.SkipDomain.push_back(std::make_shared<Hosts>(std::set<std::string>{"example.com"}));
  auto d = Make(c);
  // Eight rounds are more than the six failures that put a destination on the skip list in the
  // next test, so a wrongly counted round would show up as a run without reads.
  for (int i = 0; i < 8; ++i) {
    auto m = Meta("192.0.2.1", 443);
    EXPECT_FALSE(Sniff(d, m, {kHello}));
    EXPECT_EQ(m->SniffHost, "");
    EXPECT_GT(last_->reads, 0) << i;  // never put on the skip list
  }
}

TEST_F(DispatcherTest, RepeatedFailuresSkipTheDestination) {
  // Fake time lets the expiry below be tested without waiting ten minutes.
  ScopedFakeClock clock;
  Config c = Base();
  c.ForceDomain.push_back(std::make_shared<Hosts>(std::set<std::string>{"forced.test"}));
  auto d = Make(c);
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(Sniff(d, Meta("192.0.2.1", 443), {}));  // silent peers time out
  // A valid hello is offered this time, so the false answer can only come from the skip list, and
  // the zero reads below confirm it.
  EXPECT_FALSE(Sniff(d, Meta("192.0.2.1", 443), {kHello}));
  EXPECT_EQ(last_->reads, 0);
  // A forced host is still sniffed, and another port is another destination.
  EXPECT_TRUE(Sniff(d, Meta("192.0.2.1", 443, "forced.test"), {kHello}));
  EXPECT_TRUE(Sniff(d, Meta("::ffff:192.0.2.1", 80), {Buf{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', 'H', 'o', 's', 't', ':', 'x', '.', 't', '\r', '\n', '\r', '\n'}}));
  // The count expires 600 s after the last failure.
  clock->Advance(std::chrono::seconds(601));
  EXPECT_TRUE(Sniff(d, Meta("192.0.2.1", 443), {kHello}));
}

TEST_F(DispatcherTest, OversizedRequestsFailWithoutReadingOn) {
  auto d = Make(Base());
  // There is a space after GET but no line end anywhere, so the HTTP sniffer keeps asking for one
  // more byte. The 70005 bytes exceed the 65536 allowed in the buffer, and the attempt must end in
  // failure at that bound.
  std::string big = "GET /" + std::string(70000, 'a');
  std::deque<Buf> chunks;
  for (std::size_t off = 0; off < big.size(); off += 4096) {
    chunks.emplace_back(big.begin() + static_cast<std::ptrdiff_t>(off),
                        big.begin() + static_cast<std::ptrdiff_t>(std::min(big.size(), off + 4096)));
  }
  auto m = Meta("1.2.3.4", 80);
  EXPECT_FALSE(Sniff(d, m, chunks));
  EXPECT_LE(buffered_->Buffered(), 65536u);
}

TEST_F(DispatcherTest, ConfigurationErrors) {
  Config c = Base();
  // A value outside the supported kinds. Base() turns Enable on, so the disabled dispatcher
  // checked below results from the error and not from the configuration.
  c.Sniffers[static_cast<Type>(7)] = {};
  auto [d, err] = NewDispatcher(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "unsupported sniffer");
  EXPECT_FALSE(d->Enable());
  // The dispatcher returned with an error is not null and can still be called; it simply sniffs
  // nothing.
  EXPECT_FALSE(Sniff(d, Meta("1.2.3.4", 443), {kHello}));
}

TEST(IsDomainName, Rules) {
  // These sit on the edges of the rules: a final dot, a label that starts with a digit, and a
  // label of exactly 63 bytes.
  for (const std::string& yes : std::vector<std::string>{"a", "example.com", "a-b.c_d", "x.", "1a.com", std::string(63, 'a') + ".b"}) {
    EXPECT_TRUE(IsDomainName(yes)) << yes;
  }
  for (const std::string& no : std::vector<std::string>{"", ".", "a..b", "-a.com", "a-.com", "a.-b", "1.2.3.4", "a b", std::string(64, 'a') + ".b",
                  std::string(255, 'a')}) {
    EXPECT_FALSE(IsDomainName(no)) << no;
  }
}

// Does nothing in each call; the test needs only its identity, to see whether the same sender
// comes back.
class NullSender final : public constant::PacketSender {
 public:
  void AddMapping(constant::MetadataPtr, constant::MetadataPtr) override {}
  void Close() override {}
  Status DoSniff(constant::MetadataPtr) override { return Ok(); }
  net::awaitable<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  net::IpAddr RestoreReadFrom(const net::IpAddr& ip) const override { return ip; }
  void Send(constant::PacketAdapterPtr) override {}
};

class Datagram final : public constant::UDPPacket {
 public:
  // No payload is needed, because the choice of sender is expected to follow from the metadata and
  // port before any data is looked at.
  std::span<const std::byte> Data() const override { return {}; }
  void Drop() override {}
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::awaitable<Result<std::size_t>> WriteBack(std::span<const std::byte> b, net::AddrPtr) override { co_return b.size(); }
};

TEST(DispatcherUDP, QuicFlowsGetTheSniffingSender) {
  Config c;
  c.Enable = c.ParsePureIp = true;
  // With no ports given, QUIC uses its default, so the flow to 443 is wrapped and the one to 53 is
  // not.
  c.Sniffers[Type::QUIC] = {};
  auto [d, err] = NewDispatcher(c);
  ASSERT_FALSE(err);
  auto sender = std::make_shared<NullSender>();
  auto quic = d->UDPSniff(constant::NewPacketAdapter(std::make_shared<Datagram>(), Meta("1.2.3.4", 443)), sender);
  EXPECT_NE(std::dynamic_pointer_cast<quicPacketSender>(quic), nullptr);
  auto other = d->UDPSniff(constant::NewPacketAdapter(std::make_shared<Datagram>(), Meta("1.2.3.4", 53)), sender);
  // Compares pointers: a flow that is not sniffed must get the very sender it came with, not a
  // wrapper around it.
  EXPECT_EQ(other, sender);
}

}  // namespace
}  // namespace bk::component::sniffer
