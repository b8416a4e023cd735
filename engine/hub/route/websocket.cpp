/*
 * Turns an HTTP request into a WebSocket stream and frames what the server sends on it. wsUpgrade
 * checks the request headers, takes the raw connection from the response writer and answers with
 * the value from WsAcceptKey. After that, wsWriteServerMessage sends messages on the returned
 * connection, with headers built by WsFrameHeader.
 */
#include "engine/hub/route/websocket.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <openssl/sha.h>

namespace bk::hub::route {
namespace {

// The fixed string of RFC 6455 that both sides append to the key; a different value would make
// clients reject the answer.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

Result<RawConnPtr> Refuse(ResponseWriter& w, http::status s, std::string msg) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("Content-Length", std::to_string(msg.size()));
  w.WriteHeader(s);
  w.MutableBody() = msg;
  return Fail(std::move(msg));
}

}  // namespace

std::string WsAcceptKey(std::string_view key) {
  std::string in(key);
  in += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  namespace b64 = boost::beast::detail::base64;
  // The 20-byte SHA-1 digest gives 28 base64 characters.
  std::string out(b64::encoded_size(sizeof digest), '\0');
  out.resize(b64::encode(out.data(), digest, sizeof digest));
  return out;
}

std::string WsFrameHeader(std::uint8_t opcode, std::uint64_t len) {
  std::string h;
  // The top bit marks a final frame, so text (opcode 1) gives 0x81.
  h.push_back(static_cast<char>(0x80 | opcode));
  if (len <= 125) {
    h.push_back(static_cast<char>(len));
  } else if (len <= 65535) {
    // 126 announces a 16-bit big-endian length: 300 bytes are sent as 126, 0x01, 0x2C.
    h.push_back(static_cast<char>(126));
    h.push_back(static_cast<char>(len >> 8));
    h.push_back(static_cast<char>(len & 0xff));
  } else {
    h.push_back(static_cast<char>(127));
    // High byte first: 65536 becomes 127 followed by 00 00 00 00 00 01 00 00.
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  }
  return h;
}

bool IsWebSocketRequest(const Request& req) { return req.Header("Upgrade") == "websocket"; }

awaitable<Result<RawConnPtr>> wsUpgrade(Request& req, ResponseWriter& w) {
  if (req.method != "GET") co_return Refuse(w, http::status::method_not_allowed, "handshake error: bad HTTP request method");
  if (req.version < 11) co_return Refuse(w, http::status::http_version_not_supported, "handshake error: bad HTTP protocol version");
  if (req.Header("Host").empty() && req.Header(":authority").empty())
    co_return Refuse(w, http::status::bad_request, "handshake error: bad Host header");
  if (!boost::iequals(req.Header("Upgrade"), "websocket"))
    co_return Refuse(w, http::status::bad_request, "handshake error: bad Upgrade header");
  auto connection = req.Header("Connection");
  // Connection may be a list, so "keep-alive, Upgrade" is accepted too.
  if (connection != "Upgrade" && boost::to_lower_copy(connection).find("upgrade") == std::string::npos)
    co_return Refuse(w, http::status::bad_request, "handshake error: bad Connection header");
  auto key = req.Header("Sec-WebSocket-Key");
  // A 16-byte nonce is 24 characters in base64; only the length is checked.
  if (key.size() != 24) co_return Refuse(w, http::status::bad_request, "handshake error: bad Sec-WebSocket-Key header");
  if (req.Header("Sec-WebSocket-Version") != "13") {
    // A wrong version is answered with 426 and the supported one, a missing version with 400.
    if (req.HasHeader("Sec-WebSocket-Version")) {
      w.SetHeader("Sec-WebSocket-Version", "13");
      co_return Refuse(w, http::status::upgrade_required, "handshake error: bad Sec-WebSocket-Version header");
    }
    co_return Refuse(w, http::status::bad_request, "handshake error: bad Sec-WebSocket-Version header");
  }
  // Taken over only after the header checks, since Refuse answers through the response writer.
  auto conn = w.Hijack();
  if (!conn) co_return Refuse(w, http::status::internal_server_error, conn.error().Message());
  w.ClearDeadlines();
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  answer += WsAcceptKey(key);
  answer += "\r\nUpgrade: websocket\r\n\r\n";
  auto st = co_await (*conn)->Write(answer);
  if (!st) co_return Fail(st.error());
  co_return *conn;
}

awaitable<Status> wsWriteServerMessage(RawConn& conn, std::uint8_t opcode, std::string_view payload) {
  auto header = WsFrameHeader(opcode, payload.size());
  // The payload must directly follow its header, so let one message finish before starting another
  // on the same connection.
  auto st = co_await conn.Write(header);
  if (!st) co_return st;
  co_return co_await conn.Write(payload);
}

}  // namespace bk::hub::route
