// The age actions of the core: key pairs, public keys and profile
// decryption for the app's key tools.
#pragma once

namespace bk::core {

void installAgeHandlers();

}  // namespace bk::core
