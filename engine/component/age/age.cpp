/*
 * Turns key texts into identities or recipients, runs the encryption or decryption and adds or
 * removes the armor around it. A parse or crypto error ends the call at once through BK_TRY.
 * Process-wide secret keys sit behind an atomic shared pointer: SetGlobalSecretKeys swaps in a
 * whole new list, while DecryptBytes works on the snapshot it loaded, so a swap cannot change a
 * running call.
 */
#include "engine/component/age/age.h"

#include <atomic>
#include <memory>

#include "engine/common/crypto/bytes.h"
#include "engine/component/age/armor.h"
#include "engine/component/age/encrypt.h"
#include "engine/component/age/hybrid.h"
#include "engine/component/age/keys.h"
#include "engine/component/age/x25519.h"

namespace bk::age {
namespace {

void WipeString(std::string& s) { crypto::Wipe(s.data(), s.size()); }

// One published version of the process-wide list; never changed after it
// is published, and wiped when the last reader lets go of it.
struct SecretKeyList {
  std::vector<std::string> keys;
  ~SecretKeyList() {
    for (auto& k : keys) WipeString(k);
  }
};

std::atomic<std::shared_ptr<const SecretKeyList>>& GlobalKeys() {
  // The list starts empty but not null, and SetGlobalSecretKeys stores a fresh object too, so
  // DecryptBytes can follow the pointer unchecked.
  static std::atomic<std::shared_ptr<const SecretKeyList>> list{std::make_shared<const SecretKeyList>()};
  return list;
}

}  // namespace

KeyPair::~KeyPair() { WipeString(secret_key); }

Result<std::string> DecryptBytes(std::string_view data, std::span<const std::string> secret_keys) {
  // Tested before any key is parsed, so plain data passes even with malformed keys. The match is
  // at byte 0: a leading space or newline makes the data count as plain.
  if (!data.starts_with(kArmorHeader)) return std::string(data);

  std::vector<IdentityPtr> ids;
  for (const auto& text : secret_keys) {
    if (text.empty()) continue;
    BK_TRY(auto found, parseIdentities(text));
    ids.insert(ids.end(), found.begin(), found.end());
  }
  // One snapshot for the whole call, whatever replaces the list meanwhile.
  std::shared_ptr<const SecretKeyList> global = GlobalKeys().load();
  for (const auto& text : global->keys) {
    BK_TRY(auto found, parseIdentities(text));
    ids.insert(ids.end(), found.begin(), found.end());
  }

  // Comes before ArmorDecode, so a call without keys reports that and not a fault in the armor.
  if (ids.empty()) return Fail("no identities specified");
  BK_TRY(auto binary, ArmorDecode(data));
  return Decrypt(binary, ids);
}

Result<std::string> EncryptBytes(std::string_view data, std::span<const std::string> public_keys) {
  std::vector<RecipientPtr> recipients;
  for (const auto& text : public_keys) {
    BK_TRY(auto found, parseRecipients(text));
    recipients.insert(recipients.end(), found.begin(), found.end());
  }
  BK_TRY(auto binary, Encrypt(recipients, data));
  return ArmorEncode(binary);
}

Result<std::vector<std::string>> ToPublicKeys(std::span<const std::string> secret_keys) {
  std::vector<std::string> out;
  for (const auto& text : secret_keys) {
    BK_TRY(auto ids, parseIdentities(text));
    for (const auto& id : ids) {
      BK_TRY(auto r, convertToRecipient(id));
      // One text may hold several keys, so the result can be longer than the input list.
      out.push_back(r->String());
    }
  }
  return out;
}

Result<KeyPair> GenX25519KeyPair() {
  BK_TRY(auto id, X25519Identity::Generate());
  KeyPair kp;
  BK_TRY(kp.secret_key, id->String());
  kp.public_key = id->Recipient()->String();
  return kp;
}

Result<KeyPair> GenHybridKeyPair() {
  BK_TRY(auto id, HybridIdentity::Generate());
  KeyPair kp;
  BK_TRY(kp.secret_key, id->String());
  kp.public_key = id->Recipient()->String();
  return kp;
}

void SetGlobalSecretKeys(std::span<const std::string> secret_keys) {
  auto next = std::make_shared<SecretKeyList>();
  // The texts are stored unparsed; a malformed one surfaces as an error in later DecryptBytes
  // calls on armored data.
  next->keys.assign(secret_keys.begin(), secret_keys.end());
  GlobalKeys().store(std::move(next));
}

Status VeritySecretKeys(std::span<const std::string> secret_keys) {
  for (const auto& text : secret_keys) {
    BK_TRY(auto ids, parseIdentities(text));
    (void)ids;
  }
  return Ok();
}

}  // namespace bk::age
