// The app's patch through the core: "parseNodes" answers with the usable
// entries and each rejected one, and a chain policy sends curl through two
// SOCKS5 hops (the entry, then the landing) to nginx.
#include "tests/support/driver/app_driver.h"
#include "tests/support/free_port.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace bk::testing {
namespace {

using namespace std::chrono_literals;

const char* kCore = BK_BINARY_DIR "/core/BrivelKovrinCore";

// Returns the page, or an error text if the command could not be run, so callers search for
// nginx's greeting instead of checking a status. curl's own limit of 5 seconds lies below the 8
// seconds given to the command, so curl normally ends by itself.
std::string Curl(std::uint16_t proxy_port, std::uint16_t target_port) {
  auto r = support::RunCommand({"curl", "-sS", "--max-time", "5", "-x",
                                "http://127.0.0.1:" + std::to_string(proxy_port),
                                "http://127.0.0.1:" + std::to_string(target_port) + "/"},
                               std::chrono::milliseconds(8000));
  return r ? r->output : r.error().Message();
}

// A dante whose outgoing connections leave from 127.0.0.2.
support::PeerSpec EntryDante() {
  auto spec = support::DantePeer();
  std::string& conf = spec.files["danted.conf"];
  conf.replace(conf.find("external: 127.0.0.1"), 19, "external: 127.0.0.2");
  return spec;
}

// A dante that serves only clients from 127.0.0.2: the core cannot reach
// it directly, only through the entry.
support::PeerSpec LandingDante() {
  auto spec = support::DantePeer();
  std::string& conf = spec.files["danted.conf"];
  // Only the start of the rule is matched and replaced; the rest of the line stays as the template
  // has it.
  const std::string from = "client pass { from: 127.0.0.0/8";
  conf.replace(conf.find(from), from.size(), "client pass { from: 127.0.0.2/32");
  return spec;
}

// Each test runs its own core process with its own home directory, so no configuration carries
// over from one test to the next.
class PatchesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/bk-patches-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    AppDriver::Options o;
    o.corePath = kCore;
    // An empty optional is the success value here; anything else is the error.
    ASSERT_EQ(d_.start(o), std::nullopt);
    auto init = d_.call("initZelta", nlohmann::json({{"home-dir", home_}, {"version", 1}}).dump());
    ASSERT_TRUE(init) << d_.coreStderr();
    ASSERT_EQ(init->body, "true");
  }
  void TearDown() override {
    // An empty home_ means that no core was started. Otherwise the link is closed first, which
    // lets the core exit, and the directory goes only after the wait, as the core may still use
    // it.
    if (!home_.empty()) {
      d_.closeLink();
      d_.waitExit(5s);
      std::filesystem::remove_all(home_);
    }
  }

  nlohmann::json ParseNodes(const std::string& text) {
    auto res = d_.call("parseNodes", text, 10s);
    EXPECT_TRUE(res) << d_.coreStderr();
    if (!res) return nullptr;
    auto j = res->json();
    // The answer may be a JSON value or a string that holds JSON. Parsing without exceptions gives
    // a discarded value for bad text, which then fails the is_object() checks.
    return j.is_string() ? nlohmann::json::parse(j.get<std::string>(), nullptr, false) : j;
  }

  std::string home_;
  AppDriver d_;
};

TEST_F(PatchesE2E, ParseNodesSortsUsableFromRejected) {
  auto yaml = ParseNodes(R"(proxies:
  - {name: ok, type: socks5, server: 127.0.0.1, port: 1080, dialer-proxy: elsewhere}
  - {name: "", type: socks5, server: 127.0.0.1, port: 1080}
  - {name: odd, type: no-such-kind, server: 127.0.0.1, port: 1}
)");
  ASSERT_TRUE(yaml.is_object()) << yaml.dump();
  ASSERT_EQ(yaml["proxies"].size(), 1u) << yaml.dump();
  EXPECT_EQ(yaml["proxies"][0]["name"], "ok");
  // The link to another proxy is dropped from a usable entry, while the entry itself is kept.
  EXPECT_FALSE(yaml["proxies"][0].contains("dialer-proxy"));
  // Three entries went in: one usable, one with an empty name and one of an unknown type. The
  // rejected ones are listed in their input order.
  EXPECT_EQ(yaml["invalid"], 2);
  EXPECT_EQ(yaml["invalidItems"][0]["error"], "missing name");
  EXPECT_EQ(yaml["invalidItems"][1]["name"], "odd");
  EXPECT_NE(yaml["invalidItems"][1]["error"], "");
  EXPECT_EQ(yaml["error"], "");

  // Share links, one per line, are accepted by the same call as YAML.
  auto links = ParseNodes("ss://YWVzLTEyOC1nY206cGFzcw@127.0.0.1:8388#one\nsocks://dXNlcjpwYXNz@127.0.0.1:1080#two\n");
  ASSERT_TRUE(links.is_object());
  ASSERT_TRUE(links["proxies"].is_array()) << links.dump();
  EXPECT_EQ(links["error"], "");

  auto blank = ParseNodes("   ");
  EXPECT_EQ(blank["error"], "empty content");
  // Blank input gives null here, not an empty list, and counts no rejected entry.
  EXPECT_TRUE(blank["proxies"].is_null());
  EXPECT_EQ(blank["invalid"], 0);

  auto junk = ParseNodes("not a node at all");
  EXPECT_EQ(junk["error"], "convert v2ray subscribe error: format invalid");
}

TEST_F(PatchesE2E, TwoHopChainCarriesCurlToNginx) {
  auto nginx = support::Peer::Start(support::NginxPeer());
  if (!nginx) GTEST_SKIP() << "nginx: " << nginx.error().Message();
  auto entry = support::Peer::Start(EntryDante());
  if (!entry) GTEST_SKIP() << "dante: " << entry.error().Message();
  auto landing = support::Peer::Start(LandingDante());
  if (!landing) GTEST_SKIP() << "dante: " << landing.error().Message();
  auto mixed = support::FreePort();
  ASSERT_TRUE(mixed);

  std::string path = home_ + "/profile.yaml";
  // Sel lists landing first and the setup names no selection, so the plain run goes straight to
  // the landing. The stream is closed at the end of the statement, before the core opens the file.
  std::ofstream(path) << "mixed-port: " << *mixed << "\n"
                      << "proxies:\n"
                      << "  - {name: entry, type: socks5, server: 127.0.0.1, port: " << (*entry)->Port() << "}\n"
                      << "  - {name: landing, type: socks5, server: 127.0.0.1, port: " << (*landing)->Port() << "}\n"
                      << "proxy-groups:\n"
                      << "  - {name: Sel, type: select, proxies: [landing, entry]}\n"
                      << "rules:\n  - MATCH,Sel\n";
  // Without the chain the landing refuses the core itself.
  nlohmann::json plain = {{"profile-path", path}};
  auto res = d_.call("setupConfig", plain.dump(), 20s);
  ASSERT_TRUE(res) << d_.coreStderr();
  const std::string msg = res->json().value("message", std::string());
  // A core built without the needed outbound or group skips the test; any other message fails it
  // in the next line.
  if (msg.find("is not supported in this build") != std::string::npos) GTEST_SKIP() << msg;
  ASSERT_EQ(msg, "") << res->body;
  auto start = d_.call("startListener", nullptr);
  ASSERT_TRUE(start);
  ASSERT_EQ(start->body, "true");
  EXPECT_EQ(Curl(*mixed, (*nginx)->Port()).find("hello from nginx"), std::string::npos);

  // The profile is the same file as before, so the patch alone makes the difference. The listener
  // opened above is not started again and has to carry on over this second setup.
  nlohmann::json chained = {
      {"profile-path", path},
      {"patch", {{"chain-policy", {{"enabled", true}, {"entry", "entry"}, {"landing", "landing"}}}}}};
  auto again = d_.call("setupConfig", chained.dump(), 20s);
  ASSERT_TRUE(again) << d_.coreStderr();
  ASSERT_EQ(again->json().value("message", std::string()), "") << again->body;

  // An answer now has passed both hops; without the entry there is none.
  EXPECT_NE(Curl(*mixed, (*nginx)->Port()).find("hello from nginx"), std::string::npos) << d_.coreStderr();
  // Destroys the peer held inside the result, which stops the entry. The landing and nginx still
  // run, so a reply now would mean that the core had bypassed the entry.
  entry->reset();
  EXPECT_EQ(Curl(*mixed, (*nginx)->Port()).find("hello from nginx"), std::string::npos);
}

}  // namespace
}  // namespace bk::testing
