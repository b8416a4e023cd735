// Where inbound servers find their current user list. The settings apply
// replaces the authenticator of DefaultAuthStore while connections run.
#pragma once

#include "engine/component/auth/authenticator.h"

#include <memory>

namespace bk::listener::auth {

using component::auth::AuthenticatorPtr;

class AuthStore {
 public:
  virtual ~AuthStore() = default;
  // nullptr means no authentication.
  virtual AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(AuthenticatorPtr a) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

// A store holding one authenticator, replaced atomically.
AuthStorePtr NewAuthStore(AuthenticatorPtr a = nullptr);

// The store of the top-level user list.
const AuthStorePtr& DefaultAuthStore();
// Always without authenticator; SetAuthenticator does nothing.
const AuthStorePtr& NilAuthStore();

}  // namespace bk::listener::auth
