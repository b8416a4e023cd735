// User name and password verification for inbound listeners.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bk::component::auth {

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The configured user names.
  virtual std::vector<std::string> Users() const = 0;
  // True when the pair is accepted. Takes the same time whichever user or
  // password is wrong, so answers do not leak how close a guess was.
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

struct AuthUser {
  std::string user;
  std::string pass;
};

// Accepts every pair, empty ones included; lists no users.
const AuthenticatorPtr& AlwaysValid();

// Verifies against a fixed list; nullptr for an empty list (no auth).
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

}  // namespace bk::component::auth
