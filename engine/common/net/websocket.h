// WebSocket helpers: payload masking and the accept key of the handshake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bk::net {

// XORs payload byte i with key byte (i mod 4), key byte 0 being the least
// significant. Returns the key rotated so that a following call continues
// the same mask.
std::uint32_t MaskWebSocket(std::uint32_t key, std::span<std::byte> payload);

// Base64 of SHA-1 over the first 24 bytes of the client key (zero padded)
// and the fixed GUID.
std::string GetWebSocketSecAccept(std::string_view key);

}  // namespace bk::net
