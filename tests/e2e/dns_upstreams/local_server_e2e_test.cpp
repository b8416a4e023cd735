// The local DNS server in front of the resolver and unbound: answered by
// drill and dnsperf; identical questions reach unbound once; stale answers
// are served and refreshed.
#include "engine/dns/plain_client.h"
#include "engine/dns/server.h"
#include "tests/support/free_port.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <condition_variable>
#include <thread>

namespace bk::dns {
namespace {

namespace asio = boost::asio;
using namespace dnsmsg;
using namespace std::chrono_literals;

// Runs the local DNS Server on a background thread, with a Resolver behind it and a real unbound
// as the upstream. Clients such as drill, dnsperf and raw sockets query the server over loopback,
// while the stale-answer test calls the resolver directly on the same loop. How often a question
// got past the cache is read from unbound's query log, so the tests poll that log before they
// judge the count.
std::string Conf() {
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
  local-data: "once.example.test. 300 IN A 192.0.2.2"
  local-data: "stale.example.test. 60 IN A 192.0.2.3"
)";
  // Twelve distinct strings of 200 bytes, from all 'a' to all 'l', make one TXT set of more than
  // 2,400 bytes, which cannot fit a 512-byte UDP answer.
  for (int i = 0; i < 12; ++i)
    conf += fmt::format("  local-data: 'big.example.test. 300 IN TXT \"{}\"'\n", std::string(200, 'a' + i));
  // This starts a new section, so it has to follow the last local-data line, which belongs to the
  // server section.
  conf += "remote-control:\n  control-enable: no\n";
  return conf;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa". An empty needle is not expected.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The fixture owns the whole chain from unbound to the server. The io context runs on the
// fixture's own thread, so test bodies may block without stalling the server.
struct LocalServerTest : ::testing::Test {
  std::unique_ptr<support::Peer> unbound;
  asio::io_context io;
  // Keeps io.run() from returning while no handler is pending, for example between two queries.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::shared_ptr<Resolver> resolver;
  std::shared_ptr<Server> server;

  void SetUp() override {
    support::PeerSpec spec;
    spec.name = "unbound";
    spec.argv = {"/usr/sbin/unbound", "-d", "-c", "{dir}/unbound.conf"};
    spec.files["unbound.conf"] = Conf();
    auto p = support::Peer::Start(std::move(spec));
    ASSERT_TRUE(p) << p.error().Message();
    unbound = std::move(*p);
    auto client = std::make_shared<PlainClient>(fmt::format("127.0.0.1:{}", unbound->Port()), "udp",
                                                NewPlainDnsDialer());
    ResolverConfig cfg;
    cfg.main = {client};
    resolver = Resolver::New(std::move(cfg));
    server = std::make_shared<Server>(std::make_shared<Service>(WithResolver(false, resolver)));
    // The server listens on one number for UDP and TCP, so the port has to be free for both.
    auto port = support::FreePort(support::PortKind::kBoth);
    ASSERT_TRUE(port);
    // The sockets are opened before the loop thread exists; queries that arrive early wait in the
    // kernel until io.run() starts below.
    ASSERT_TRUE(server->Start(io.get_executor(), "127.0.0.1", *port));
    ASSERT_NE(server->UdpPort(), 0);
    ASSERT_EQ(server->TcpPort(), server->UdpPort());
    work.emplace(io.get_executor());
    thread = std::thread([this] { io.run(); });
  }
  // This also runs when SetUp stopped at a failed assertion, hence the checks for a null server
  // and a thread that never started. The loop is stopped before the join, which would otherwise
  // wait on any work still pending, and the join is required because destroying a joinable
  // std::thread ends the process.
  void TearDown() override {
    if (server) server->Shutdown();
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  // Options go in front of the name. A failure to run drill is returned as text, so the caller's
  // search fails and prints the reason.
  std::string Drill(std::vector<std::string> extra, const std::string& name, const std::string& qtype) {
    std::vector<std::string> argv = {"/usr/bin/drill", "-p", std::to_string(server->UdpPort())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {name, "@127.0.0.1", qtype});
    auto r = support::RunCommand(argv);
    return r ? r->output : std::string("drill failed: ") + r.error().Message();
  }
  // The name must carry its trailing dot as in unbound's log, so the needle is for example
  // "once.example.test. A IN". AAAA queries for the same name do not match it.
  int UnboundQueries(const std::string& name) { return Count(unbound->Output(), name + " A IN"); }
};

TEST_F(LocalServerTest, DrillGetsAnswersOverUdpAndTcp) {
  std::string a = Drill({}, "a.example.test", "A");
  EXPECT_NE(a.find("192.0.2.1"), std::string::npos) << a;
  EXPECT_NE(a.find("rcode: NOERROR"), std::string::npos) << a;

  // Without EDNS the UDP answer is cut to 512 bytes and flagged.
  std::string cut = Drill({"-b", "512"}, "big.example.test", "TXT");
  // The spaces around the flag keep the search from matching "tc" inside a longer word.
  EXPECT_NE(cut.find(" tc "), std::string::npos) << cut;
  std::string tcp = Drill({"-t"}, "big.example.test", "TXT");
  EXPECT_EQ(Count(tcp, "big.example.test.\t"), 12 + 1) << tcp;  // question line and 12 records
  std::string aaaa = Drill({}, "a.example.test", "AAAA");
  // The name exists but has only an A record, so the right reply is an empty answer section.
  EXPECT_NE(aaaa.find("ANSWER: 0"), std::string::npos) << aaaa;
}

TEST_F(LocalServerTest, IdenticalQuestionsReachUnboundOnce) {
  // Ten clients at once, then again from the cache.
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    // The index is captured by value because the loop changes it while the threads run; it doubles
    // as the query ID.
    clients.emplace_back([&, i] {
      asio::io_context cio;
      asio::ip::udp::socket s(cio, asio::ip::udp::v4());
      s.connect({asio::ip::make_address("127.0.0.1"), server->UdpPort()});
      s.send(asio::buffer(Message::Query("once.example.test", type::kA, static_cast<std::uint16_t>(i)).Pack().value()));
      struct timeval tv{5, 0};
      setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::vector<std::uint8_t> buf(4096);
      boost::system::error_code ec;
      std::size_t n = s.receive(asio::buffer(buf), 0, ec);
      if (!ec) {
        auto m = Message::Unpack(std::span(buf.data(), n));
        // A reply counts only if it carries this client's own ID, which shows that a shared answer
        // is still addressed to each asker.
        if (m && m->header.id == i && m->answer.size() == 1) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 10);
  // This eleventh question comes after the others were answered, so it exercises the cache and not
  // the merging of concurrent queries.
  EXPECT_NE(Drill({}, "once.example.test", "A").find("192.0.2.2"), std::string::npos);
  // unbound logs each query it receives; give its log a moment to arrive.
  for (int i = 0; i < 50 && UnboundQueries("once.example.test.") == 0; ++i) std::this_thread::sleep_for(20ms);
  // Eleven questions were asked, so a count above one means that merging or caching let a
  // duplicate through.
  EXPECT_EQ(UnboundQueries("once.example.test."), 1) << unbound->Output();
}

TEST_F(LocalServerTest, DnsperfAgainstTheLocalServer) {
  auto dir = support::TempDir::Create("dnsperf").value();
  // Three questions, which -n 20 below repeats twenty times, for 3 * 20 = 60 queries.
  ASSERT_TRUE(dir->Write("queries", "a.example.test A\nonce.example.test A\nbig.example.test TXT\n"));
  auto r = support::RunCommand({"/usr/bin/dnsperf", "-s", "127.0.0.1", "-p", std::to_string(server->UdpPort()), "-d",
                                dir->Sub("queries"), "-n", "20", "-t", "2"},
                               support::Millis(20000));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->output.find("Queries completed:    60"), std::string::npos) << r->output;
  // The oversized TXT answer is counted here as well, since truncation sets a flag and leaves the
  // response code at NOERROR.
  EXPECT_NE(r->output.find("NOERROR 60"), std::string::npos) << r->output;
}

TEST_F(LocalServerTest, StaleAnswersAreServedAndRefreshed) {
  // Cache expiry follows this clock, so a TTL can run out without a real wait. The sleeps in the
  // polling loops still take real time.
  ScopedFakeClock clock;
  // The query runs on the fixture's loop thread, and its result is handed to the test thread under
  // the mutex. If it fails, an empty Message comes back and the caller's answer.at(0) throws.
  auto ask = [&]() -> Message {
    std::optional<Result<Message>> out;
    std::mutex mu;
    std::condition_variable cv;
    Message q = Message::Query("stale.example.test", type::kA, 3);
    asio::co_spawn(io, resolver->ExchangeContext(Context::Background(), q), [&](std::exception_ptr, Result<Message> r) {
      std::lock_guard lock(mu);
      out = std::move(r);
      // Notifying with the lock held keeps the waiter from returning, and destroying the condition
      // variable, during the call.
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    // The predicate is tested before the first wait, so a reply that arrived earlier is not
    // missed.
    cv.wait_for(lock, 10s, [&] { return out.has_value(); });
    EXPECT_TRUE(out && *out);
    return out && *out ? **out : Message{};
  };
  // Polls for up to about two seconds (100 * 20 ms) and returns the final count, so that a count
  // above n also fails the caller's check.
  auto wait_count = [&](int n) {
    for (int i = 0; i < 100 && UnboundQueries("stale.example.test.") < n; ++i) std::this_thread::sleep_for(20ms);
    return UnboundQueries("stale.example.test.");
  };
  EXPECT_EQ(ask().answer.at(0).ttl, 60u);
  EXPECT_EQ(wait_count(1), 1);
  // One second past the record's TTL of 60.
  clock->Advance(61s);
  // Expired: answered at once from the cache with TTL 1, refreshed behind.
  EXPECT_EQ(ask().answer.at(0).ttl, 1u);
  EXPECT_EQ(wait_count(2), 2);
  // unbound logs the refresh query before its reply can be stored, so the count of 2 does not yet
  // prove a fresh entry. Wait until the cached expiry lies ahead of the fake clock.
  for (int i = 0; i < 100; ++i) {
    if (auto hit = GetMsgFromCache(resolver->Cache(), "stale.example.test.", type::kA, kClassINET);
        hit && hit->expiry > clock->Now())
      break;
    std::this_thread::sleep_for(20ms);
  }
  // The fake clock has not moved since the refresh, so the full TTL is back, and the unchanged
  // count below shows that the cache answered.
  EXPECT_EQ(ask().answer.at(0).ttl, 60u);
  EXPECT_EQ(UnboundQueries("stale.example.test."), 2);
}

}  // namespace
}  // namespace bk::dns
