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
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

std::string Text(const constant::provider::VehicleContent& c) { return std::string(c.data.begin(), c.data.end()); }

TEST(HTTPVehicle, StatusesAndLimit) {
  HttpResponse next;
  HttpRequest seen;
  SetHttpFetch([&](HttpRequest req) -> awaitable<Result<HttpResponse>> {
    seen = req;
    co_return next;
  });
  HTTPVehicle v("http://127.0.0.1/r.txt", "/nonexistent/r.txt", "proxy-a", {{"X-A", {"1"}}}, std::chrono::seconds(20),
                4);
  next = {200, "200 OK", "abcdefgh"};
  auto ok = RunTask(v.Read(Context::Background(), {}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(Text(*ok), "abcd");
  EXPECT_EQ(ok->hash, utils::MakeHash(std::string_view("abcd")));
  EXPECT_EQ(seen.proxy, "proxy-a");
  EXPECT_EQ(seen.header.at("X-A"), std::vector<std::string>{"1"});
  next = {404, "404 Not Found", "<html>"};
  auto nf = RunTask(v.Read(Context::Background(), {}));
  ASSERT_FALSE(nf.has_value());
  EXPECT_EQ(nf.error().Message(), "404 Not Found");
  next = {304, "304 Not Modified", ""};
  EXPECT_FALSE(RunTask(v.Read(Context::Background(), {})).has_value());
  SetHttpFetch(nullptr);
  EXPECT_EQ(RunTask(v.Read(Context::Background(), {})).error().Message(), "no HTTP client for downloads");
}

TEST(FileVehicle, ReadAndWrite) {
  auto dir = std::move(*support::TempDir::Create("veh"));
  FileVehicle v(dir->Sub("a/b/rules.txt"));
  EXPECT_FALSE(RunTask(v.Read(Context::Background(), {})).has_value());
  ASSERT_TRUE(RunTask(v.Write({'x', 'y'})).has_value());
  auto r = RunTask(v.Read(Context::Background(), {}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Text(*r), "xy");
  struct stat st{};
  ASSERT_EQ(::stat(dir->Sub("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A write that cannot complete leaves the old content.
  EXPECT_FALSE(SafeWrite(dir->Sub("a/b/rules.txt/sub"), "zz", 0666, false).has_value());
  EXPECT_EQ(Text(*RunTask(v.Read(Context::Background(), {}))), "xy");
}

}  // namespace
}  // namespace bk::component::resource
