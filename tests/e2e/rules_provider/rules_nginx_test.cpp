// Rule sets, geo data and dashboards fetched from a real nginx on loopback.
// The plain-HTTP GET below stands in for the engine's request helper.
#include "engine/component/geodata/geodata.h"
#include "engine/component/resource/vehicle.h"
#include "engine/component/updater/download.h"
#include "engine/component/updater/geo_updater.h"
#include "engine/component/updater/ui_updater.h"
#include "engine/constant/path.h"
#include "engine/rules/parser.h"
#include "engine/rules/provider/parse.h"
#include "engine/rules/provider/rule_provider.h"
#include "tests/support/peer.h"

#include <archive.h>
#include <archive_entry.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace bk {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

// GET over plain HTTP, loopback only.
Result<component::resource::HttpResponse> Get(const std::string& url) {
  // With the prefix removed, "8080/ads.txt" is split at the first slash into port "8080" and
  // target "/ads.txt". A URL with no slash after the port is refused.
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return Fail("tests fetch from loopback only");
  const std::string rest = url.substr(kPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return Fail("bad url");
  const std::string port = rest.substr(0, slash);
  const std::string target = rest.substr(slash);
  // The Asio and Beast calls used here report errors by throwing, and the catch turns them into a
  // failed Result.
  try {
    boost::asio::io_context io;
    tcp::socket sock(io);
    tcp::resolver resolver(io);
    boost::asio::connect(sock, resolver.resolve("127.0.0.1", port));
    // The number 11 is Beast's way to write HTTP/1.1, a version that requires the Host header set
    // next.
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    component::resource::HttpResponse out;
    // Any status counts as an answer, so a 404 is returned as a success and judged by the caller.
    // The status line becomes "404 Not Found", the text the rule set test expects as its error.
    // Response headers are not copied, so no ETag reaches the vehicle.
    out.status = static_cast<int>(res.result_int());
    out.status_line = fmt::format("{} {}", out.status, std::string(res.reason()));
    out.body = std::move(res.body());
    return out;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// A tar.gz whose entries are named exactly as given; a "->" in a name
// makes a symbolic link to what follows it.
std::string TarGz(const std::vector<std::pair<std::string, std::string>>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  // The archive is written into a fixed buffer of 1 MiB, so the entries have to fit into that once
  // compressed. libarchive reports the bytes written through "used".
  std::string out(1 << 20, '\0');
  std::size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, content] : entries) {
    archive_entry* e = archive_entry_new();
    // The name "site/pw->/etc/passwd" gives the path "site/pw" and the link target "/etc/passwd".
    // Without an arrow, find returns npos and substr keeps the whole name.
    const auto arrow = name.find("->");
    archive_entry_set_pathname(e, name.substr(0, arrow).c_str());
    if (arrow != std::string::npos) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, name.substr(arrow + 2).c_str());
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      // A regular file needs its size in the header before any data is written. A link has no
      // data, and its entry is passed with empty content.
      archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    }
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the tar and gzip streams, so "used" is final only after this and the
  // string must not be cut earlier.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// The context is run until idle and then discarded, so each task finishes within its own call.
template <class T>
T RunTask(constant::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

// Home directory, fetch hook and updater hook are all global. SetUp replaces them so that
// downloads go to nginx and files land below its directory, and TearDown puts them back.
class RulesNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = support::Peer::Start(support::NginxPeer());
    ASSERT_TRUE(peer.has_value()) << peer.error().Message();
    nginx_ = std::move(*peer);
    home_ = nginx_->Dir() + "/home";
    std::filesystem::create_directories(home_);
    old_home_ = constant::Path().HomeDir();
    constant::SetHomeDir(home_);
    // Get blocks inside the coroutine, which is harmless while each task has a context to itself.
    // The request headers are ignored, so every fetch is a full download.
    component::resource::SetHttpFetch(
        [](component::resource::HttpRequest req) -> constant::awaitable<Result<component::resource::HttpResponse>> {
          co_return Get(req.url);
        });
    // The updaters use a separate, blocking hook. The timeout is not applied, and the status is
    // handed on so that the updater can refuse an error page itself.
    component::updater::SetHttpGet(
        [](const std::string& url, std::chrono::seconds) -> Result<component::updater::HttpAnswer> {
          BK_TRY(auto r, Get(url));
          return component::updater::HttpAnswer{r.status, std::move(r.body)};
        });
  }
  void TearDown() override {
    component::resource::SetHttpFetch(nullptr);
    component::updater::SetHttpGet(nullptr);
    constant::SetHomeDir(old_home_);
  }
  // Opening the stream truncates the file, so serving the same name again replaces the old
  // content.
  void Serve(const std::string& name, const std::string& body) {
    std::ofstream(nginx_->Dir() + "/www/" + name, std::ios::binary) << body;
  }
  std::string Url(const std::string& name) const {
    return fmt::format("http://127.0.0.1:{}/{}", nginx_->Port(), name);
  }
  std::unique_ptr<support::Peer> nginx_;
  std::string home_;
  std::string old_home_;
};

TEST_F(RulesNginxTest, RuleSetFollowsServedFile) {
  Serve("ads.txt", "ads.example\n# comment\n");
  auto v = structure::FromYaml(YAML::Load(fmt::format("{{type: http, behavior: domain, format: text, url: '{}'}}",
                                                      Url("ads.txt"))));
  ASSERT_TRUE(v.has_value());
  auto p = rules::provider::ParseRuleProvider("ads", *v, rules::ParseRule);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ASSERT_TRUE(RunTask((*p)->Initial()).has_value());
  constant::Metadata m;
  m.Host = "x.ads.example";
  // A plain "ads.example" line matches that host alone and not its subdomains; the "+." form
  // served later does cover them.
  EXPECT_FALSE((*p)->Match(m, {}));
  m.Host = "ads.example";
  EXPECT_TRUE((*p)->Match(m, {}));
  // The download was stored under the home directory.
  EXPECT_TRUE(std::filesystem::exists(constant::Path().GetPathByHash("rules", Url("ads.txt"))));

  // The counter is atomic because the notifier may run on another thread while the loop below
  // polls it.
  std::atomic<int> updates{0};
  rules::provider::SetRuleUpdateNotifier([&](const constant::provider::RuleProviderPtr&) { ++updates; });
  Serve("ads.txt", "+.tracker.example\n");
  ASSERT_TRUE(RunTask((*p)->Update()).has_value());
  // Listeners are told on a task of their own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The loop ends as soon as the notice arrives and gives up after 5 seconds, so a lost notice
  // fails the check below instead of hanging the test.
  while (updates.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(updates.load(), 1);
  m.Host = "a.tracker.example";
  EXPECT_TRUE((*p)->Match(m, {}));
  // Gone from the server: the update fails and the set stays.
  std::filesystem::remove(nginx_->Dir() + "/www/ads.txt");
  auto gone = RunTask((*p)->Update());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "404 Not Found");
  EXPECT_TRUE((*p)->Match(m, {}));
  // The notifier refers to the local counter, so it is removed before the counter goes out of
  // scope.
  rules::provider::SetRuleUpdateNotifier(nullptr);
}

TEST_F(RulesNginxTest, GeoUpdateRefusesErrorPages) {
  // No file of this name is served, so nginx answers 404 and the update must fail at the download
  // step.
  component::geodata::SetGeoIpUrl(Url("missing.dat"));
  std::ofstream(home_ + "/GeoIP.dat") << "old";
  auto st = component::updater::UpdateGeoIp();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("can't download GeoIP database file: ")) << st.error().Message();
  // This time the download succeeds but the content is refused, which the different error prefix
  // shows.
  Serve("nocn.dat", std::string("\x0a\x04\x0a\x02US", 6));
  component::geodata::SetGeoIpUrl(Url("nocn.dat"));
  auto no_cn = component::updater::UpdateGeoIp();
  ASSERT_FALSE(no_cn.has_value());
  EXPECT_TRUE(no_cn.error().Message().starts_with("invalid GeoIP database file: ")) << no_cn.error().Message();
  // The file still reads "old", so neither the failed download nor the refused content overwrote
  // the database in use.
  std::ifstream in(home_ + "/GeoIP.dat");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  component::geodata::ResetForTest();
}

TEST_F(RulesNginxTest, DashboardArchives) {
  auto ui = component::updater::UIUpdater::New("dash", Url("ui.tgz"), "");
  ASSERT_TRUE(ui.has_value()) << ui.error().Message();
  // The common top directory "site" is stripped, so site/index.html ends up as dash/index.html.
  // The link entry is left out without failing the archive.
  Serve("ui.tgz", TarGz({{"site/index.html", "<html>"}, {"site/pw->/etc/passwd", ""}}));
  ASSERT_TRUE((*ui)->DownloadUI().has_value());
  EXPECT_TRUE(std::filesystem::exists(home_ + "/dash/index.html"));
  // symlink_status looks at the link itself. Following it would test /etc/passwd instead of what
  // was unpacked.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home_ + "/dash/pw")));
  // The names try a leading "..", an absolute path, and a ".." in the middle that climbs out only
  // once the path is resolved.
  for (const char* bad : {"../evil.html", "/abs/evil.html", "site/../../evil.html"}) {
    // A valid entry comes first, so one bad name has to fail the archive even after a good one.
    Serve("ui.tgz", TarGz({{"ok.html", "ok"}, {bad, "x"}}));
    auto st = (*ui)->DownloadUI();
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_TRUE(st.error().Message().starts_with("can't extract compressed file: invalid file path: "))
        << st.error().Message();
    // The index.html of the first archive is still there, so a refused archive does not cost the
    // installed dashboard. Seen from dash, "../evil.html" would land directly in the home
    // directory, which is where the next check looks.
    EXPECT_TRUE(std::filesystem::exists(home_ + "/dash/index.html"));
    EXPECT_FALSE(std::filesystem::exists(home_ + "/evil.html"));
  }
}

}  // namespace
}  // namespace bk
