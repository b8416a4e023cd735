#include "engine/component/auth/authenticator.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <map>

namespace bk::component::auth {

namespace {

class AlwaysValidAuth final : public Authenticator {
 public:
  std::vector<std::string> Users() const override { return {}; }
  bool Verify(std::string_view, std::string_view) const override { return true; }
};

using Digest = std::array<unsigned char, 32>;

// Pairs are compared as keyed digests of equal length, so the comparison
// time depends neither on the lengths nor on the first differing byte.
class ListAuth final : public Authenticator {
 public:
  explicit ListAuth(const std::vector<AuthUser>& users) {
    RAND_bytes(key_.data(), static_cast<int>(key_.size()));
    std::map<std::string, std::size_t> slot;
    for (const auto& u : users) {
      names_.push_back(u.user);  // the list keeps a repeated name
      // A later entry of the same name replaces the password.
      auto [it, fresh] = slot.emplace(u.user, digests_.size());
      if (fresh) {
        digests_.push_back(Hash(u.user, u.pass));
      } else {
        digests_[it->second] = Hash(u.user, u.pass);
      }
    }
  }
  std::vector<std::string> Users() const override { return names_; }
  bool Verify(std::string_view user, std::string_view pass) const override {
    Digest d = Hash(user, pass);
    unsigned ok = 0;
    for (const auto& x : digests_) ok |= static_cast<unsigned>(CRYPTO_memcmp(d.data(), x.data(), d.size()) == 0);
    return ok != 0;
  }

 private:
  Digest Hash(std::string_view user, std::string_view pass) const {
    Digest out{};
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, key_.data(), key_.size());
    // Length prefixes keep "ab"+"c" apart from "a"+"bc".
    std::uint64_t lens[2] = {user.size(), pass.size()};
    EVP_DigestUpdate(ctx, lens, sizeof(lens));
    EVP_DigestUpdate(ctx, user.data(), user.size());
    EVP_DigestUpdate(ctx, pass.data(), pass.size());
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    return out;
  }

  std::array<unsigned char, 32> key_{};
  std::vector<std::string> names_;
  std::vector<Digest> digests_;
};

}  // namespace

const AuthenticatorPtr& AlwaysValid() {
  static const AuthenticatorPtr a = std::make_shared<AlwaysValidAuth>();
  return a;
}

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<ListAuth>(users);
}

}  // namespace bk::component::auth
