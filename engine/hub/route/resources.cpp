#include "engine/hub/route/resources.h"

namespace bk::hub::route {

void MountResources(Router&) {}

}  // namespace bk::hub::route
