// The server side of WebSocket that the streams need: the handshake and
// unmasked single-frame messages. Frames from the client are never read.
#pragma once

#include "engine/hub/route/http.h"

#include <cstdint>
#include <string>

namespace bk::hub::route {

inline constexpr std::uint8_t kWsOpText = 1;

// RFC 6455 accept value for a Sec-WebSocket-Key.
std::string WsAcceptKey(std::string_view key);
// The frame header: FIN|opcode, then the 7-bit, 16-bit or 64-bit length.
std::string WsFrameHeader(std::uint8_t opcode, std::uint64_t len);

// Checks the handshake, takes the connection over and writes the 101
// answer. On failure the error answer is already written.
awaitable<Result<RawConnPtr>> wsUpgrade(Request& req, ResponseWriter& w);
// One frame: the header, then the payload in a second write.
awaitable<Status> wsWriteServerMessage(RawConn& conn, std::uint8_t opcode, std::string_view payload);

// True when the request asks for a stream over WebSocket ("Upgrade" is
// exactly "websocket").
bool IsWebSocketRequest(const Request& req);

}  // namespace bk::hub::route
