// What the client and server handshakes share inside the library: the
// message pump over the record layer and direct access to a Conn's state.
#pragma once

#include "engine/transport/tls/client.h"
#include "engine/transport/tls/server.h"
#include "engine/transport/tls/wire.h"

namespace bk::tls {

inline constexpr uint8_t kClientHelloType = 1, kServerHelloType = 2, kNewSessionTicketType = 4,
                         kEncryptedExtensionsType = 8, kCertificateType = 11, kCertificateRequestType = 13,
                         kCertificateVerifyType = 15, kFinishedType = 20, kKeyUpdateType = 24,
                         kMessageHashType = 254;

inline Bytes HandshakeMessage(uint8_t type, ByteView body) {
  Writer w;
  w.U8(type);
  w.U24(uint32_t(body.size()));
  w.Raw(body);
  return std::move(w.Out());
}

struct Conn::Impl {
  static ConnPtr New(net::ConnPtr c, uint16_t recordVersion) {
    ConnPtr conn(new Conn(std::move(c)));
    conn->helloRecordVersion = recordVersion;
    return conn;
  }
  // The next whole handshake message, header included.
  static awaitable<Result<Bytes>> NextMessage(Conn& c);
  static awaitable<Status> SendPlain(Conn& c, ContentType t, ByteView data);
  static awaitable<Status> SendProtected(Conn& c, ContentType t, ByteView data);
  static Conn& Self(Conn& c) { return c; }
  static std::optional<KeySchedule>& Keys(Conn& c) { return c.keys_; }
  static std::optional<RecordProtector>& In(Conn& c) { return c.in_; }
  static std::optional<RecordProtector>& Out(Conn& c) { return c.out_; }
  static ConnectionState& State(Conn& c) { return c.state_; }
  static bool PendingHandshakeBytes(const Conn& c) { return !c.handshakeBuf_.empty(); }
  // Switches both directions to the application traffic secrets.
  static Status StartApplication(Conn& c, Bytes writeSecret, Bytes readSecret);

  static awaitable<Result<ConnPtr>> Serve(net::ConnPtr c, std::shared_ptr<const ServerConfig> cfg);
};

}  // namespace bk::tls
