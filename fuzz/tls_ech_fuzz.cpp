// Arbitrary bytes as ECH input from outside: a config list (from DNS or a
// profile), an "ECH KEYS" block, and a client hello that a server with ECH
// keys tries to open. Nothing may crash; every outcome is a value.
#include "engine/common/crypto/x25519.h"
#include "engine/transport/tls/ech.h"
#include "engine/transport/tls/ech_hello.h"

#include <cstdint>
#include <string_view>

namespace {

using namespace bk;

const std::vector<tls::ech::EchKey>& Keys() {
  static const auto* keys = [] {
    auto priv = crypto::X25519::GeneratePrivateKey().value();
    auto pub = crypto::X25519::PublicFromPrivate(priv).value();
    // version, length, id 0, X25519, key, one suite, name "p", no extensions
    tls::ech::Bytes cfg = {0xfe, 0x0d, 0, 0, 0, 0x00, 0x20, 0, 32};
    cfg.insert(cfg.end(), pub.begin(), pub.end());
    for (int b : {0, 4, 0, 1, 0, 1, 32, 1, int('p'), 0, 0}) cfg.push_back(uint8_t(b));
    cfg[3] = uint8_t(cfg.size() - 4);
    return new std::vector<tls::ech::EchKey>{{cfg, tls::ech::Bytes(priv.v.begin(), priv.v.end()), false}};
  }();
  return *keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tls::ech::ByteView in(data, size);
  (void)tls::ech::ParseECHConfigList(in);
  (void)tls::ech::PickConfig(in);
  (void)tls::ech::UnmarshalECHKeys(in);
  (void)tls::ech::ParseECHKeysPem(std::string_view(reinterpret_cast<const char*>(data), size));
  // As a handshake message: type and length in front of the bytes.
  tls::ech::Bytes msg = {1, uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
  msg.insert(msg.end(), data, data + size);
  (void)tls::ech::OpenOffer(msg, Keys());
  return 0;
}
