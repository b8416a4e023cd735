// A cross-origin request from headless Chromium: the page comes from
// http://localhost:<port>, the API is called as http://127.0.0.1:<port>,
// so the browser sends a CORS preflight before the PATCH.
#include "engine/hub/route/server.h"
#include "engine/hub/route/test_client.h"
#include "engine/hub/route/test_source.h"
#include "tests/support/free_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace bk::hub::route {
namespace {

using namespace testing;
using Millis = std::chrono::milliseconds;

class ControllerChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    auto d = support::TempDir::Create("ctrl-chromium");
    ASSERT_TRUE(d);
    dir = std::move(*d);
    src = std::make_shared<FakeSource>();
    SetSource(src);
  }
  void TearDown() override {
    // The servers are closed before the source is taken away, so no request is handled without
    // one.
    RunAwait(CloseServers());
    SetUIPath("");
    SetSource(nullptr);
  }
  // Serves the page and the API, loads the page, and gives the DOM text.
  std::string Load(std::vector<std::string> allow_origins) {
    // The port is picked in advance, because the page text must contain it before the server is
    // started.
    auto port = support::FreePort();
    EXPECT_TRUE(port);
    // The body starts as "pending" and the script replaces it with "status N" or "failed ...", so
    // the DOM text tells a finished request from one that never ended. The PATCH method, the
    // Authorization header and the JSON content type are each enough to require a preflight.
    std::string page = "<html><body>pending<script>"
                       "fetch('http://127.0.0.1:" + std::to_string(*port) + "/configs', {method: 'PATCH', "
                       "headers: {'Authorization': 'Bearer s3cret', 'Content-Type': 'application/json'}, "
                       "body: '{\"mode\": \"direct\"}'})"
                       ".then(r => { document.body.textContent = 'status ' + r.status; })"
                       ".catch(e => { document.body.textContent = 'failed ' + e; });"
                       "</script></body></html>";
    EXPECT_TRUE(dir->Write("ui/page.html", page));
    SetUIPath(dir->Sub("ui"));
    Config cfg;
    cfg.Addr = "127.0.0.1:" + std::to_string(*port);
    cfg.Secret = "s3cret";
    cfg.Cors.AllowOrigins = std::move(allow_origins);
    RunAwait(ReCreateServerAndWait(cfg));
    // --dump-dom prints the DOM after scripts have run, and the virtual time budget gives the
    // fetch time to finish first. The profile directory is inside the temporary directory, so runs
    // share no browser state.
    std::vector<std::string> argv = {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                         "--no-first-run", "--user-data-dir=" + dir->Sub("profile"),
                                         "--virtual-time-budget=5000", "--dump-dom",
                                     "http://localhost:" + std::to_string(*port) + "/ui/page.html"};
    auto p = support::Subprocess::Start(argv);
    EXPECT_TRUE(p);
    if (!p) return {};
    auto rc = (*p)->Wait(Millis(60000));
    // A browser that hangs is stopped after a minute, and whatever it printed is still returned
    // for the failure message.
    if (!rc) (*p)->Stop();
    (*p)->WaitForOutputEnd(Millis(2000));
    return (*p)->Output();
  }
  std::unique_ptr<support::TempDir> dir;
  std::shared_ptr<FakeSource> src;
};

TEST_F(ControllerChromium, PreflightLetsAnAllowedOriginPatch) {
  // The port differs from run to run, so the allowed origin uses a wildcard for it.
  auto dom = Load({"http://localhost:*"});
  EXPECT_NE(dom.find("status 204"), std::string::npos) << dom;
  // ASSERT, because the next line indexes the first patch.
  ASSERT_EQ(src->patches.size(), 1u);
  EXPECT_EQ(src->patches[0]["mode"], "direct");
}

TEST_F(ControllerChromium, OtherOriginsAreStoppedByThePreflight) {
  auto dom = Load({"https://dashboard.example"});
  // fetch rejects with a TypeError when the preflight does not allow the origin. The empty patch
  // list then shows that the PATCH itself did not reach the source.
  EXPECT_NE(dom.find("failed TypeError"), std::string::npos) << dom;
  EXPECT_TRUE(src->patches.empty());
}

}  // namespace
}  // namespace bk::hub::route
