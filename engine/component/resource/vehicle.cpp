/*
 * Reads and stores provider content, either from a local file or over HTTP. An HTTP read goes
 * through the process-wide fetch function and, with ETag support on, through a cache record that
 * ties a URL's ETag to the hash of the content it came with. The caller's held hash decides
 * whether that record may be used, and a 304 then hands the same hash back without data. Both
 * vehicles store content through SafeWrite.
 */
#include "engine/component/resource/vehicle.h"

#include "engine/component/resource/safe_write.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>

namespace bk::component::resource {
namespace {

// Read loads its own shared_ptr, so a fetch in progress keeps its function alive while
// SetHttpFetch swaps in another.
std::atomic<std::shared_ptr<const HttpFetch>> g_fetch{nullptr};
std::atomic<bool> g_etag{true};

// Compares letter case away, since HTTP header names are case-insensitive but the Header map's
// keys are not.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string headerValue(const Header& h, std::string_view name) {
  for (const auto& [k, vs] : h)
    if (sameName(k, name) && !vs.empty()) return vs.front();
  return "";
}

}  // namespace

void SetETagSupport(bool on) { g_etag.store(on); }
bool ETagSupport() { return g_etag.load(); }

void SetHttpFetch(HttpFetch fetch) {
  // An empty function is stored as null, so Read needs just one check.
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
  co_return SafeWrite(path_, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), kDownloadFileMode, true);
}

awaitable<Result<constant::provider::VehicleContent>> HTTPVehicle::Read(ContextPtr, utils::HashType held) {
  const auto fetch = g_fetch.load();
  if (fetch == nullptr) co_return Fail("no HTTP client for downloads");
  // Read once, so that sending the condition and storing the record follow the same setting even
  // if it changes during the download.
  const bool etag = ETagSupport();
  auto cache = cache_;
  if (etag && !cache) cache = profile::cachefile::Cache();

  // The configured headers stay as they are; the request gets a copy.
  Header header = header_;
  bool conditional = false;
  if (etag && held.IsValid()) {
    auto rec = cache->GetETagWithHash(url_);
    // A 304 is answered with held, so the ETag may be sent only if it was recorded for exactly
    // that content.
    if (rec.Hash.Equal(held) && !rec.ETag.empty()) {
      // Drops any spelling of the header; otherwise a configured "if-none-match" would be sent
      // beside this one.
      std::erase_if(header, [](const auto& kv) { return sameName(kv.first, "If-None-Match"); });
      header["If-None-Match"] = {rec.ETag};
      conditional = true;
    }
  }
  const std::int64_t limit = size_limit_ > 0 ? size_limit_ : kDefaultSizeLimit;
  HttpRequest req{url_, std::move(header), proxy_, timeout_, limit};
  auto resp = co_await (*fetch)(std::move(req));
  if (!resp) co_return Fail(resp.error());
  if (inRead_) inRead_(*resp);
  if (resp->status == 304 && conditional) {
    constant::provider::VehicleContent c;
    c.hash = held;
    co_return c;
  }
  if (resp->status < 200 || resp->status > 299) co_return Fail(resp->status_line);
  // The hash below covers the cut body: with limit 4, "abcdefgh" becomes "abcd" and is hashed as
  // such.
  if (resp->body.size() > static_cast<std::size_t>(limit)) resp->body.resize(static_cast<std::size_t>(limit));
  constant::provider::VehicleContent c;
  c.data.assign(resp->body.begin(), resp->body.end());
  c.hash = utils::MakeHash(resp->body);
  // Stored even when the answer has no ETag: the empty one replaces the old record, and the next
  // request is then unconditional.
  if (etag) cache->SetETagWithHash(url_, {c.hash, headerValue(resp->header, "ETag"), DefaultClock().Now()});
  co_return c;
}

awaitable<Status> HTTPVehicle::Write(std::vector<std::uint8_t> data) {
  co_return SafeWrite(path_, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), kDownloadFileMode, true);
}

}  // namespace bk::component::resource
