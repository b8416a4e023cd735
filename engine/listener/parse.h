// One entry of the named-inbounds list to an inbound, by its type.
#pragma once

#include "engine/common/structure/value.h"
#include "engine/constant/listener.h"

namespace bk::listener {

// Nothing is opened here; the manager opens the result.
Result<constant::InboundListenerPtr> ParseListener(const structure::Value& entry);

}  // namespace bk::listener
