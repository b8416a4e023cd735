#include "engine/common/net/deadline_conn.h"

#include "engine/common/net/deadline/conn.h"
#include "engine/common/net/deadline/pipe.h"

namespace bk::net {

ConnPtr NewDeadlineConn(ConnPtr c) {
  if (deadline::IsPipe(c.get()) || deadline::IsConn(c.get())) return c;
  // An idle deadline layer reports its reads replaceable, so the reader
  // unwrapping passes it; it still is one, and a second would be waste.
  for (const Unwrappable* x = c.get(); x != nullptr && x->ReaderReplaceable(); x = x->Upstream()) {
    const Unwrappable* up = x->Upstream();
    if (dynamic_cast<const deadline::Conn*>(up) != nullptr || dynamic_cast<const deadline::PipeConn*>(up) != nullptr) {
      return c;
    }
  }
  return deadline::NewConn(std::move(c));
}

}  // namespace bk::net
