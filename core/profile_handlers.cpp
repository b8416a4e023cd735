#include "core/profile_handlers.h"

#include "core/profile_import.h"

namespace bk::core {

void installProfileHandlers() { installImportHandlers(); }

}  // namespace bk::core
