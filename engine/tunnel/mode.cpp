/*
 * Converts the tunnel's mode and status to their lower-case text and parses a mode back from text.
 */
#include "engine/tunnel/mode.h"

#include <algorithm>
#include <cctype>

namespace bk::tunnel {

std::string String(TunnelMode m) {
  switch (m) {
    case TunnelMode::Global:
      return "global";
    case TunnelMode::Rule:
      return "rule";
    case TunnelMode::Direct:
      return "direct";
  }
  return "Unknown";
}

Result<TunnelMode> UnmarshalTunnelMode(std::string_view text) {
  std::string lower(text);
  // The lambda takes unsigned char because tolower is undefined for negative char values. "RuLe"
  // becomes "rule" and matches; blanks are not trimmed, so " rule" fails.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "global") return TunnelMode::Global;
  if (lower == "rule") return TunnelMode::Rule;
  if (lower == "direct") return TunnelMode::Direct;
  return Fail("invalid mode");
}

std::string String(TunnelStatus s) {
  switch (s) {
    case TunnelStatus::Suspend:
      return "suspend";
    case TunnelStatus::Inner:
      return "inner";
    case TunnelStatus::Running:
      return "running";
  }
  return "Unknown";
}

}  // namespace bk::tunnel
