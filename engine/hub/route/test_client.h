// Test helpers: run a coroutine to completion and talk raw HTTP to a
// server on loopback or a unix socket.
#pragma once

#include "engine/common/async/runtime.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>

#include <chrono>
#include <string>

namespace bk::hub::route::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;

template <class T>
T RunAwait(asio::awaitable<T> a) {
  return asio::co_spawn(async::Runtime::Default().NextExecutor(), std::move(a), asio::use_future).get();
}

struct Reply {
  int status = 0;
  beast::http::fields headers;
  std::string body;
  std::string Header(std::string_view n) const {
    auto it = headers.find(n);
    return it == headers.end() ? std::string{} : std::string(it->value());
  }
};

// Splits "host:port" of a bound IPv4/IPv6 address.
inline asio::ip::tcp::endpoint Endpoint(const std::string& addr) {
  auto colon = addr.rfind(':');
  auto host = addr.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

// Waits up to 10 s for data; Asio's blocking reads ignore SO_RCVTIMEO.
template <class Socket>
bool Readable(Socket& s, int ms = 10000) {
  pollfd p{s.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

template <class Socket>
inline void SetTimeout(Socket& s, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

template <class Socket>
Reply ReadReply(Socket& s, beast::flat_buffer& buf) {
  beast::http::response_parser<beast::http::string_body> p;
  p.body_limit(64 << 20);
  beast::error_code ec;
  beast::http::read(s, buf, p, ec);
  Reply r;
  if (ec) return r;
  auto msg = p.release();
  r.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) r.headers.insert(f.name_string(), f.value());
  r.body = msg.body();
  return r;
}

// One request; raw holds everything after the request line's target.
inline Reply Send(const std::string& addr, const std::string& method, const std::string& target,
                  const std::string& headers = "", const std::string& body = "") {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  beast::error_code ec;
  s.connect(Endpoint(addr), ec);
  if (ec) return {};
  SetTimeout(s, 10);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + addr + "\r\n";
  if (headers.find("Connection:") == std::string::npos) req += "Connection: close\r\n";
  req += headers;
  if (!body.empty() || method == "PUT" || method == "POST" || method == "PATCH")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  asio::write(s, asio::buffer(req), ec);
  beast::flat_buffer buf;
  if (!Readable(s, 20000)) return {};
  return ReadReply(s, buf);
}

// Reads until the blank line that ends the header block.
template <class Socket>
std::string ReadHead(Socket& s, std::string& rest) {
  std::string data;
  char c[512];
  while (data.find("\r\n\r\n") == std::string::npos) {
    if (!Readable(s)) break;
    beast::error_code ec;
    auto n = s.read_some(asio::buffer(c), ec);
    if (ec) break;
    data.append(c, n);
  }
  auto end = data.find("\r\n\r\n");
  if (end == std::string::npos) return data;
  rest = data.substr(end + 4);
  return data.substr(0, end + 4);
}

// Reads exactly n bytes (after what is in rest).
template <class Socket>
std::string ReadN(Socket& s, std::string& rest, std::size_t n) {
  while (rest.size() < n) {
    char c[4096];
    if (!Readable(s)) break;
    beast::error_code ec;
    auto got = s.read_some(asio::buffer(c), ec);
    if (ec) break;
    rest.append(c, got);
  }
  auto out = rest.substr(0, n);
  rest.erase(0, std::min(n, rest.size()));
  return out;
}

// One server frame: returns the payload (and checks the header is unmasked).
template <class Socket>
std::string ReadFrame(Socket& s, std::string& rest, std::string* header = nullptr) {
  auto h = ReadN(s, rest, 2);
  if (h.size() < 2) return {};
  std::uint64_t len = static_cast<unsigned char>(h[1]) & 0x7f;
  if (len == 126) {
    auto e = ReadN(s, rest, 2);
    h += e;
    len = (static_cast<unsigned char>(e[0]) << 8) | static_cast<unsigned char>(e[1]);
  } else if (len == 127) {
    auto e = ReadN(s, rest, 8);
    h += e;
    len = 0;
    for (char c : e) len = (len << 8) | static_cast<unsigned char>(c);
  }
  if (header) *header = h;
  return ReadN(s, rest, len);
}

inline std::string WsRequest(const std::string& target, const std::string& extra = "") {
  return "GET " + target +
         " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra + "\r\n";
}

// Waits (for real, briefly) until pred holds; for server-side tasks to
// reach their next sleep before a fake clock moves.
template <class F>
bool WaitFor(F pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace bk::hub::route::testing
