/*
 * Gives the text of a sniffer protocol; a value outside the enumerators falls past the switch to
 * "Unknown".
 */
#include "engine/constant/sniffer/sniffer_type.h"

namespace bk::constant::sniffer {

std::string_view String(Type t) {
  switch (t) {
    case Type::TLS:
      return "TLS";
    case Type::HTTP:
      return "HTTP";
    case Type::QUIC:
      return "QUIC";
  }
  return "Unknown";
}

}  // namespace bk::constant::sniffer
