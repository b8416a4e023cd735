// The age v1 file format, binary form, over whole buffers.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine/component/age/identity.h"

namespace bk::age {

// Encrypts plaintext to every recipient. Recipients with different labels
// (post-quantum and classic) are refused.
Result<std::string> Encrypt(std::span<const RecipientPtr> recipients, std::string_view plaintext);

// Decrypts a binary age file, trying the identities in order.
Result<std::string> Decrypt(std::string_view file, std::span<const IdentityPtr> identities);

}  // namespace bk::age
