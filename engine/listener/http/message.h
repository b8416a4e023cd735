// HTTP/1.x messages as the proxy server reads and writes them: request and
// response heads, header maps in canonical field form, and body framing.
#pragma once

#include "engine/common/net/buffered_conn.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bk::listener::http {

using net::awaitable;

// "content-type" -> "Content-Type"; names with non-token bytes stay as given.
std::string CanonicalKey(std::string_view name);

class Header {
 public:
  // The first value, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  // Replaces every earlier value.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  // "Name: value\r\n" for every field.
  void AppendTo(std::string& out) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

enum class BodyKind { kNone, kLength, kChunked, kUntilClose };

struct Body {
  BodyKind kind = BodyKind::kNone;
  std::uint64_t length = 0;
};

struct Request {
  std::string method;
  std::string target;  // as on the request line
  int major = 1;
  int minor = 1;
  Header header;
  std::string host;  // the Host field, or the URL's host
  // The target split as a URL: scheme and host are empty for a path.
  std::string scheme;
  std::string url_host;
  std::string request_uri;  // path and query, "/" at least
  Body body;
  std::string remote_addr;
};

struct Response {
  int major = 1;
  int minor = 1;
  int status = 0;
  std::string reason;
  Header header;
  Body body;
  bool close = false;
};

// Why a message could not be read: kBadFraming is a readable head whose
// body length is ambiguous.
const Error& ErrBadFraming();  // "invalid message framing"

awaitable<Result<Request>> ReadRequest(net::BufferedConn& c);
// method is the request's: a HEAD answer has no body.
awaitable<Result<Response>> ReadResponse(net::BufferedConn& c, std::string_view method);

std::string_view StatusText(int code);
bool StatusHasBody(int code);

// Copies a body in the given framing from src to dst, re-chunking when
// chunked_out is set.
awaitable<Status> CopyBody(net::BufferedConn& src, net::Conn& dst, const Body& body, bool chunked_out);
// Reads a body and throws it away.
awaitable<Status> DiscardBody(net::BufferedConn& src, const Body& body);

}  // namespace bk::listener::http
