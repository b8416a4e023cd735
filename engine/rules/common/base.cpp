/*
 * Turns option texts into flags and holds the shared payload error.
 */
#include "engine/rules/common/base.h"

#include <algorithm>

namespace bk::rules::common {

const Error& ErrPayloadRule() {
  // Built once, on the first call; callers share the reference.
  static const Error e("payloadRule error");
  return e;
}

Params ParseParams(const std::vector<std::string>& params) {
  Params p;
  p.src = std::find(params.begin(), params.end(), "src") != params.end();
  p.no_resolve = p.src || std::find(params.begin(), params.end(), "no-resolve") != params.end();
  return p;
}

}  // namespace bk::rules::common
