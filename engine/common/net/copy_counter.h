// Implemented by connection wrappers that count bytes but do not change
// them: a copy loop may bypass such a wrapper (it reports itself
// replaceable) and then reports every amount it moved past it.
#pragma once

#include <cstdint>

namespace bk::net {

class CopyCounter {
 public:
  virtual ~CopyCounter() = default;
  // Bytes read from the wrapped connection on this wrapper's behalf.
  virtual void CountRead(std::uint64_t n) = 0;
  // Bytes written to the wrapped connection on this wrapper's behalf.
  virtual void CountWrite(std::uint64_t n) = 0;
};

}  // namespace bk::net
