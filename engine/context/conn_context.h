// One accepted TCP connection on its way to the dispatcher. The connection
// is wrapped once in a BufferedConn so the dispatcher and the sniffer can
// peek at its first bytes; an already buffered connection is kept as it is.
#pragma once

#include "engine/common/net/buffered_conn.h"
#include "engine/common/net/conn.h"
#include "engine/common/utils/uuid.h"
#include "engine/constant/conn_context.h"
#include "engine/constant/metadata.h"

#include <memory>

namespace bk::context {

class ConnContext final : public constant::ConnContext {
 public:
  ConnContext(net::ConnPtr conn, constant::MetadataPtr metadata);

  std::shared_ptr<net::BufferedConn> Conn() const override { return conn_; }
  const utils::UUID& ID() const override { return id_; }
  constant::MetadataPtr Metadata() const override { return metadata_; }

 private:
  utils::UUID id_;
  constant::MetadataPtr metadata_;
  std::shared_ptr<net::BufferedConn> conn_;
};
using ConnContextPtr = std::shared_ptr<ConnContext>;

ConnContextPtr NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata);

}  // namespace bk::context
