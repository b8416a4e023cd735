// smux framing (versions 1 and 2) and its session. A frame is an 8-byte
// header (version, command, little-endian 16-bit length and 32-bit stream
// id) followed by the payload; version 2 adds per-stream window updates.
#pragma once

#include "engine/transport/mux/session.h"

#include <array>

namespace bk::transport::mux::smux {

enum Cmd : std::uint8_t { kSyn = 0, kFin = 1, kPsh = 2, kNop = 3, kUpd = 4 };

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxFrameSize = 32768;
inline constexpr std::uint32_t kMaxStreamBuffer = 65536;
inline constexpr std::uint32_t kInitialPeerWindow = 262144;
inline constexpr std::int64_t kMaxReceiveBuffer = 4 * 1024 * 1024;

struct Header {
  std::uint8_t version = 1;
  std::uint8_t cmd = kSyn;
  std::uint16_t length = 0;
  std::uint32_t sid = 0;
};
std::array<std::byte, kHeaderSize> EncodeHeader(const Header& h);
Header DecodeHeader(std::span<const std::byte, kHeaderSize> b);
// The 8-byte payload of an update: consumed and window, little-endian.
std::array<std::byte, 8> EncodeUpdate(std::uint32_t consumed, std::uint32_t window);

// version is 1 or 2; a server given 0 takes the version of the first frame.
// The reader task starts at once.
SessionPtr NewSession(boost::asio::any_io_executor ex, net::ConnPtr conn, bool client, int version);

}  // namespace bk::transport::mux::smux
