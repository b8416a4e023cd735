// UUIDs: random (version 4) identifiers and name-based (version 5) ones, and
// UUIDMap, which turns any configured user text into a UUID.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bk::utils {

struct UUID {
  std::array<uint8_t, 16> bytes{};  // in the byte order of the text form

  // Canonical lower-case form, 8-4-4-4-12.
  std::string String() const;
  int Version() const { return bytes[6] >> 4; }
  bool IsNil() const;

  // 32 hex digits, the 36-character canonical form, either one in braces or
  // behind "urn:uuid:"; hex digits of either case.
  static std::optional<UUID> Parse(std::string_view text);

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

inline constexpr UUID kNilUUID{};

UUID NewUUIDV4();
UUID NewUUIDV5(const UUID& ns, std::string_view name);
// A UUID text as itself; any other text as its version-5 UUID under the nil
// namespace.
UUID UUIDMap(std::string_view text);

}  // namespace bk::utils
