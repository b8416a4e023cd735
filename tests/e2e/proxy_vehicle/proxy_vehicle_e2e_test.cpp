// The HTTP vehicle's conditional downloads against nginx: 200 with an
// ETag, 304 while the file is unchanged, 200 again after it changed.
#include "engine/component/http/http.h"
#include "engine/component/resource/vehicle.h"
#include "tests/support/peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace bk::component::resource {
namespace {

// Each call gets a context of its own and runs it until no work is left, so the future is ready
// when get is called. get also rethrows whatever the task threw.
template <class T>
T RunTask(awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

class VehicleNginxE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "nginx drops privileges and needs root";
    auto p = support::Peer::Start(support::NginxPeer());
    ASSERT_TRUE(p) << p.error().Message();
    nginx_ = std::move(*p);
    cache_ = profile::cachefile::CacheFile::Open(nginx_->Dir() + "/cache.db");
    // The engine's own HTTP requests, headers passed through.
    SetHttpFetch([this](HttpRequest req) -> awaitable<Result<HttpResponse>> {
      // A 0 is entered before the request and replaced once an answer arrives, so a request that
      // failed would stay visible as 0. Using back() after the co_await relies on requests running
      // one at a time, as they do here.
      statuses_.push_back(0);
      auto r = co_await http::HttpRequest(Context::Background(), req.url, "GET", req.header, std::nullopt);
      if (!r) co_return Fail(r.error());
      statuses_.back() = r->StatusCode;
      co_return HttpResponse{r->StatusCode, r->Status, std::move(r->Body), std::move(r->Headers)};
    });
  }
  // The hook captures the fixture, so it must be gone before the fixture is destroyed.
  void TearDown() override { SetHttpFetch(nullptr); }
  void Serve(const std::string& body) { std::ofstream(nginx_->Dir() + "/www/list.yaml", std::ios::trunc) << body; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(nginx_->Port()) + "/list.yaml"; }

  std::unique_ptr<support::Peer> nginx_;
  profile::cachefile::CacheFilePtr cache_;
  std::vector<int> statuses_;
};

TEST_F(VehicleNginxE2E, ETagCycles) {
  Serve("payload: [a]\n");
  // The last argument is the size limit; with 0 the body comes through whole.
  HTTPVehicle v(Url(), nginx_->Dir() + "/home/providers/list.yaml", "", {}, std::chrono::seconds(20), 0);
  v.SetCacheFile(cache_);
  auto first = RunTask(v.Read(Context::Background(), {}));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(std::string(first->data.begin(), first->data.end()), "payload: [a]\n");
  // The ETag is stored under the URL, next to the hash of the content it belongs to.
  EXPECT_FALSE(cache_->GetETagWithHash(Url()).ETag.empty());
  ASSERT_TRUE(RunTask(v.Write(first->data)));

  // Two rounds show that a 304 does not use up the stored ETag. An unchanged file is reported as
  // success with empty data and the old hash, so callers must not take empty data for an empty
  // file.
  for (int i = 0; i < 2; ++i) {
    auto same = RunTask(v.Read(Context::Background(), first->hash));
    ASSERT_TRUE(same) << same.error().Message();
    EXPECT_TRUE(same->data.empty());
    EXPECT_TRUE(same->hash.Equal(first->hash));
  }
  // nginx's ETag follows size and time; a longer body changes it.
  Serve("payload: [a, b, c]\n");
  // The old hash is passed again, yet the new ETag brings a full answer with its own hash, which
  // the next read then uses.
  auto changed = RunTask(v.Read(Context::Background(), first->hash));
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(std::string(changed->data.begin(), changed->data.end()), "payload: [a, b, c]\n");
  auto again = RunTask(v.Read(Context::Background(), changed->hash));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->hash.Equal(changed->hash));
  // One entry per read: the first download, two unchanged reads, the changed file, and one more
  // unchanged read.
  EXPECT_EQ(statuses_, (std::vector<int>{200, 304, 304, 200, 304}));

  struct stat st {};
  ASSERT_EQ(::stat((nginx_->Dir() + "/home/providers/list.yaml").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(VehicleNginxE2E, SizeLimitCutsTheBody) {
  Serve(std::string(2 << 20, 'x'));
  // nginx serves 2 << 20 = 2097152 bytes and the limit is 1 << 20 = 1048576. The read succeeds
  // with exactly the first half, so reaching the limit is not reported as an error.
  HTTPVehicle v(Url(), nginx_->Dir() + "/l.yaml", "", {}, std::chrono::seconds(20), 1 << 20);
  v.SetCacheFile(cache_);
  auto r = RunTask(v.Read(Context::Background(), {}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->data.size(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace bk::component::resource
