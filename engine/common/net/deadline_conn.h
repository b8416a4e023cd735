// Adds the read-deadline layer only where a connection has none.
#pragma once

#include "engine/common/net/conn.h"

namespace bk::net {

// Pipe ends and connections that already carry the layer (also behind
// replaceable wrappers) are returned as they are.
ConnPtr NewDeadlineConn(ConnPtr c);

}  // namespace bk::net
