#include "core/profile_handlers.h"

#include "core/merge.h"
#include "core/profile_import.h"

namespace bk::core {

void installProfileHandlers() {
  installImportHandlers();
  installMergeHandlers();
}

}  // namespace bk::core
