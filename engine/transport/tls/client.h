// The engine's own TLS 1.3 client over any net::Conn: it sends a hello built
// from a spec (a browser preset or the plain default), runs the handshake
// state machine, checks the server's certificate and then carries data.
#pragma once

#include "engine/common/net/conn.h"
#include "engine/component/ca/ca.h"
#include "engine/constant/context.h"
#include "engine/transport/tls/client_hello.h"
#include "engine/transport/tls/key_schedule.h"
#include "engine/transport/tls/record_layer.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bk::tls {

template <class T = void>
using awaitable = net::awaitable<T>;

struct ConnectionState;

struct Config {
  std::string ServerName;
  std::vector<std::string> NextProtos;  // replaces the ClientHelloSpec's ALPN when set
  bool InsecureSkipVerify = false;
  ca::CertPool RootCAs;                  // nullptr: the engine's root pool
  std::optional<std::array<uint8_t, 32>> Fingerprint;  // SHA-256 pin
  std::string NameCertVerify;            // checked instead of ServerName
  // NSS key log lines ("LABEL client_random secret"); for debugging only.
  std::function<void(const std::string&)> KeyLogWriter;
  // ECHConfigList to encrypt the hello with; unset or empty: no ECH.
  std::optional<Bytes> EncryptedClientHelloConfigList;
  // Called once the server's certificates have arrived and passed the
  // checks above; an error ends the handshake.
  std::function<Status(const ConnectionState&)> VerifyConnection;
  // CertificateVerify schemes taken beyond those the hello offers.
  std::vector<uint16_t> ExtraSignatureSchemes;
};

struct ConnectionState {
  uint16_t Version = 0;
  bool HandshakeComplete = false;
  uint16_t CipherSuite = 0;
  uint16_t Group = 0;
  bool HelloRetried = false;
  bool ECHAccepted = false;
  std::string NegotiatedProtocol;
  std::string ServerName;
  std::vector<Bytes> PeerCertificates;  // DER, leaf first
};

class Conn : public net::Conn {
 public:
  ~Conn() override;
  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override;
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override;
  Status Close() override;
  net::AddrPtr LocalAddr() const override { return under_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return under_->RemoteAddr(); }
  Status SetReadDeadline(net::Time t) override { return under_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return under_->SetWriteDeadline(t); }
  net::Unwrappable* Upstream() const override { return under_.get(); }

  const ConnectionState& State() const { return state_; }
  // RFC 8446 section 7.5 exporter.
  Result<Bytes> ExportKeyingMaterial(std::string_view label, ByteView context, size_t len) const;
  // Sends close_notify.
  awaitable<Status> CloseNotify();

  // The state machine; use Handshake().
  struct Impl;

 private:
  friend awaitable<Result<std::shared_ptr<Conn>>> Handshake(net::ConnPtr, Config, ClientHelloState);
  explicit Conn(net::ConnPtr c);
  awaitable<Status> ReadRecord(Record& out);
  awaitable<Result<std::size_t>> ReadData(std::span<std::byte> b);
  awaitable<Status> SendKeyUpdateIfDue();

  net::ConnPtr under_;
  RecordReader reader_;
  std::optional<KeySchedule> keys_;
  std::optional<RecordProtector> in_, out_;
  Bytes writeSecret_, readSecret_;
  Bytes pending_;
  size_t pendingOff_ = 0;
  Bytes handshakeBuf_;
  bool eof_ = false;
  std::optional<Error> readErr_;
  bool keyUpdateDue_ = false;
  uint16_t helloRecordVersion = 0x0301;
  ConnectionState state_;
};
using ConnPtr = std::shared_ptr<Conn>;

// Runs the handshake with a prepared hello over c; the result owns c.
awaitable<Result<ConnPtr>> Handshake(net::ConnPtr c, Config cfg, ClientHelloState hello);
// Handshake bounded by ctx: its deadline applies to c for the handshake,
// and cancelling ctx closes c.
awaitable<Result<ConnPtr>> HandshakeContext(ContextPtr ctx, net::ConnPtr c, Config cfg, ClientHelloState hello);
// Builds the hello from spec (DefaultSpec() when none) and runs Handshake.
awaitable<Result<ConnPtr>> Client(net::ConnPtr c, Config cfg, const ClientHelloSpec* spec = nullptr);

}  // namespace bk::tls
