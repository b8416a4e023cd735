// Key-file parsing: one key per line; blank lines and lines that begin
// with "#" are skipped.
#pragma once

#include <string_view>
#include <vector>

#include "engine/component/age/identity.h"

namespace bk::age {

Result<std::vector<IdentityPtr>> parseIdentities(std::string_view text);
Result<std::vector<RecipientPtr>> parseRecipients(std::string_view text);
// The public key of an X25519 or hybrid identity.
Result<RecipientPtr> convertToRecipient(const IdentityPtr& identity);

}  // namespace bk::age
