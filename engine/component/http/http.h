// HTTP requests the engine makes for itself (provider contents, geo data,
// the dashboard): connections enter the dispatcher as internal ones so the
// rules decide their way, and dial directly while there is no dispatcher.
#pragma once

#include "engine/common/net/conn.h"
#include "engine/constant/context.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bk::http {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;

struct option {
  std::string specialProxy;
  // Bytes of body kept; reading stops there. 0: the whole body.
  std::int64_t bodyLimit = 0;
};
using Option = std::function<void(option&)>;
inline Option WithSpecialProxy(std::string name) {
  return [name = std::move(name)](option& o) { o.specialProxy = name; };
}
inline Option WithBodyLimit(std::int64_t n) {
  return [n](option& o) { o.bodyLimit = n; };
}

// Opens an internal connection to "host:port" through the dispatcher
// (straight to the named outbound when specialProxy is set). Installed by
// the dispatcher; an error makes the request dial directly.
using InnerDialer = std::function<Result<net::ConnPtr>(const std::string& address, const std::string& specialProxy)>;
void SetInnerDialer(InnerDialer d);
// The user agent for requests that do not set one ("global-ua").
void SetUserAgent(std::string ua);
std::string UserAgent();

using Header = std::map<std::string, std::vector<std::string>>;

struct Response {
  int StatusCode = 0;
  // "200 OK"
  std::string Status;
  Header Headers;
  std::string Body;
  // The URL of the last request after redirects.
  std::string URL;
};

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

awaitable<Result<Response>> HttpRequest(ContextPtr ctx, std::string url, std::string method, Header header,
                                        std::optional<std::string> body, std::vector<Option> opts = {});

}  // namespace bk::http
