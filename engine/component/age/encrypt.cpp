/*
 * Builds and opens whole age files in memory around one random file key. Encryption has each
 * recipient wrap that key into stanzas, writes the header with its MAC, then a nonce and the
 * encrypted payload. Decryption parses the header, asks the identities for the file key, checks
 * the MAC with it and only then decrypts the payload.
 */
#include "engine/component/age/encrypt.h"

#include <algorithm>

#include "engine/component/age/base64.h"
#include "engine/component/age/format.h"
#include "engine/component/age/stream.h"

namespace bk::age {

Result<std::string> Encrypt(std::span<const RecipientPtr> recipients, std::string_view plaintext) {
  if (recipients.empty()) return Fail("no recipients specified");
  crypto::SecretArray<kFileKeySize> file_key;
  if (!crypto::RandomBytes(file_key.span())) return Fail("failed to generate file key");

  std::vector<Stanza> stanzas;
  std::vector<std::string> labels;
  for (size_t i = 0; i < recipients.size(); ++i) {
    auto wrapped = recipients[i]->Wrap(file_key);
    if (!wrapped) return Fail(Error::Wrapf(wrapped.error(), "failed to wrap key for recipient #{}", i));
    auto l = recipients[i]->Labels();
    // Sorted so that the comparison ignores the order of labels; the first recipient's set is the
    // one the others must equal.
    std::sort(l.begin(), l.end());
    if (i == 0) {
      labels = std::move(l);
    } else if (l != labels) {
      // Only the post-quantum label exists, so any mismatch is a mix.
      return Fail(
          "incompatible recipients: can't mix post-quantum and classic recipients, or the file would be "
          "vulnerable to quantum computers");
    }
    for (auto& s : *wrapped) stanzas.push_back(std::move(s));
  }

  std::string out;
  MarshalHeaderWithoutMac(stanzas, out);
  // Must run while out ends in "---", since exactly this text is what ParseHeader returns as
  // mac_input.
  auto mac = HeaderMac(file_key, out);
  out.push_back(' ');
  out.append(EncodeRawBase64(mac));
  out.push_back('\n');

  uint8_t nonce[kPayloadNonceSize];
  if (!crypto::RandomBytes(nonce)) return Fail("failed to generate payload nonce");
  // The nonce is stored unencrypted ahead of the payload, because the reader needs it to derive
  // the same payload key.
  out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  auto key = PayloadKey(file_key, nonce);
  BK_CHECK(EncryptStream(key, plaintext, out));
  return out;
}

Result<std::string> Decrypt(std::string_view file, std::span<const IdentityPtr> identities) {
  if (identities.empty()) return Fail("no identities specified");
  size_t payload_at = 0;
  auto header = ParseHeader(file, payload_at);
  if (!header) return Fail(Error::Wrap("failed to read header", header.error()));
  // Checked before any identity sees the stanzas; a lone scrypt stanza passes.
  if (header->stanzas.size() > 1) {
    for (const auto& s : header->stanzas) {
      if (s.type == "scrypt") return Fail("an scrypt recipient must be the only one");
    }
  }

  std::optional<crypto::SecretBytes> file_key;
  std::vector<Error> misses;
  for (const auto& id : identities) {
    auto r = id->Unwrap(header->stanzas);
    if (r) {
      file_key = std::move(*r);
      break;
    }
    // Only a plain mismatch moves on to the next identity. Any other error, such as a malformed
    // stanza, ends decryption even if a later identity might fit.
    if (!r.error().Is(ErrIncorrectIdentity())) return Fail(r.error());
    misses.push_back(r.error());
  }
  if (!file_key) {
    // With a single identity its own error is kept in the message; with several a general message
    // is given.
    if (misses.size() == 1) {
      return Fail(Error::Wrap("identity did not match any of the recipients", misses[0]));
    }
    return Fail("no identity matched any of the recipients");
  }
  // The check has to wait until here, as the MAC key is derived from the file key.
  if (!crypto::ConstantTimeEqual(HeaderMac(*file_key, header->mac_input), header->mac)) {
    return Fail("bad header MAC");
  }
  std::string_view payload = file.substr(payload_at);
  // Without this check the substr() below would throw when the payload is shorter than a nonce.
  if (payload.size() < kPayloadNonceSize) return Fail("failed to read nonce: unexpected EOF");
  auto key = PayloadKey(*file_key, crypto::AsBytes(payload.substr(0, kPayloadNonceSize)));
  return DecryptStream(key, payload.substr(kPayloadNonceSize));
}

}  // namespace bk::age
