// Providers against real sources: an nginx-served subscription (ETag and
// 304, the subscription-userinfo header) and a file encrypted with age.
#include "engine/adapter/parser.h"
#include "engine/adapter/provider/parser.h"
#include "engine/adapter/provider/set_provider.h"
#include "engine/component/http/http.h"
#include "engine/component/resource/vehicle.h"
#include "engine/constant/path.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>

namespace bk {
namespace {

using component::resource::HttpRequest;
using component::resource::HttpResponse;

// The log format holds only the request path and the status, so a conditional hit is logged as
// "/sub.yaml 304", the text the test searches for. With "always" the usage header is added
// whatever the status is.
const std::string kNginxConf = support::NginxConf(
    "    location = /sub.yaml {\n"
    "      add_header subscription-userinfo \"upload=1024; download=2048; total=4096; expire=5000\" always;\n"
    "    }\n",
    "log_format st '$request_uri $status';\n  access_log {dir}/access.log st;");

// Runs one task on a context the caller owns and returns once its completion handler has fired,
// not when the context has run dry. Work the provider leaves pending, such as a timer, therefore
// cannot hold the call up and stays queued in the context for the next call.
template <class T>
T Drive(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr err;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
  });
  // A context that ran out of work or was stopped makes run_one return 0 at once, so it is
  // restarted before each task.
  io.restart();
  while (!out && !err && io.run_one()) {
  }
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

// The provider name travels as an option into each parsed proxy, where the age test reads it back
// as ProviderName "sub". A parse error is returned to the provider as it is.
provider::ParseProxyFn RealParser() {
  return [](const structure::Value& m, const std::string& name) -> Result<constant::ProxyPtr> {
    BK_TRY(auto p, adapter::ParseProxy(m, {adapter::WithProviderName(name)}));
    return constant::ProxyPtr(std::move(p));
  };
}

// The names {"a", "b"} give a on port 1080 and b on 1081, so no two entries share an address. The
// doubled braces are fmt's escape for the literal braces of a YAML flow map.
std::string Proxies(std::initializer_list<const char*> names) {
  std::string out = "proxies:\n";
  int port = 1080;
  for (const char* n : names) out += fmt::format("  - {{name: {}, type: socks5, server: 127.0.0.1, port: {}}}\n", n, port++);
  return out;
}

// The home directory and the HTTP fetch hook are global state, so both are put back after each
// test.
class ProvidersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = support::TempDir::Create("providers");
    ASSERT_TRUE(d) << d.error().Message();
    dir_ = std::move(*d);
    oldHome_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(dir_->str());
  }
  void TearDown() override {
    component::resource::SetHttpFetch(nullptr);
    constant::Path().SetHomeDir(oldHome_);
  }
  // The provider is called "sub" in every case, and the cache lookup by that name relies on it. A
  // parse failure is recorded without ending the test and yields null, so callers must assert the
  // pointer before using it.
  constant::provider::ProxyProviderPtr Parse(const std::string& yaml) {
    auto p = provider::ParseProxyProvider("sub", structure::FromYaml(YAML::Load(yaml)).value(), RealParser());
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : nullptr;
  }

  std::unique_ptr<support::TempDir> dir_;
  std::string oldHome_;
  boost::asio::io_context io_;
};

TEST_F(ProvidersE2E, NginxSubscriptionWithETagAndUsage) {
  if (geteuid() != 0) GTEST_SKIP() << "nginx drops privileges and needs root";
  auto spec = support::NginxPeer();
  spec.files["nginx.conf"] = kNginxConf;
  spec.files["www/sub.yaml"] = Proxies({"a", "b"});
  auto n = support::Peer::Start(spec);
  ASSERT_TRUE(n) << n.error().Message();
  auto& nginx = *n;
  // The request headers must be passed on, or nginx would not see the ETag condition and could not
  // answer 304. The response headers go back because they carry the ETag and the usage line.
  component::resource::SetHttpFetch([](HttpRequest req) -> constant::awaitable<Result<HttpResponse>> {
    auto r = co_await http::HttpRequest(Context::Background(), req.url, "GET", req.header, std::nullopt);
    if (!r) co_return Fail(r.error());
    co_return HttpResponse{r->StatusCode, r->Status, std::move(r->Body), std::move(r->Headers)};
  });
  std::string url = "http://127.0.0.1:" + std::to_string(nginx->Port()) + "/sub.yaml";
  auto pd = Parse("{type: http, url: '" + url + "', interval: 3600}");
  ASSERT_TRUE(pd);
  auto* set = dynamic_cast<provider::ProxySetProvider*>(pd.get());
  auto cache = component::profile::cachefile::CacheFile::Open(dir_->str() + "/cache.db");
  set->SetCacheFile(cache);
  // Provider and vehicle each take the cache separately: the usage line is read back from it
  // below, and the vehicle keeps the ETags in it. The reference cast throws if the vehicle is of
  // another type.
  dynamic_cast<component::resource::HTTPVehicle&>(*set->GetFetcher()->Vehicle()).SetCacheFile(cache);

  ASSERT_TRUE(Drive(io_, pd->Initial()));
  EXPECT_EQ(pd->Version(), 1u);
  EXPECT_EQ(pd->Count(), 2);
  auto json = set->MarshalJSON().value();
  EXPECT_NE(json.find(R"("subscriptionInfo":{"Upload":1024,"Download":2048,"Total":4096,"Expire":5000})"),
            std::string::npos)
      << json;
  EXPECT_EQ(cache->GetSubscriptionInfo("sub"), "upload=1024; download=2048; total=4096; expire=5000");
  // The configuration names no path, so the file's place is derived from the URL.
  std::ifstream stored(constant::Path().GetPathByHash("proxies", url));
  EXPECT_TRUE(stored.good()) << "the download is kept under proxies/ in the home directory";

  // Nothing changed on the server, so the update succeeds with a 304 and the version stays at 1.
  ASSERT_TRUE(Drive(io_, pd->Update()));
  EXPECT_EQ(pd->Version(), 1u) << "not modified";
  std::ifstream log(nginx->Dir() + "/access.log");
  std::stringstream ss;
  ss << log.rdbuf();
  EXPECT_NE(ss.str().find("/sub.yaml 304"), std::string::npos) << ss.str();

  // nginx builds its ETag from modification time and size, so the third entry changes it even
  // within the same second. The temporary stream is closed at the end of the statement, before the
  // update reads the file.
  std::ofstream(nginx->Dir() + "/www/sub.yaml", std::ios::trunc) << Proxies({"a", "b", "c"});
  ASSERT_TRUE(Drive(io_, pd->Update()));
  EXPECT_EQ(pd->Version(), 2u);
  EXPECT_EQ(pd->Count(), 3);
  ASSERT_TRUE(set->Close());
}

TEST_F(ProvidersE2E, AgeEncryptedFileReadWithTheKey) {
  std::string key = dir_->str() + "/key.txt";
  auto gen = support::RunChecked({"/usr/bin/age-keygen", "-o", key});
  ASSERT_TRUE(gen) << gen.error().Message();
  std::ifstream kf(key);
  std::string line, secret, pub;
  while (std::getline(kf, line)) {
    if (line.starts_with("AGE-SECRET-KEY-")) secret = line;
    // The prefix "# public key: " is 14 characters long, so the rest of the line is the recipient.
    if (line.starts_with("# public key: ")) pub = line.substr(14);
  }
  ASSERT_FALSE(secret.empty());
  std::ofstream(dir_->str() + "/plain.yaml") << Proxies({"hidden-1", "hidden-2"});
  auto enc = support::RunChecked(
      {"/usr/bin/age", "-a", "-r", pub, "-o", dir_->str() + "/sub.age", dir_->str() + "/plain.yaml"});
  ASSERT_TRUE(enc) << enc.error().Message();

  // The relative path is resolved against the home directory, which SetUp pointed at the directory
  // holding sub.age.
  auto pd = Parse("{type: file, path: sub.age, age-secret-key: '" + secret + "'}");
  ASSERT_TRUE(pd);
  auto* set = dynamic_cast<provider::ProxySetProvider*>(pd.get());
  set->SetCacheFile(component::profile::cachefile::CacheFile::Open(dir_->str() + "/cache.db"));
  ASSERT_TRUE(Drive(io_, pd->Initial()));
  std::vector<std::string> names;
  for (const auto& p : pd->Proxies()) names.push_back(p->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"hidden-1", "hidden-2"}));
  EXPECT_EQ(pd->Proxies()[0]->ProxyInfo().ProviderName, "sub");

  // Leaving out the key is no parse error; the failure shows only when Initial reads the file.
  // This provider gets a cache file of its own because the first one is still open on cache.db.
  auto noKey = Parse("{type: file, path: sub.age}");
  ASSERT_TRUE(noKey);
  dynamic_cast<provider::ProxySetProvider&>(*noKey).SetCacheFile(
      component::profile::cachefile::CacheFile::Open(dir_->str() + "/cache2.db"));
  auto r = Drive(io_, noKey->Initial());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("decrypt config error"), std::string::npos) << r.error().Message();
  ASSERT_TRUE(set->Close());
  ASSERT_TRUE(dynamic_cast<provider::ProxySetProvider&>(*noKey).Close());
}

}  // namespace
}  // namespace bk
