// Searches through chains of connection wrappers.
#pragma once

#include "engine/common/net/conn.h"

#include <functional>

namespace bk::net {

// The next object of a chain: Upstream first, then NetConn.
inline const Unwrappable* NextInChain(const Unwrappable* o) {
  if (auto* u = o->Upstream()) return u;
  return o->NetConn();
}

// Finds the first object of type T in the chain that passes test.
template <class T>
T* FindUpstream(const Unwrappable* o, const std::function<bool(T*)>& test = {}) {
  while (o != nullptr) {
    if (auto* t = dynamic_cast<T*>(const_cast<Unwrappable*>(o)); t != nullptr && (!test || test(t))) return t;
    o = NextInChain(o);
  }
  return nullptr;
}

// True when any member of the chain completes its setup with the first write.
bool NeedHandshake(const Unwrappable* o);

// The innermost reader: follows wrappers whose reads are replaceable.
const Unwrappable* InnermostReader(const Unwrappable* o);

}  // namespace bk::net
