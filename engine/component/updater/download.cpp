/*
 * Keeps one replaceable HTTP function for the updaters and sends their downloads through it,
 * failing while none is installed.
 */
#include "engine/component/updater/download.h"

#include <atomic>
#include <memory>

namespace bk::component::updater {
namespace {

std::atomic<std::shared_ptr<const HttpGet>> g_get{nullptr};

}  // namespace

void SetHttpGet(HttpGet get) { g_get.store(get ? std::make_shared<const HttpGet>(std::move(get)) : nullptr); }

Result<HttpAnswer> Get(const std::string& url) {
  // The local shared_ptr keeps the function alive for the whole request even if SetHttpGet
  // replaces it meanwhile.
  const auto get = g_get.load();
  if (get == nullptr) return Fail("no HTTP client for downloads");
  if (url.empty()) return Fail("empty download address");
  return (*get)(url, kDownloadTimeout);
}

Result<std::string> DownloadForBytes(const std::string& url) {
  BK_TRY(auto answer, Get(url));
  return std::move(answer.body);
}

}  // namespace bk::component::updater
