// Content sources of providers: a local file, or a download stored in the
// provider's file.
#pragma once

#include "engine/component/profile/cachefile/cachefile.h"
#include "engine/constant/provider/provider.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bk::component::resource {

using constant::awaitable;

class FileVehicle : public constant::provider::Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return ""; }
  // The whole file and its digest; a missing file is an error.
  awaitable<Result<constant::provider::VehicleContent>> Read(ContextPtr ctx, utils::HashType held) override;
  constant::provider::VehicleType Type() const override { return constant::provider::VehicleType::File; }
  std::string Url() const override { return ""; }
  awaitable<Status> Write(std::vector<std::uint8_t> data) override;

 private:
  std::string path_;
};

using Header = std::map<std::string, std::vector<std::string>>;

struct HttpRequest {
  std::string url;
  Header header;
  std::string proxy;  // outbound name, empty for the rules' choice
  std::chrono::milliseconds timeout{0};
  std::int64_t size_limit = 0;  // bytes of body read; 0 or less: no limit
};

struct HttpResponse {
  int status = 0;
  std::string status_line;  // "404 Not Found"
  std::string body;
  Header header;  // canonical names ("Etag" and "ETag" are both looked up)
};

// The cap on a body when a vehicle has no size limit of its own; it counts
// the body as handed over, after any content decoding.
inline constexpr std::int64_t kDefaultSizeLimit = std::int64_t{128} << 20;
// Mode of downloaded files (before umask).
inline constexpr unsigned kDownloadFileMode = 0644;

// "etag-support": conditional downloads and their records in the cache
// file. On at start.
void SetETagSupport(bool on);
bool ETagSupport();

// The engine's HTTP request helper installs itself here; until then HTTP
// vehicles fail with "no HTTP client for downloads".
using HttpFetch = std::function<awaitable<Result<HttpResponse>>(HttpRequest)>;
void SetHttpFetch(HttpFetch fetch);

class HTTPVehicle : public constant::provider::Vehicle {
 public:
  // Sees every response before its status is examined.
  using ResponseObserver = std::function<void(const HttpResponse&)>;

  HTTPVehicle(std::string url, std::string path, std::string proxy, Header header, std::chrono::milliseconds timeout,
              std::int64_t size_limit)
      : url_(std::move(url)),
        path_(std::move(path)),
        proxy_(std::move(proxy)),
        header_(std::move(header)),
        timeout_(timeout),
        size_limit_(size_limit) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  // Only a 2xx answer is content; any other status is an error naming it,
  // except 304 to a conditional request, which answers held and no data.
  awaitable<Result<constant::provider::VehicleContent>> Read(ContextPtr ctx, utils::HashType held) override;
  void SetInRead(ResponseObserver f) { inRead_ = std::move(f); }
  // The ETag records' file; the process-wide one when not set.
  void SetCacheFile(profile::cachefile::CacheFilePtr c) { cache_ = std::move(c); }
  constant::provider::VehicleType Type() const override { return constant::provider::VehicleType::HTTP; }
  std::string Url() const override { return url_; }
  awaitable<Status> Write(std::vector<std::uint8_t> data) override;

 private:
  std::string url_;
  std::string path_;
  std::string proxy_;
  Header header_;
  std::chrono::milliseconds timeout_;
  std::int64_t size_limit_;
  ResponseObserver inRead_;
  profile::cachefile::CacheFilePtr cache_;
};

}  // namespace bk::component::resource
