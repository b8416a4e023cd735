// The updaters' HTTP GET. The engine's request helper (which routes through
// the rules) installs itself here; until it does, downloads fail.
#pragma once

#include "engine/common/errors/error.h"

#include <chrono>
#include <functional>
#include <string>

namespace bk::component::updater {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

using HttpGet = std::function<Result<HttpAnswer>(const std::string& url, std::chrono::seconds timeout)>;
void SetHttpGet(HttpGet get);

inline constexpr std::chrono::seconds kDownloadTimeout{90};

// GET url within 90 s.
Result<HttpAnswer> Get(const std::string& url);
// The body whatever the status.
Result<std::string> DownloadForBytes(const std::string& url);

}  // namespace bk::component::updater
