// Delay tests, delay pushes and group selection through the app's link:
// the core's HTTP outbounds reach nginx's 204 endpoint through a CONNECT
// proxy of the test that holds each tunnel a while and counts how many are
// open at once.
#include "tests/support/driver/app_driver.h"
#include "tests/support/peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace bk::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* kCore = BK_BINARY_DIR "/core/BrivelKovrinCore";

// The location matches on the path alone, so the differing ?n= queries from Url all get the empty
// 204 answer.
const char* kNginxConf = R"(daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log stderr notice;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {
    listen {hostport};
    root {dir}/www;
    location = /generate_204 { return 204; }
  }
}
)";

// A CONNECT proxy that forwards to one fixed upstream after holding each
// tunnel for `hold`, counting open tunnels.
class CountingProxy {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
  // accept thread starts last, when the socket is listening and port_ is set.
  CountingProxy(std::uint16_t upstream, std::chrono::milliseconds hold) : upstream_(upstream), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1024);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // stop_ is set before the shutdown, so that the accept call woken by it ends the loop instead of
  // retrying. The acceptor is joined before the workers because it is the thread that adds to
  // workers_; after that the vector no longer changes and needs no lock.
  ~CountingProxy() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return port_; }
  int peak() const { return peak_.load(); }
  int total() const { return total_.load(); }
  // Workers read holdMs_ again at each 5 ms step, so a new value also affects tunnels that are
  // being held at that moment.
  void setHold(std::chrono::milliseconds h) { holdMs_ = static_cast<int>(h.count()); }

 private:
  void acceptLoop() {
    holdMs_ = static_cast<int>(hold_.count());
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard lk(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  // Owns the client socket c and closes it on every path. The CONNECT target is not looked at:
  // each tunnel goes to upstream_. Bytes that arrive together with the request head stay in head
  // and are not forwarded, so the client has to wait for the 200 line before it sends its request.
  void serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      // A client that sends nothing for five seconds, or hangs up before its head is complete, is
      // dropped before the counters are touched.
      if (::poll(&p, 1, 5000) <= 0) return (void)::close(c);
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return (void)::close(c);
      head.append(buf, static_cast<std::size_t>(n));
    }
    int now = ++open_;
    ++total_;
    bool answered = false;
    int seen = peak_.load();
    // Raises peak_ to now unless it is already as high. A failed exchange reloads seen: with now 9
    // and peak 7, if another worker stores 8 first, seen becomes 8 and the loop tries again; if it
    // stores 10, the loop ends and 10 stays.
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    // Holding the tunnel makes concurrent tests overlap long enough to be counted. The sleep is
    // cut into 5 ms steps, 50 of them for a 250 ms hold, so that the destructor does not wait for
    // a full hold.
    for (int waited = 0; waited < holdMs_ && !stop_; waited += 5) std::this_thread::sleep_for(5ms);
    int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(upstream_);
    // If the upstream refuses, the client gets no 200 line, just a closed socket, and the test
    // through this tunnel fails.
    if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!::write(c, ok.data(), ok.size());
      pollfd ps[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
      bool done = false;
      while (!done && !stop_) {
        // The 200 ms limit lets the loop look at stop_ while both sides are idle.
        if (::poll(ps, 2, 200) < 0) break;
        for (int i = 0; i < 2 && !done; ++i) {
          // Hang-up and error count as readable, so that the read below returns zero or less and
          // ends the relay rather than leaving poll to report the same event again and again.
          if (!(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::read(ps[i].fd, buf, sizeof buf);
          // The answer goes out now: once the client has it the test is
          // done there, while this tunnel may still wind down.
          if (n > 0 && i == 1 && !answered) {
            answered = true;
            --open_;
          }
          // A short write ends the tunnel just like a closed side; nothing is kept back to be sent
          // later.
          if (n <= 0 || ::write(ps[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) done = true;
        }
      }
    }
    // Covers the tunnels that never relayed an upstream byte. Together with the answered flag it
    // lowers open_ exactly once per tunnel.
    if (!answered) --open_;
    ::close(u);
    ::close(c);
  }

  std::uint16_t upstream_;
  std::chrono::milliseconds hold_;
  std::atomic<int> holdMs_{0};
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // open_ counts tunnels from a complete request head to the first upstream byte, peak_ is the
  // highest open_ seen, and total_ counts each tunnel once and never goes down.
  std::atomic<int> open_{0}, peak_{0}, total_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

std::string TextBody(const CoreFrame& f) {
  auto j = f.json();
  return j.is_string() ? j.get<std::string>() : f.body;
}

class CoreDelays : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "nginx drops privileges and needs root";
    auto spec = support::NginxPeer();
    spec.files["nginx.conf"] = kNginxConf;
    auto p = support::Peer::Start(spec);
    ASSERT_TRUE(p) << p.error().Message();
    nginx_ = std::move(*p);
    // Needs nginx's port, so it comes after the peer has started. The proxy and nginx are members,
    // and so they outlive the core, which TearDown ends first.
    proxy_ = std::make_unique<CountingProxy>(nginx_->Port(), 250ms);
    char tmpl[] = "/tmp/bk-coreactions-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    AppDriver::Options o;
    o.corePath = kCore;
    ASSERT_EQ(d_.start(o), std::nullopt);
    auto init = d_.call("initZelta", json({{"home-dir", home_}, {"version", 1}}).dump());
    ASSERT_TRUE(init) << d_.coreStderr();
    profile_ = home_ + "/profile.yaml";
    WriteProfile("");
  }

  // Replaces the whole profile; the core sees the change at the next Setup. All twenty outbounds,
  // p0 to p19, point at the same CountingProxy, so its counters cover the whole batch. extraProxy
  // is pasted into the proxies list and must be complete list lines with the two-space indent and
  // a final newline.
  void WriteProfile(const std::string& extraProxy) {
    std::ofstream out(profile_);
    out << "log-level: warning\nproxies:\n";
    for (int i = 0; i < kProxies; ++i) {
      out << "  - {name: p" << i << ", type: http, server: 127.0.0.1, port: " << proxy_->port() << "}\n";
    }
    out << extraProxy;
    out << "proxy-groups:\n  - {name: sel, type: select, proxies: [p0, p1, p2]}\nrules:\n  - MATCH,sel\n";
  }
  void TearDown() override {
    if (!home_.empty()) {
      d_.closeLink();
      d_.waitExit(5s);
      std::filesystem::remove_all(home_);
    }
  }

  std::string Url(int i) { return "http://127.0.0.1:" + std::to_string(nginx_->Port()) + "/generate_204?n=" + std::to_string(i); }

  // Loads the profile as it is on disk now. Without an answer it returns a null value, whose
  // message equals no string, so the caller's check fails as well.
  json Setup(json selected = json::object()) {
    json setup = {{"profile-path", profile_}, {"selected-map", selected}, {"test-url", Url(0)}};
    auto res = d_.call("setupConfig", setup.dump(), 30s);
    EXPECT_TRUE(res) << d_.coreStderr();
    return res ? res->json() : json();
  }

  // Names repeat after twenty, while each url carries its own number: target 23 is p3 with n=23.
  // Every pair of url and name is therefore unique, which the counting of pushed keys relies on.
  json Targets(int n) {
    json t = json::array();
    for (int i = 0; i < n; ++i) t.push_back({{"name", "p" + std::to_string(i % kProxies)}, {"url", Url(i)}});
    return t;
  }

  static constexpr int kProxies = 20;
  std::unique_ptr<support::Peer> nginx_;
  std::unique_ptr<CountingProxy> proxy_;
  std::string home_, profile_;
  AppDriver d_;
};

TEST_F(CoreDelays, BatchOfFiveHundredRunsAtMostAHundredAtOnceWithWindowedPushes) {
  auto setup = Setup();
  ASSERT_EQ(setup["message"], "") << setup.dump();
  // In the background a batch's results go out only while it runs; in the
  // foreground its end flushes the rest too.
  ASSERT_TRUE(d_.call("setForeground", "true"));
  const int n = 400;
  // Sent without waiting, so that the pushes can be read while the answer is pending. 500 places
  // are asked for, yet the checks below allow 100 open tunnels. At 100 a round and a 250 ms hold,
  // 400 targets need four rounds, a second or more, which leaves room for several pushes.
  auto id = d_.send("asyncTestDelays", json({{"targets", Targets(n)}, {"timeout", 10000}, {"concurrency", 500}}).dump());
  std::vector<std::chrono::steady_clock::time_point> pushTimes;
  std::set<std::string> pushedKeys;
  std::optional<CoreFrame> answer;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Pushes and the answer share one link, and the id tells them apart. A read that times out just
  // tries again until the deadline.
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    auto f = d_.read(1s);
    if (!f) continue;
    if (f->id() == id) {
      answer = f;
      break;
    }
    auto body = f->json();
    if (body.is_object() && body["type"] == "delays") {
      pushTimes.push_back(std::chrono::steady_clock::now());
      // A set, so a result pushed twice counts once and the size shows how many different targets
      // reached the app.
      for (const auto& dl : body["data"]) pushedKeys.insert(dl["url"].get<std::string>() + "|" + dl["name"].get<std::string>());
    }
  }
  ASSERT_TRUE(answer) << d_.coreStderr();
  auto list = json::parse(TextBody(*answer));
  ASSERT_EQ(list.size(), static_cast<std::size_t>(n));
  int ok = 0;
  // Results must come back in the order of the targets, whatever order the tests ended in. A value
  // above zero is a measured delay.
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(list[i]["url"], Url(i));
    ok += list[i]["value"].get<int>() > 0;
  }
  EXPECT_EQ(ok, n);
  EXPECT_LE(proxy_->peak(), 100);
  EXPECT_GE(proxy_->peak(), 90) << "the batch fills its hundred places";
  // Each target opens one tunnel and none is retried.
  EXPECT_EQ(proxy_->total(), n);
  EXPECT_EQ(pushedKeys.size(), static_cast<std::size_t>(n)) << "every result reaches the app once coalesced";
  ASSERT_GE(pushTimes.size(), 2u);
  // Timer flushes are at least one window apart; only the batch's end
  // (the last push, sent just before the answer) flushes early.
  for (std::size_t i = 1; i + 1 < pushTimes.size(); ++i) {
    // The loop leaves out the last gap: with five pushes i runs from 1 to 3, and the step from the
    // fourth push to the fifth is not checked.
    EXPECT_GE(pushTimes[i] - pushTimes[i - 1], 250ms) << i;
  }
}

TEST_F(CoreDelays, NoStalePushAfterANewSetup) {
  ASSERT_EQ(Setup()["message"], "");
  // With ten at a time and 400 ms each, 60 targets take six rounds, about 2.4 seconds. The second
  // setup then falls in the middle of the batch, with targets still waiting.
  proxy_->setHold(400ms);
  auto id = d_.send("asyncTestDelays", json({{"targets", Targets(60)}, {"timeout", 10000}, {"concurrency", 10}}).dump());
  ASSERT_TRUE(d_.waitForPush("delays", 5s)) << "the batch is running and pushing";
  ASSERT_EQ(Setup()["message"], "");
  auto afterSetup = std::chrono::steady_clock::now();
  std::optional<CoreFrame> answer;
  int stale = 0;
  auto deadline = afterSetup + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto f = d_.read(500ms);
    if (!f) {
      // The answer does not end the loop at once, because a late push could follow it. Half a
      // second of silence after the answer does.
      if (answer) break;
      continue;
    }
    if (f->id() == id) {
      answer = f;
      continue;
    }
    auto body = f->json();
    if (body.is_object() && body["type"] == "delays") stale += static_cast<int>(body["data"].size());
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(stale, 0) << "results of the cancelled batch never reach the app";
  auto list = json::parse(TextBody(*answer));
  ASSERT_EQ(list.size(), 60u);
  // The last target belongs to the sixth round, so the setup that follows the first push comes
  // before its turn, and it keeps -1, the value for no result.
  EXPECT_EQ(list.back()["value"], -1) << "targets not started after the setup";
}

TEST_F(CoreDelays, SingleTestAndSelectionKeptAcrossSetup) {
  ASSERT_EQ(Setup()["message"], "");
  proxy_->setHold(0ms);
  auto one = d_.call("asyncTestDelay", json({{"proxy-name", "p3"}, {"test-url", ""}, {"timeout", 5000}}).dump());
  ASSERT_TRUE(one);
  auto d = one->json();
  EXPECT_EQ(d["url"], Url(0)) << "the setup's test-url";
  EXPECT_GT(d["value"].get<int>(), 0);

  auto change = d_.call("changeProxy", json({{"group-name", "sel"}, {"proxy-name", "p2"}}).dump());
  ASSERT_TRUE(change);
  EXPECT_EQ(TextBody(*change), "");
  // Asks for a fresh snapshot each time instead of trusting the changeProxy answer. The bracketed
  // texts match no proxy name, so a failed call or a missing group shows up as a mismatch in the
  // caller's check.
  auto now = [&] {
    auto p = d_.call("getProxies", nullptr);
    if (!p) return std::string("<none>");
    auto snapshot = json::parse(TextBody(*p));
    for (const auto& g : snapshot["groups"]) {
      if (g["name"] == "sel") return g["now"].get<std::string>();
    }
    return std::string("<missing>");
  };
  EXPECT_EQ(now(), "p2");
  // The app sends its selections with each setup.
  ASSERT_EQ(Setup(json({{"sel", "p2"}}))["message"], "");
  EXPECT_EQ(now(), "p2");

  // A real SOCKS5 peer as the outbound under test.
  auto dante = support::Peer::Start(support::DantePeer());
  ASSERT_TRUE(dante) << dante.error().Message();
  // The profile has to be rewritten before the setup that follows, which is what makes the core
  // know the new outbound. This test reaches nginx through dante and not through CountingProxy.
  WriteProfile("  - {name: dante, type: socks5, server: 127.0.0.1, port: " + std::to_string((*dante)->Port()) + "}\n");
  ASSERT_EQ(Setup(json({{"sel", "p2"}}))["message"], "");
  auto viaDante = d_.call("asyncTestDelay", json({{"proxy-name", "dante"}, {"test-url", Url(7)}, {"timeout", 5000}}).dump());
  ASSERT_TRUE(viaDante);
  EXPECT_GT(viaDante->json()["value"].get<int>(), 0) << viaDante->body;
  (*dante)->Stop();
  // The profile still names dante, so the lookup succeeds and it is the connection that fails.
  auto gone = d_.call("asyncTestDelay", json({{"proxy-name", "dante"}, {"test-url", Url(7)}, {"timeout", 2000}}).dump());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->json()["value"], -1) << "a stopped peer fails the test";

  // p1 is a plain outbound and not a select group, so the change must be refused with this exact
  // text.
  auto bad = d_.call("changeProxy", json({{"group-name", "p1"}, {"proxy-name", "p2"}}).dump());
  ASSERT_TRUE(bad);
  EXPECT_EQ(TextBody(*bad), "Group is not selectable");
}

}  // namespace
}  // namespace bk::testing
