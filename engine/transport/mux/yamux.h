// yamux framing and its session. A frame is a 12-byte big-endian header
// (version 0, type, flags, stream id, length) followed, for data frames, by
// length bytes; window updates carry credit in the length field.
#pragma once

#include "engine/transport/mux/session.h"

#include <array>

namespace bk::transport::mux::yamux {

enum Type : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flag : std::uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;
inline constexpr std::size_t kMaxFrame = 32 * 1024;

struct Header {
  std::uint8_t version = 0;
  std::uint8_t type = kData;
  std::uint16_t flags = 0;
  std::uint32_t sid = 0;
  std::uint32_t length = 0;
};
std::array<std::byte, kHeaderSize> EncodeHeader(const Header& h);
Header DecodeHeader(std::span<const std::byte, kHeaderSize> b);

// The reader task starts at once.
SessionPtr NewSession(boost::asio::any_io_executor ex, net::ConnPtr conn, bool client);

}  // namespace bk::transport::mux::yamux
