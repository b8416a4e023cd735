/*
 * Checks provider expansion from whole profiles down to single downloads and content parsing.
 * Profiles are written as YAML, expanded synchronously through the fixture, and judged by the
 * resulting proxy names and their order. HTTP cases talk to a small server on the loopback address
 * whose hit counter shows whether a cache spared the request. The home directory points to a
 * temporary directory during each fixture test, since file paths and the provider cache are
 * confined by it.
 */
#include "core/provider_expand.h"

#include "core/config/route_exclude.h"
#include "engine/constant/path.h"
#include "tests/support/temp_dir.h"
#include "tests/support/await_sync.h"
#include "tests/support/file_text.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <boost/asio.hpp>

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace bk::core {
namespace {

using support::AwaitSync;
using support::spit;

namespace asio = boost::asio;
using structure::Value;

// value() throws on a failed conversion, so a mistake in a test's own YAML ends that test at once.
Value yaml(const std::string& text) { return structure::FromYaml(YAML::Load(text)).value(); }

// Needs a "proxies" list whose entries all have a string name; the pointers are not checked. The
// list order is kept because the tests compare it.
std::vector<std::string> names(const Value& raw) {
  std::vector<std::string> out;
  for (const auto& p : raw.Find("proxies")->AsList()) out.push_back(p.Find("name")->AsString());
  return out;
}

// Answers every request with one fixed response, counting them.
class OneBodyServer {
 public:
  // Port 0 lets the system choose a free port, which url() reads back from the acceptor.
  explicit OneBodyServer(std::string response) : response_(std::move(response)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Started in the constructor body, when all members exist. In the initialiser list the thread
    // could run before stop_ and hits_, which are declared after thread_, are set up.
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        // Tested before the counter rises, so the connection that the destructor makes is not
        // counted as a hit.
        if (ec || stop_) return;
        ++hits_;
        char buf[4096];
        // One read is enough for the short requests made here; their content is not examined.
        s.read_some(asio::buffer(buf), ec);
        asio::write(s, asio::buffer(response_), ec);
        s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      }
    });
  }
  // The thread sits in a blocking accept, so setting the flag alone would not end it. The flag is
  // set first, then a connection wakes the thread, and join makes sure it has left before the
  // members are destroyed.
  ~OneBodyServer() {
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/sub", acceptor_.local_endpoint().port()); }
  int hits() const { return hits_; }

 private:
  std::string response_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  // Both atomics are shared between the server thread and the test's thread.
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
};

// Content-Length is taken from the body, so the client knows where the answer ends.
std::string okResponse(const std::string& body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
}

class ProviderExpand : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = support::TempDir::Create("expand-home").value();
    // Saved before the change so that TearDown can restore it for tests that run later in the
    // process.
    oldHome_ = constant::Path().HomeDir();
    constant::SetHomeDir(home_->str());
  }
  void TearDown() override { constant::SetHomeDir(oldHome_); }
  // The providers directory lies under the temporary home, which lets it pass the import path
  // check. No age key is passed, so content must be plain.
  Status expand(Value& raw, bool refresh = false) {
    return AwaitSync(expandProxyProviders(raw, home_->Sub("providers"), "", refresh));
  }
  std::unique_ptr<support::TempDir> home_;
  std::string oldHome_;
};

// Provider a comes before b although b is written first. Its filter makes a JP pass, then a US
// pass; "JP and US" matches both and appears once. The ss and vmess entries go despite their
// different case, "untyped" goes for want of a type, and HK fails the filter. "US one" becomes
// "United States one" and then gets the prefix. The HK of b meets the profile's own and becomes
// "HK 2".
TEST_F(ProviderExpand, OrderNamesFiltersAndOverrides) {
  Value raw = yaml(R"(
proxies:
  - {name: HK, type: ss}
proxy-groups:
  - {name: G, type: select, use: [a, b]}
proxy-providers:
  b:
    type: inline
    payload:
      - {name: HK, type: ss}
  a:
    type: inline
    filter: "JP`US"
    exclude-type: vmess|SS
    dialer-proxy: from-provider
    override:
      dialer-proxy: from-override
      proxy-name:
        - {pattern: "^US", target: "United States"}
      additional-prefix: "* "
    payload:
      - {name: US one, type: trojan}
      - {name: JP one, type: trojan}
      - {name: JP and US, type: trojan}
      - {name: JP ss, type: Ss}
      - {name: JP vmess, type: VMESS}
      - {name: HK, type: trojan}
      - {name: untyped}
)");
  ASSERT_TRUE(expand(raw));
  EXPECT_EQ(names(raw), (std::vector<std::string>{"HK", "* JP one", "* JP and US", "* United States one", "HK 2"}));
  const auto& list = raw.Find("proxies")->AsList();
  // The definition sets dialer-proxy as well, so this shows that the override is applied last.
  EXPECT_EQ(list[1].Find("dialer-proxy")->AsString(), "from-override");
  EXPECT_EQ(raw.Find("proxy-providers"), nullptr);
  EXPECT_NE(raw.Find("proxy-groups"), nullptr);  // groups are left alone

  std::set<std::string> taken{"HK", "HK 2"};
  EXPECT_EQ(uniqueProxyName("HK", taken), "HK 3");
}

TEST_F(ProviderExpand, FileProviders) {
  spit(home_->Sub("sub.yaml"), "proxies:\n  - {name: F, type: ss}\n");
  // The relative path is resolved against the home directory, where the file has just been
  // written.
  Value raw = yaml("proxy-providers:\n  f: {type: file, path: sub.yaml}\n");
  ASSERT_TRUE(expand(raw));
  EXPECT_EQ(names(raw), std::vector<std::string>{"F"});

  Value outside = yaml("proxy-providers:\n  f: {type: file, path: /etc/passwd}\n");
  auto st = expand(outside);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("proxy provider f: path is not subpath of home directory or SAFE_PATHS: /etc/passwd", 0), 0u)
      << st.error().Message();
  // After a failure the providers must still be in the profile.
  EXPECT_NE(outside.Find("proxy-providers"), nullptr);

  // A valid mapping without a proxies list gets its own message, not the combined one that follows
  // a failed share-link attempt.
  spit(home_->Sub("empty.yaml"), "other: 1\n");
  Value noList = yaml("proxy-providers:\n  f: {type: file, path: empty.yaml}\n");
  EXPECT_EQ(expand(noList).error().Message(), "proxy provider f: file must have a `proxies` field");
  Value bad = yaml("proxy-providers:\n  f: {type: ftp}\n");
  EXPECT_EQ(expand(bad).error().Message(), "proxy provider f: unsupported vehicle type: ftp");
  Value none = yaml("proxy-providers:\n  f: {type: inline, filter: nomatch, payload: [{name: a, type: ss}]}\n");
  EXPECT_EQ(expand(none).error().Message(), "proxy provider f: doesn't match any proxy, please check your filter");

  // An inline provider needs no cache, yet the call fails: the providers path is checked before
  // any provider is looked at.
  Value escape = yaml("proxy-providers:\n  f: {type: inline, payload: [{name: a, type: ss}]}\n");
  auto rejected = AwaitSync(expandProxyProviders(escape, "/etc/providers", "", false));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().Message().rfind("providers-path rejected: ", 0), 0u) << rejected.error().Message();
}

TEST_F(ProviderExpand, HttpCacheRefreshAndFallbacks) {
  OneBodyServer server(okResponse("proxies:\n  - {name: Fresh, type: ss}\n"));
  // Computed by the same function the code uses, so the file planted here is the one it looks up
  // for this address.
  std::string cache = config::providerFilePath(home_->Sub("providers"), "proxies", server.url());
  std::filesystem::create_directories(std::filesystem::path(cache).parent_path());
  spit(cache, "proxies:\n  - {name: Cached, type: ss}\n");
  // The doubled braces are fmt's escapes for literal ones. An interval of 3600 seconds keeps the
  // cache file written just above fresh.
  std::string def = fmt::format("proxy-providers:\n  h: {{type: http, url: \"{}\", interval: 3600}}\n", server.url());

  // A fresh cache spares the download.
  Value raw = yaml(def);
  ASSERT_TRUE(expand(raw));
  EXPECT_EQ(names(raw), std::vector<std::string>{"Cached"});
  EXPECT_EQ(server.hits(), 0);

  // Refresh downloads, and the cache takes the new content.
  Value again = yaml(def);
  ASSERT_TRUE(expand(again, true));
  EXPECT_EQ(names(again), std::vector<std::string>{"Fresh"});
  EXPECT_EQ(server.hits(), 1);
  std::ifstream in(cache);
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find("Fresh"), std::string::npos);
  // The temporary file must be gone once it has been renamed over the cache.
  EXPECT_FALSE(std::filesystem::exists(cache + ".tmp"));

  // A failing download falls back to a stale cache, then to the payload.
  std::string deadUrl = "http://127.0.0.1:1/none";
  std::string deadCache = config::providerFilePath(home_->Sub("providers"), "proxies", deadUrl);
  spit(deadCache, "proxies:\n  - {name: Stale, type: ss}\n");
  // Sets the modification time to 1000 seconds after the epoch, far older than the 60-second
  // interval. The cache is therefore stale, and it can be used only because the download fails.
  struct utimbuf old {1000, 1000};
  ::utime(deadCache.c_str(), &old);
  Value stale = yaml(fmt::format("proxy-providers:\n  h: {{type: http, url: \"{}\", interval: 60}}\n", deadUrl));
  ASSERT_TRUE(expand(stale));
  EXPECT_EQ(names(stale), std::vector<std::string>{"Stale"});
  // With the stale cache gone as well, the payload in the definition is the last source left.
  std::filesystem::remove(deadCache);
  Value payload = yaml(fmt::format(
      "proxy-providers:\n  h: {{type: http, url: \"{}\", payload: [{{name: P, type: ss}}]}}\n", deadUrl));
  ASSERT_TRUE(expand(payload));
  EXPECT_EQ(names(payload), std::vector<std::string>{"P"});
}

TEST_F(ProviderExpand, DownloadLimitsAndStatus) {
  std::string body = "proxies:\n  - {name: A, type: ss}\n  - {name: B, type: ss}\n";
  OneBodyServer server(okResponse(body));
  expandProviderSchema def;
  def.type = "http";
  def.url = server.url();
  // Ten bytes are "proxies:", the newline and one space. The cut download still succeeds, since
  // the limit shortens the body and does not reject it.
  def.sizeLimit = 10;
  auto cut = AwaitSync(downloadProviderContent(def));
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_EQ(*cut, body.substr(0, 10));
  // Zero selects the default limit, far above this body, so the whole text comes back.
  def.sizeLimit = 0;
  EXPECT_EQ(*AwaitSync(downloadProviderContent(def)), body);

  OneBodyServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  def.url = missing.url();
  auto r = AwaitSync(downloadProviderContent(def));
  ASSERT_FALSE(r);
  // The error is the status code with its text, without the protocol version from the response
  // line.
  EXPECT_EQ(r.error().Message(), "404 Not Found");
}

// Uses no fixture, as parsing touches neither the home directory nor a file. The link's fragment
// "one" becomes the proxy name. The second text is broken YAML and holds no link either, so both
// readings fail.
TEST(ProviderContent, ShareLinksAndYaml) {
  // Not YAML with a proxies list: read as share links.
  auto links = AwaitSync(parseProviderContent("ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#one\n", ""));
  ASSERT_TRUE(links) << links.error().Message();
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].Find("name")->AsString(), "one");
  auto neither = AwaitSync(parseProviderContent("{ not: [valid", ""));
  EXPECT_FALSE(neither);
}

}  // namespace
}  // namespace bk::core
