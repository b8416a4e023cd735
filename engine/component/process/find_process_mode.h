// When the dispatcher looks up the local process behind a connection.
#pragma once

#include "engine/common/errors/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace bk::process {

class FindProcessMode {
 public:
  enum Value : std::int32_t { Strict = 0, Always = 1, Off = 2 };

  FindProcessMode() = default;
  constexpr FindProcessMode(std::int32_t v) : v_(v) {}

  // Case is ignored; unknown texts fail with "invalid find process mode"
  // and leave the value unchanged.
  Status Set(std::string_view text);
  Status UnmarshalText(std::string_view text) { return Set(text); }
  std::string MarshalText() const { return String(); }
  std::string String() const;
  std::int32_t Get() const { return v_; }
  friend bool operator==(FindProcessMode a, FindProcessMode b) { return a.v_ == b.v_; }

 private:
  std::int32_t v_ = Strict;
};

}  // namespace bk::process
