// One accepted TCP connection on its way to the dispatcher, with its
// metadata and an id (implemented by engine/context's ConnContext).
#pragma once

#include "engine/common/utils/uuid.h"
#include "engine/constant/metadata.h"

#include <memory>

namespace bk::net {
class BufferedConn;
}

namespace bk::constant {

class ConnContext {
 public:
  virtual ~ConnContext() = default;
  // The connection, wrapped so that the dispatcher and the sniffer can peek
  // at its first bytes.
  virtual std::shared_ptr<net::BufferedConn> Conn() const = 0;
  virtual const utils::UUID& ID() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};
using ConnContextPtr = std::shared_ptr<ConnContext>;

}  // namespace bk::constant
