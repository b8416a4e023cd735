/*
 * Tests both vehicles without a network. The HTTP fixture installs a fetch that stores each
 * request in seen_ and answers with whatever next_ holds, so a test sets next_, runs Read and then
 * checks both the result and the request. Fetch function and ETag switch are process-wide, so
 * TearDown puts them back for the next test. The file vehicle runs against a real temporary
 * folder.
 */
#include "engine/component/resource/vehicle.h"

#include "engine/component/resource/safe_write.h"
#include "tests/support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace bk::component::resource {
namespace {

template <class T>
T RunTask(awaitable<T> a) {
  // Each call gets its own io_context; run returns once the task has finished, so get does not
  // block and rethrows whatever the task threw.
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

std::string Text(const constant::provider::VehicleContent& c) { return std::string(c.data.begin(), c.data.end()); }

// A scripted fetch that records what it was asked.
class HTTPVehicleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::move(*support::TempDir::Create("veh"));
    cache_ = profile::cachefile::CacheFile::Open(dir_->Sub("cache.db"));
    // The function captures the fixture and is stored globally, so TearDown must remove it before
    // the fixture is destroyed.
    SetHttpFetch([this](HttpRequest req) -> awaitable<Result<HttpResponse>> {
      seen_.push_back(req);
      co_return next_;
    });
  }
  void TearDown() override {
    SetHttpFetch(nullptr);
    SetETagSupport(true);
  }
  std::unique_ptr<HTTPVehicle> Vehicle(std::int64_t limit = 0, Header h = {}) {
    // The URL is the same for each vehicle of a test, so they share one ETag record in cache_.
    auto v = std::make_unique<HTTPVehicle>("http://127.0.0.1/r.txt", dir_->Sub("r.txt"), "proxy-a", std::move(h),
                                           std::chrono::seconds(20), limit);
    v->SetCacheFile(cache_);
    return v;
  }
  // Looks up the exact spelling that Read writes; "" means that request i carried no condition of
  // Read's own. An index with no request throws.
  std::string IfNoneMatch(std::size_t i) {
    auto it = seen_.at(i).header.find("If-None-Match");
    return it == seen_.at(i).header.end() ? "" : it->second.at(0);
  }

  std::unique_ptr<support::TempDir> dir_;
  profile::cachefile::CacheFilePtr cache_;
  HttpResponse next_;
  std::vector<HttpRequest> seen_;
};

// Walks one vehicle with a limit of 4 through a success, a 404, a 304 and a missing client, and
// checks the limit that a second vehicle sends.
TEST_F(HTTPVehicleTest, StatusesAndLimit) {
  auto v = Vehicle(4, {{"X-A", {"1"}}});
  next_ = {200, "200 OK", "abcdefgh", {}};
  auto ok = RunTask(v->Read(Context::Background(), {}));
  ASSERT_TRUE(ok.has_value());
  // The scripted fetch ignores size_limit and hands over eight bytes, so it is Read that cuts the
  // body to four, and the hash must match the cut text.
  EXPECT_EQ(Text(*ok), "abcd");
  EXPECT_EQ(ok->hash, utils::MakeHash(std::string_view("abcd")));
  EXPECT_EQ(seen_[0].proxy, "proxy-a");
  EXPECT_EQ(seen_[0].size_limit, 4);
  EXPECT_EQ(seen_[0].header.at("X-A"), std::vector<std::string>{"1"});
  next_ = {404, "404 Not Found", "<html>", {}};
  auto nf = RunTask(v->Read(Context::Background(), {}));
  ASSERT_FALSE(nf.has_value());
  EXPECT_EQ(nf.error().Message(), "404 Not Found");
  // 304 to a request that was not conditional is an error.
  next_ = {304, "304 Not Modified", "", {}};
  // No held hash was given, so the request was plain and 304 ends in the error for statuses
  // outside 200 to 299.
  EXPECT_FALSE(RunTask(v->Read(Context::Background(), {})).has_value());
  // Without a limit of its own the default cap applies.
  RunTask(Vehicle()->Read(Context::Background(), {}));
  // Vehicle() passes limit 0, which Read turns into 128 << 20 = 134217728 bytes.
  EXPECT_EQ(seen_.back().size_limit, kDefaultSizeLimit);
  SetHttpFetch(nullptr);
  EXPECT_EQ(RunTask(v->Read(Context::Background(), {})).error().Message(), "no HTTP client for downloads");
}

// Follows one ETag record through four reads: stored, used for a 304, passed over for a foreign
// hash, then emptied by an answer without an ETag. The configured lower-case header shows when
// Read replaces a user's own condition and when it leaves it alone.
TEST_F(HTTPVehicleTest, ETagCycle) {
  auto v = Vehicle(0, {{"if-none-match", {"configured"}}});
  std::vector<int> observed;
  v->SetInRead([&](const HttpResponse& r) { observed.push_back(r.status); });
  // A first download is never conditional.
  next_ = {200, "200 OK", "v1", {{"Etag", {"\"e1\""}}}};
  auto first = RunTask(v->Read(Context::Background(), {})).value();
  // Without a held hash the configured header goes out untouched.
  EXPECT_EQ(seen_[0].header.at("if-none-match")[0], "configured");
  // The answer spelled it "Etag"; the lookup ignores case, so the value is recorded all the same.
  EXPECT_EQ(cache_->GetETagWithHash("http://127.0.0.1/r.txt").ETag, "\"e1\"");
  // With the held hash the request is conditional and 304 keeps the hash.
  next_ = {304, "304 Not Modified", "", {}};
  auto same = RunTask(v->Read(Context::Background(), first.hash));
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_TRUE(same->data.empty());
  EXPECT_TRUE(same->hash.Equal(first.hash));
  EXPECT_EQ(IfNoneMatch(1), "\"e1\"");
  // The configured spelling was erased from the request's copy only; the vehicle's own headers
  // still have it.
  EXPECT_EQ(seen_[1].header.count("if-none-match"), 0u);
  // Another held hash: not conditional.
  next_ = {200, "200 OK", "v2", {}};
  auto second = RunTask(v->Read(Context::Background(), utils::MakeHash(std::string_view("other")))).value();
  // The record belongs to the hash of "v1", not "other", so Read adds nothing. The configured
  // "if-none-match" is in this request, but this lookup is case-sensitive and does not see it.
  EXPECT_EQ(IfNoneMatch(2), "");
  EXPECT_EQ(Text(second), "v2");
  // That answer had no ETag: the record holds an empty one, so no condition.
  EXPECT_EQ(cache_->GetETagWithHash("http://127.0.0.1/r.txt").ETag, "");
  RunTask(v->Read(Context::Background(), second.hash));
  // The hash matches the record this time; the empty ETag alone prevents the condition.
  EXPECT_EQ(IfNoneMatch(3), "");
  // The observer saw the 304 as well, since it runs before the status is judged.
  EXPECT_EQ(observed, (std::vector<int>{200, 304, 200, 200}));
}

TEST_F(HTTPVehicleTest, ETagSupportOff) {
  auto v = Vehicle();
  next_ = {200, "200 OK", "v1", {{"Etag", {"\"e1\""}}}};
  auto first = RunTask(v->Read(Context::Background(), {})).value();
  SetETagSupport(false);
  next_ = {304, "304 Not Modified", "", {}};
  // The held hash matches the stored record, yet with support off no condition is sent, so the 304
  // counts as an error.
  auto r = RunTask(v->Read(Context::Background(), first.hash));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "304 Not Modified");
  EXPECT_EQ(IfNoneMatch(1), "");
  // Nothing is written either.
  next_ = {200, "200 OK", "v2", {{"Etag", {"\"e2\""}}}};
  RunTask(v->Read(Context::Background(), {}));
  // Still "e1": the download of "v2" went through without touching the record.
  EXPECT_EQ(cache_->GetETagWithHash("http://127.0.0.1/r.txt").ETag, "\"e1\"");
}

// Starts with folders that do not exist, so the write has to create a/b before the file can be
// read back.
TEST(FileVehicle, ReadAndWrite) {
  auto dir = std::move(*support::TempDir::Create("veh"));
  FileVehicle v(dir->Sub("a/b/rules.txt"));
  auto missing = RunTask(v.Read(Context::Background(), {}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos);
  ASSERT_TRUE(RunTask(v.Write({'x', 'y'})).has_value());
  auto r = RunTask(v.Read(Context::Background(), {}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Text(*r), "xy");
  struct stat st{};
  ASSERT_EQ(::stat(dir->Sub("a/b").c_str(), &st), 0);
  // The folder is given 0755 by an explicit chmod, so this does not depend on the umask.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(dir->Sub("a/b/rules.txt").c_str(), &st), 0);
  // The file's mode does pass through the umask; 0644 comes out as long as the umask clears none
  // of its bits, as with 022.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A write that cannot complete leaves the old content.
  EXPECT_FALSE(SafeWrite(dir->Sub("a/b/rules.txt/sub"), "zz", 0666, false).has_value());
  // rules.txt is a regular file and cannot be the folder of rules.txt/sub, so no temporary could
  // be created there and the content stays "xy".
  EXPECT_EQ(Text(*RunTask(v.Read(Context::Background(), {}))), "xy");
}

}  // namespace
}  // namespace bk::component::resource
