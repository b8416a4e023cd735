// The ClientHello as data: a spec says what a client sends and in which
// order (GREASE slots included); building it draws the randoms and key
// shares into an editable state, and Marshal turns the state into bytes.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/transport/tls/key_share.h"

#include <array>
#include <map>
#include <string>
#include <vector>

namespace bk::tls {

// Extension code points.
namespace ext {
inline constexpr uint16_t kServerName = 0;
inline constexpr uint16_t kStatusRequest = 5;
inline constexpr uint16_t kSupportedGroups = 10;
inline constexpr uint16_t kEcPointFormats = 11;
inline constexpr uint16_t kSignatureAlgorithms = 13;
inline constexpr uint16_t kAlpn = 16;
inline constexpr uint16_t kSct = 18;
inline constexpr uint16_t kPadding = 21;
inline constexpr uint16_t kExtendedMasterSecret = 23;
inline constexpr uint16_t kCompressCertificate = 27;
inline constexpr uint16_t kDelegatedCredentials = 34;
inline constexpr uint16_t kRecordSizeLimit = 28;
inline constexpr uint16_t kSessionTicket = 35;
inline constexpr uint16_t kPreSharedKey = 41;
inline constexpr uint16_t kSupportedVersions = 43;
inline constexpr uint16_t kCookie = 44;
inline constexpr uint16_t kPskKeyExchangeModes = 45;
inline constexpr uint16_t kKeyShare = 51;
inline constexpr uint16_t kApplicationSettings = 0x44CD;
inline constexpr uint16_t kApplicationSettingsOld = 0x4469;
inline constexpr uint16_t kEncryptedClientHello = 0xFE0D;
inline constexpr uint16_t kRenegotiationInfo = 0xFF01;
}  // namespace ext

// Marks a GREASE slot in any list of a spec; each slot gets a per-hello
// value, the two extension slots distinct ones.
inline constexpr uint16_t kGreasePlaceholder = 0x0A0A;

struct ClientHelloSpec {
  uint16_t recordVersion = 0x0301;
  std::vector<uint16_t> cipherSuites;
  std::vector<uint16_t> extensions;  // order as sent
  std::vector<uint16_t> supportedGroups;
  std::vector<uint16_t> keyShareGroups;  // a GREASE slot gets a one-byte share
  std::vector<uint16_t> signatureAlgorithms;
  std::vector<std::string> alpn;
  std::vector<uint16_t> versions;
  std::vector<uint16_t> certCompression;
  std::vector<std::string> applicationSettings;
  std::vector<uint16_t> delegatedCredentials;  // signature schemes
  uint16_t recordSizeLimit = 0x4001;
  // Permute every extension but GREASE, padding and pre_shared_key once per
  // hello, as current Chrome does.
  bool shuffleExtensions = false;
  // BoringSSL's rule: a hello of 256..511 bytes is padded to 512.
  bool boringPadding = false;
};

struct Extension {
  uint16_t type = 0;
  Bytes data;
};

// What the hello carries, before marshalling; edits go here.
struct ClientHelloState {
  std::array<uint8_t, 32> random{};
  Bytes sessionId;
  std::vector<uint16_t> cipherSuites;
  std::vector<Extension> extensions;
  std::map<uint16_t, KeySharePtr> keyShares;  // by group
  uint16_t recordVersion = 0x0301;
  bool boringPadding = false;

  Extension* Find(uint16_t type);
  // Replaces the ALPN list, appending the extension when there is none.
  void SetAlpn(const std::vector<std::string>& protos);
  // Drops a group from supported_groups and its key share.
  void RemoveGroup(uint16_t group);
  // The handshake message (type, length and body).
  Bytes Marshal() const;
};

struct HelloParams {
  std::string serverName;  // empty or an IP literal: no server_name
  // Replaces the ClientHelloSpec's ALPN list when not empty.
  std::vector<std::string> alpn;
};

Result<ClientHelloState> BuildClientHello(const ClientHelloSpec& spec, const HelloParams& params);

// The plain hello this client sends when no fingerprint applies.
const ClientHelloSpec& DefaultSpec();

// A parsed ClientHello, for tests and for servers.
struct ParsedClientHello {
  uint16_t legacyVersion = 0;
  std::array<uint8_t, 32> random{};
  Bytes sessionId;
  std::vector<uint16_t> cipherSuites;
  std::vector<Extension> extensions;
  std::string serverName;
  std::vector<uint16_t> supportedGroups;
  std::vector<std::pair<uint16_t, Bytes>> keyShares;
  std::vector<std::string> alpn;
  std::vector<uint16_t> versions;
  std::vector<uint16_t> signatureAlgorithms;
};
// msg is the handshake message with its 4-byte header.
Result<ParsedClientHello> ParseClientHello(ByteView msg);

// Encodings shared with the parser.
Bytes EncodeAlpn(const std::vector<std::string>& protos);
Result<std::vector<std::string>> DecodeAlpn(ByteView data);

}  // namespace bk::tls
