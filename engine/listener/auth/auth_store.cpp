/*
 * Holds the authenticator that inbound servers look up. Store lets it be swapped while others read
 * it, and NilStore stays empty. The two shared stores are created on first use.
 */
#include "engine/listener/auth/auth_store.h"

#include <atomic>

namespace bk::listener::auth {
namespace {

class Store final : public AuthStore {
 public:
  explicit Store(AuthenticatorPtr a) : a_(std::move(a)) {}
  AuthenticatorPtr Authenticator() const override { return a_.load(); }
  void SetAuthenticator(AuthenticatorPtr a) override { a_.store(std::move(a)); }

 private:
  // A reader gets its own shared_ptr, so an authenticator replaced during a check lives until that
  // reader lets go.
  std::atomic<AuthenticatorPtr> a_;
};

class NilStore final : public AuthStore {
 public:
  AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(AuthenticatorPtr) override {}
};

}  // namespace

AuthStorePtr NewAuthStore(AuthenticatorPtr a) { return std::make_shared<Store>(std::move(a)); }

const AuthStorePtr& DefaultAuthStore() {
  static const AuthStorePtr s = NewAuthStore();
  return s;
}

const AuthStorePtr& NilAuthStore() {
  static const AuthStorePtr s = std::make_shared<NilStore>();
  return s;
}

}  // namespace bk::listener::auth
