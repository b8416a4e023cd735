// Registers the profile-file actions with the dispatcher: import, merge
// and rule-set lookup.
#pragma once

namespace bk::core {

void installProfileHandlers();

}  // namespace bk::core
