/*
 * Serves one SOCKS4 or 4a request: it reads the fixed head and the NUL-ended fields, asks the
 * authenticator about the user id, and answers with a granted or rejected reply. Version, command
 * and length errors return before any reply is written.
 */
#include "engine/transport/socks4/socks4.h"

#include "engine/common/net/addr.h"

#include <array>

namespace bk::transport::socks4 {
namespace {

// The NUL is not counted or kept: 256 bytes pass, and a 257th that is not NUL fails.
awaitable<Result<std::string>> ReadUntilNull(net::BufferedConn& c) {
  std::string out;
  for (;;) {
    BK_CO_TRY(auto b, co_await c.ReadByte());
    if (b == std::byte{0}) co_return out;
    if (out.size() >= kMaxFieldLen) co_return Fail(ErrDataTooLong());
    out.push_back(static_cast<char>(b));
  }
}

}  // namespace

const Error& ErrVersionMismatched() {
  static const Error e("version code mismatched");
  return e;
}
const Error& ErrCommandNotSupported() {
  static const Error e("command not supported");
  return e;
}
const Error& ErrIdentdMismatched() {
  static const Error e("request rejected because the client program and identd report different user-ids");
  return e;
}
const Error& ErrDataTooLong() {
  static const Error e("readUntilNull: data too long");
  return e;
}

awaitable<Result<Request>> ServerHandshake(net::BufferedConn& c, const component::auth::Authenticator* auth) {
  std::array<std::uint8_t, 8> head{};
  BK_CO_CHECK(co_await net::ReadFull(c, std::as_writable_bytes(std::span(head))));
  if (head[0] != kVersion) co_return Fail(ErrVersionMismatched());
  if (head[1] != kCmdConnect) co_return Fail(Error::WithCause(fmt::format("command not supported: {}", head[1]), ErrCommandNotSupported()));
  BK_CO_TRY(auto user, co_await ReadUntilNull(c));
  std::string host;
  bool socks4a = head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0;
  if (socks4a) {
    BK_CO_TRY(host, co_await ReadUntilNull(c));
  } else {
    host = net::IpAddr::V4(head[4], head[5], head[6], head[7]).String();
  }
  std::uint16_t port = static_cast<std::uint16_t>(head[2] << 8 | head[3]);
  Request req{net::JoinHostPort(host, port), head[1], user};
  bool ok = auth == nullptr || auth->Verify(user, "");
  // Starting from head echoes the client's port and address back.
  std::array<std::uint8_t, 8> reply = head;
  reply[0] = 0;
  reply[1] = ok ? kRequestGranted : kRequestRejected;
  auto w = co_await net::WriteAll(c, std::as_bytes(std::span(reply)));
  // Checked before w, so a refusal is reported as such even when the reply could not be sent.
  if (!ok) co_return Fail(ErrIdentdMismatched());
  if (!w) co_return Fail(w.error());
  co_return req;
}

}  // namespace bk::transport::socks4
