/*
 * Writes integers in decimal through a stack buffer, between the writer's comma check and its
 * value-completed mark.
 */
#include "engine/common/text/json_writer.h"

#include <charconv>

namespace bk::text {

JsonWriter& JsonWriter::Int(std::int64_t v) {
  Sep();
  // The longest 64-bit values take 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return Done();
}

JsonWriter& JsonWriter::Uint(std::uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return Done();
}

}  // namespace bk::text
