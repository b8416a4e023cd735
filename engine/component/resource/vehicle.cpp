#include "engine/component/resource/vehicle.h"

#include "engine/component/resource/safe_write.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>

namespace bk::component::resource {
namespace {

std::atomic<std::shared_ptr<const HttpFetch>> g_fetch{nullptr};

}  // namespace

void SetHttpFetch(HttpFetch fetch) {
  g_fetch.store(fetch ? std::make_shared<const HttpFetch>(std::move(fetch)) : nullptr);
}

awaitable<Result<constant::provider::VehicleContent>> FileVehicle::Read(ContextPtr, utils::HashType) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) co_return Fail(fmt::format("open {}: no such file or directory", path_));
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  constant::provider::VehicleContent c;
  c.data.assign(data.begin(), data.end());
  c.hash = utils::MakeHash(data);
  co_return c;
}

awaitable<Status> FileVehicle::Write(std::vector<std::uint8_t> data) {
  co_return SafeWrite(path_, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), 0666, true);
}

awaitable<Result<constant::provider::VehicleContent>> HTTPVehicle::Read(ContextPtr, utils::HashType) {
  const auto fetch = g_fetch.load();
  if (fetch == nullptr) co_return Fail("no HTTP client for downloads");
  HttpRequest req{url_, header_, proxy_, timeout_, size_limit_};
  auto resp = co_await (*fetch)(std::move(req));
  if (!resp) co_return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) co_return Fail(resp->status_line);
  if (size_limit_ > 0 && resp->body.size() > static_cast<std::size_t>(size_limit_)) {
    resp->body.resize(static_cast<std::size_t>(size_limit_));
  }
  constant::provider::VehicleContent c;
  c.data.assign(resp->body.begin(), resp->body.end());
  c.hash = utils::MakeHash(resp->body);
  co_return c;
}

awaitable<Status> HTTPVehicle::Write(std::vector<std::uint8_t> data) {
  co_return SafeWrite(path_, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), 0666, true);
}

}  // namespace bk::component::resource
