// Connections through the core's mixed port, as the app's connections
// screen sees them: nginx sends two downloads at two fixed rates, the
// speeds between two "getConnections" calls match them, and closing one
// and then all ends the downloads.
#include "tests/support/driver/app_driver.h"
#include "tests/support/free_port.h"
#include "tests/support/peer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace bk::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* kCore = BK_BINARY_DIR "/core/BrivelKovrinCore";

// The {dir} and {hostport} marks are not nginx syntax and must be replaced before nginx reads the
// file. With the daemon and the master process off, nginx stays one foreground process that can be
// stopped directly. limit_rate applies to each request, so 100k lets one download run at 102400
// bytes a second.
const char* kNginxConf = R"(daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log stderr notice;
events { worker_connections 256; }
http {
  access_log off;
  sendfile off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {
    listen {hostport};
    root {dir}/www;
    location /slow/ { limit_rate 100k; }
    location /fast/ { limit_rate 300k; }
  }
}
)";

// An answer can arrive as a JSON string that itself holds JSON text. The string is unwrapped here
// so that the caller can parse the inner text; any other body is returned as it came.
std::string TextBody(const CoreFrame& f) {
  auto j = f.json();
  return j.is_string() ? j.get<std::string>() : f.body;
}

class CoreConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "nginx drops privileges and needs root";
    auto spec = support::NginxPeer();
    spec.files["nginx.conf"] = kNginxConf;
    // At 300k a second, 16 MiB takes about 55 seconds, longer than curl's 30 second limit. Neither
    // download can complete during the test, so a curl that ends soon after a close call ended
    // because of it.
    std::string big(16 << 20, 'x');
    spec.files["www/slow/big.bin"] = big;
    spec.files["www/fast/big.bin"] = big;
    auto p = support::Peer::Start(spec);
    ASSERT_TRUE(p) << p.error().Message();
    nginx_ = std::move(*p);
    auto port = support::FreePort();
    ASSERT_TRUE(port);
    mixed_ = *port;
    char tmpl[] = "/tmp/bk-coreconns-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    std::string profile = home_ + "/profile.yaml";
    // The temporary stream closes at the end of the statement, so the whole profile is on disk
    // before setupConfig reads it.
    std::ofstream(profile) << "mixed-port: " << mixed_ << "\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n";
    AppDriver::Options o;
    o.corePath = kCore;
    ASSERT_EQ(d_.start(o), std::nullopt);
    ASSERT_TRUE(d_.call("initZelta", json({{"home-dir", home_}, {"version", 1}}).dump()));
    auto setup = d_.call("setupConfig", json({{"profile-path", profile}, {"selected-map", json::object()}}).dump(), 30s);
    ASSERT_TRUE(setup);
    ASSERT_EQ(setup->json()["message"], "") << setup->body;
    auto start = d_.call("startListener", nullptr);
    ASSERT_TRUE(start);
    ASSERT_EQ(start->body, "true");
  }
  // GoogleTest runs this after a skipped SetUp too; home_ is then still empty and the core was not
  // started. The directory is removed after the wait for the core's exit, since the core uses it
  // as its home.
  void TearDown() override {
    for (auto& c : curls_) c->Stop(1000ms);
    if (!home_.empty()) {
      d_.closeLink();
      d_.waitExit(5s);
      std::filesystem::remove_all(home_);
    }
  }

  // The returned pointer is not owning. curls_ holds each process through a unique_ptr, so the
  // pointer stays valid when the vector grows, until the fixture goes.
  support::Subprocess* Download(const std::string& path) {
    auto c = support::Subprocess::Start({"curl", "-sS", "-o", "/dev/null", "--max-time", "30", "-x",
                                         "http://127.0.0.1:" + std::to_string(mixed_),
                                         "http://127.0.0.1:" + std::to_string(nginx_->Port()) + path});
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    curls_.push_back(std::move(*c));
    return curls_.back().get();
  }

  json Connections() {
    auto r = d_.call("getConnections", nullptr);
    EXPECT_TRUE(r);
    return r ? json::parse(TextBody(*r)) : json::array();
  }

  // Waits until the list holds n connections; their ids.
  std::vector<std::string> WaitFor(std::size_t n) {
    // About five seconds of polling at most, plus the time of the calls. A timeout gives an empty
    // list, so callers check the size before they index it.
    for (int i = 0; i < 100; ++i) {
      auto list = Connections();
      if (list.size() == n) {
        std::vector<std::string> ids;
        for (const auto& c : list) ids.push_back(c["id"]);
        return ids;
      }
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  std::unique_ptr<support::Peer> nginx_;
  std::uint16_t mixed_ = 0;
  std::string home_;
  AppDriver d_;
  std::vector<std::unique_ptr<support::Subprocess>> curls_;
};

TEST_F(CoreConnections, RateLimitedDownloadsShowTheirSpeedsAndClose) {
  auto* slow = Download("/slow/big.bin");
  ASSERT_TRUE(slow);
  auto first = WaitFor(1);
  ASSERT_EQ(first.size(), 1u) << d_.coreStderr();
  std::string slowId = first[0];
  auto* fast = Download("/fast/big.bin");
  ASSERT_TRUE(fast);
  auto both = WaitFor(2);
  ASSERT_EQ(both.size(), 2u);
  // The slow download was started alone to learn its id. The other id is then the fast one,
  // whichever order the core lists them in.
  std::string fastId = both[0] == slowId ? both[1] : both[0];

  // The baseline, then the speeds over 1.5 s.
  std::this_thread::sleep_for(500ms);
  Connections();
  std::this_thread::sleep_for(1500ms);
  std::map<std::string, std::int64_t> speed;
  for (const auto& c : Connections()) speed[c["id"]] = c["downloadSpeed"];
  // The accepted ranges are 56320 to 148480 for slow and 184320 to 430080 for fast. They do not
  // overlap, so swapped speeds fail, and an id missing from the list reads as 0 and fails too.
  EXPECT_NEAR(static_cast<double>(speed[slowId]), 100 * 1024, 45 * 1024) << "slow";
  EXPECT_NEAR(static_cast<double>(speed[fastId]), 300 * 1024, 120 * 1024) << "fast";

  auto closed = d_.call("closeConnection", json(slowId));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->body, "true");
  EXPECT_TRUE(slow->Wait(5000ms)) << "the slow download ends";
  auto left = WaitFor(1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], fastId);
  // WaitFor(1) has already seen the list without this id, so the second close has nothing to find
  // and must answer false.
  auto again = d_.call("closeConnection", json(slowId));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "false");

  auto all = d_.call("closeConnections", nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->body, "true");
  EXPECT_TRUE(fast->Wait(5000ms));
  EXPECT_EQ(Connections().size(), 0u);
}

}  // namespace
}  // namespace bk::testing
