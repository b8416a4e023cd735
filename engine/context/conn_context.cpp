/*
 * Builds a connection's context with a fresh random id, taking over the caller's connection and
 * metadata pointers by move.
 */
#include "engine/context/conn_context.h"

namespace bk::context {

ConnContext::ConnContext(net::ConnPtr conn, constant::MetadataPtr metadata)
    : id_(utils::NewUUIDV4()),
      metadata_(std::move(metadata)),
      conn_(net::BufferedConn::New(std::move(conn))) {}

ConnContextPtr NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata) {
  return std::make_shared<ConnContext>(std::move(conn), std::move(metadata));
}

}  // namespace bk::context
