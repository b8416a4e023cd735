// Rule sets kept current by their fetcher against a real nginx on loopback:
// a download pulled again on its interval (with ETag and 304 answers), and
// a local file reloaded when it is edited on disk. Time runs on a fake clock.
#include "engine/common/async/runtime.h"
#include "engine/component/http/http.h"
#include "engine/component/resource/vehicle.h"
#include "engine/constant/path.h"
#include "engine/rules/parser.h"
#include "engine/rules/provider/parse.h"
#include "engine/rules/provider/rule_provider.h"
#include "tests/support/peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace bk {
namespace {

using component::resource::HttpRequest;
using component::resource::HttpResponse;
using rules::provider::RuleSetProvider;

const char* kNginxConf = R"(daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log stderr notice;
events { worker_connections 64; }
http {
  log_format st '$request_uri $status';
  access_log {dir}/access.log st;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {
    listen {hostport};
    root {dir}/www;
  }
}
)";

template <class T>
T RunTask(constant::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

// Bounded wait for work that the runtime's threads finish.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool HostMatches(constant::provider::RuleProvider& p, const std::string& host) {
  constant::Metadata m;
  m.Host = host;
  return p.Match(m, {});
}

// Replaced whole, as an editor saving the file would.
void Edit(const std::string& path, const std::string& body) {
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::binary) << body;
  std::filesystem::rename(tmp, path);
}

class RulesRefreshE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "nginx drops privileges and needs root";
    auto spec = support::NginxPeer();
    spec.files["nginx.conf"] = kNginxConf;
    spec.files["www/ads.txt"] = "ads.example\n";
    auto n = support::Peer::Start(spec);
    ASSERT_TRUE(n) << n.error().Message();
    nginx_ = std::move(*n);
    // The served folder lies under the home directory, so a file provider
    // may read the very file nginx serves.
    old_home_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(nginx_->Dir());
    component::resource::SetHttpFetch([](HttpRequest req) -> constant::awaitable<Result<HttpResponse>> {
      auto r = co_await http::HttpRequest(Context::Background(), req.url, "GET", req.header, std::nullopt);
      if (!r) co_return Fail(r.error());
      co_return HttpResponse{r->StatusCode, r->Status, std::move(r->Body), std::move(r->Headers)};
    });
    rules::provider::SetRuleUpdateNotifier(
        [this](const constant::provider::RuleProviderPtr& p) { (p->Name() == "web" ? web_updates_ : file_updates_)++; });
  }
  void TearDown() override {
    rules::provider::SetRuleUpdateNotifier(nullptr);
    component::resource::SetHttpFetch(nullptr);
    if (!old_home_.empty()) constant::Path().SetHomeDir(old_home_);
  }

  std::shared_ptr<RuleSetProvider> Parse(const std::string& name, const std::string& yaml) {
    auto v = structure::FromYaml(YAML::Load(yaml));
    EXPECT_TRUE(v.has_value());
    auto p = rules::provider::ParseRuleProvider(name, *v, rules::ParseRule);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return p ? std::dynamic_pointer_cast<RuleSetProvider>(*p) : nullptr;
  }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}/ads.txt", nginx_->Port()); }
  std::string AccessLog() const {
    std::ifstream in(nginx_->Dir() + "/access.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::size_t Count(const std::string& text, const std::string& what) const {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<support::Peer> nginx_;
  std::string old_home_;
  std::atomic<int> web_updates_{0};
  std::atomic<int> file_updates_{0};
};

TEST_F(RulesRefreshE2E, DownloadPulledOnIntervalAndFileReloadedOnEdit) {
  ScopedFakeClock clock;
  auto web = Parse("web", fmt::format("{{type: http, behavior: domain, format: text, interval: 600, url: '{}'}}", Url()));
  auto file = Parse("file", "{type: file, behavior: domain, format: text, path: www/ads.txt}");
  ASSERT_TRUE(web && file);
  auto cache = component::profile::cachefile::CacheFile::Open(nginx_->Dir() + "/cache.db");
  dynamic_cast<component::resource::HTTPVehicle&>(*web->Vehicle()).SetCacheFile(cache);

  const std::size_t idle = clock->Sleepers();
  ASSERT_TRUE(RunTask(web->Initial()).has_value());
  ASSERT_TRUE(RunTask(file->Initial()).has_value());
  EXPECT_TRUE(HostMatches(*web, "ads.example"));
  EXPECT_TRUE(HostMatches(*file, "ads.example"));
  EXPECT_EQ(Count(AccessLog(), "/ads.txt 200"), 1u);
  ASSERT_TRUE(WaitFor([&] { return web_updates_.load() == 1 && file_updates_.load() == 1; }))
      << "first loads are announced";
  web_updates_ = 0;
  file_updates_ = 0;
  ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() > idle; })) << "the pull loop waits for its interval";

  // Unchanged on the server: a conditional request, a 304, and the set stays.
  const auto before = web->Strategy();
  clock->Advance(std::chrono::seconds(600));
  ASSERT_TRUE(WaitFor([&] { return Count(AccessLog(), "/ads.txt 304") == 1; })) << AccessLog();
  ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() > idle; }));
  EXPECT_EQ(std::any_cast<std::shared_ptr<const rules::provider::RuleStrategy>>(web->Strategy()),
            std::any_cast<std::shared_ptr<const rules::provider::RuleStrategy>>(before));
  EXPECT_EQ(web->UpdatedAt(), clock->Now()) << "a 304 confirms the content";
  EXPECT_TRUE(HostMatches(*web, "ads.example"));

  // Edited on disk: the file provider reloads once the file is quiet; the
  // download follows on the next pull.
  Edit(nginx_->Dir() + "/www/ads.txt", "+.tracker.example\n");
  ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() > idle + 1; })) << "the watcher saw the edit";
  EXPECT_FALSE(HostMatches(*file, "a.tracker.example")) << "nothing before the file is quiet";
  clock->Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(WaitFor([&] { return HostMatches(*file, "a.tracker.example"); }));
  EXPECT_FALSE(HostMatches(*file, "ads.example"));
  EXPECT_TRUE(HostMatches(*web, "ads.example")) << "the download waits for its interval";
  ASSERT_TRUE(WaitFor([&] { return file_updates_.load() == 1; }));

  clock->Advance(std::chrono::seconds(600));
  ASSERT_TRUE(WaitFor([&] { return HostMatches(*web, "a.tracker.example"); })) << AccessLog();
  EXPECT_EQ(Count(AccessLog(), "/ads.txt 200"), 2u);
  ASSERT_TRUE(WaitFor([&] { return web_updates_.load() == 1; }));
  std::ifstream stored(constant::Path().GetPathByHash("rules", Url()));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), "+.tracker.example\n");

  // Gone from the server: the pull fails and the set stays in force.
  ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() > idle; }));
  std::filesystem::remove(nginx_->Dir() + "/www/ads.txt");
  clock->Advance(std::chrono::seconds(600));
  ASSERT_TRUE(WaitFor([&] { return Count(AccessLog(), "/ads.txt 404") == 1; })) << AccessLog();
  EXPECT_TRUE(HostMatches(*web, "a.tracker.example"));
  EXPECT_TRUE(HostMatches(*file, "a.tracker.example")) << "a deleted file triggers nothing";
  web->Close();
  file->Close();
  EXPECT_EQ(web_updates_.load(), 1);
}

}  // namespace
}  // namespace bk
