/*
 * Walks wrapper chains inward from the given object; a null start is accepted and yields false or
 * null.
 */
#include "engine/common/net/upstream.h"

namespace bk::net {

bool NeedHandshake(const Unwrappable* o) {
  for (; o != nullptr; o = NextInChain(o)) {
    if (o->NeedHandshake()) return true;
  }
  return false;
}

const Unwrappable* InnermostReader(const Unwrappable* o) {
  while (o != nullptr && o->ReaderReplaceable() && o->Upstream() != nullptr) o = o->Upstream();
  return o;
}

}  // namespace bk::net
