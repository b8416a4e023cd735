// SOCKS version 4 and 4a, server side.
#pragma once

#include "engine/common/net/buffered_conn.h"
#include "engine/component/auth/authenticator.h"

#include <cstdint>
#include <string>

namespace bk::transport::socks4 {

using net::awaitable;

inline constexpr std::uint8_t kVersion = 4;
inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kRequestGranted = 90;
inline constexpr std::uint8_t kRequestRejected = 93;
// User ids and SOCKS4a host names end with a NUL within this many bytes.
inline constexpr std::size_t kMaxFieldLen = 256;

const Error& ErrVersionMismatched();     // "version code mismatched"
const Error& ErrCommandNotSupported();   // "command not supported"
const Error& ErrIdentdMismatched();      // "request rejected because the client program and identd report different user-ids"
const Error& ErrDataTooLong();           // "readUntilNull: data too long"

struct Request {
  std::string addr;  // host:port, an IPv6-like host bracketed
  std::uint8_t command = 0;
  std::string user;
};

// Reads the request, decides with auth (nullptr: everyone), and writes the
// reply. A refused user gets reply 93 and ErrIdentdMismatched.
awaitable<Result<Request>> ServerHandshake(net::BufferedConn& c, const component::auth::Authenticator* auth);

}  // namespace bk::transport::socks4
