// The request and answer types every controller route works on, whatever
// the transport (HTTP/1.1 over TCP, a unix socket or TLS, or HTTP/2).
#pragma once

#include "engine/common/errors/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bk::hub::route {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;
namespace http = boost::beast::http;

// A connection taken over from the HTTP server (WebSocket). Writes go out
// in order; Close ends the connection.
class RawConn {
 public:
  virtual ~RawConn() = default;
  virtual awaitable<Status> Write(std::string_view data) = 0;
  virtual void Close() = 0;
};
using RawConnPtr = std::shared_ptr<RawConn>;

struct Request {
  std::string method;       // as sent
  unsigned version = 11;    // 10, 11 or 20
  std::string target;       // path and query as sent
  std::string path;         // raw (still percent-encoded) path
  std::string rawQuery;
  http::fields headers;
  std::string body;
  std::string remote;       // peer address text, empty for a unix socket
  // Route parameters (raw segments) and values that middleware hands on.
  std::map<std::string, std::string, std::less<>> params;
  std::map<std::string, std::any, std::less<>> values;
  // Fires when the client goes away (where the transport can tell).
  std::stop_token clientGone;

  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // First value of a query parameter, decoded; empty when absent.
  std::string Query(std::string_view name) const;
  std::optional<std::string> QueryValue(std::string_view name) const;
  std::string Param(std::string_view name) const;
};

// What a route writes. Without Flush the answer is sent whole after the
// handler returns; Flush sends the status and headers (first time) and
// what was written so far, for streams.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  http::fields& Headers() { return headers_; }
  void SetHeader(std::string_view name, std::string_view value) { headers_.set(name, value); }
  void WriteHeader(http::status s) {
    if (!statusSet_) status_ = s;
    statusSet_ = true;
  }
  void Write(std::string_view data) { body_.append(data); }
  http::status Status() const { return status_; }
  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }

  virtual awaitable<bk::Status> Flush() = 0;
  // Takes the connection over (HTTP/1.1 only); the server then neither
  // writes an answer nor reads further requests on it.
  virtual Result<RawConnPtr> Hijack() = 0;
  // Clears the connection's read and write time-outs (streams).
  virtual void ClearDeadlines() {}
  bool Started() const { return started_; }

 protected:
  http::fields headers_;
  http::status status_ = http::status::ok;
  bool statusSet_ = false;
  std::string body_;
  bool started_ = false;
};

using Handler = std::function<awaitable<void>(Request&, ResponseWriter&)>;
using Middleware = std::function<awaitable<void>(Request&, ResponseWriter&, const Handler& next)>;

// Percent-decodes s as a URL path segment ("+" stays "+").
std::optional<std::string> PathUnescape(std::string_view s);
// Percent-decodes a query component ("+" is a space).
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace bk::hub::route
