/*
 * Maps a NetWork value to fixed text and writes the same text as a JSON string, so an out-of-range
 * number becomes "invalid" rather than failing.
 */
#include "engine/constant/network.h"

#include <nlohmann/json.hpp>

namespace bk::constant {

std::string_view String(NetWork n) {
  switch (n) {
    case NetWork::TCP:
      return "tcp";
    case NetWork::UDP:
      return "udp";
    case NetWork::ALLNet:
      return "all";
  }
  return "invalid";
}

void to_json(nlohmann::json& j, const NetWork& n) { j = std::string(String(n)); }
void to_json(nlohmann::ordered_json& j, const NetWork& n) { j = std::string(String(n)); }

}  // namespace bk::constant
