/*
 * Reads and writes the protobuf wire format one element at a time. A caller takes a tag, then
 * reads the payload or skips it by wire type. The reading methods share one cursor, pos_, which
 * moves only forward and stops at the end of data_ at the latest. The Put functions append the
 * same encoding to a string.
 */
#include "engine/component/geodata/router/proto_reader.h"

namespace bk::component::geodata::router {

const Error& ErrProtoTruncated() {
  static const Error e("proto: unexpected end of message");
  return e;
}

const Error& ErrProtoInvalid() {
  static const Error e("proto: cannot parse invalid wire-format data");
  return e;
}

Result<std::uint64_t> ProtoReader::Varint() {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= data_.size()) return Fail(ErrProtoTruncated());
    const std::uint8_t b = data_[pos_++];
    // Nine bytes carry 63 bits, so the tenth may add only bit 63; a value above 1 would overflow
    // or announce an eleventh byte.
    if (i == 9 && b > 1) return Fail(ErrProtoInvalid());
    v |= std::uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return Fail(ErrProtoInvalid());
}

Status ProtoReader::Tag(std::uint32_t& field, std::uint32_t& wire) {
  BK_TRY(std::uint64_t t, Varint());
  if ((t >> 3) == 0 || (t >> 3) > 0x1fffffff) return Fail(ErrProtoInvalid());
  field = static_cast<std::uint32_t>(t >> 3);
  wire = static_cast<std::uint32_t>(t & 7);
  return Ok();
}

Result<std::span<const std::uint8_t>> ProtoReader::Bytes() {
  BK_TRY(std::uint64_t n, Varint());
  // Comparing with the bytes left, not pos_ + n, keeps a huge n from wrapping around.
  if (n > data_.size() - pos_) return Fail(ErrProtoTruncated());
  // The span points into the input and is valid only as long as that buffer.
  auto s = data_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return s;
}

Status ProtoReader::Skip(std::uint32_t wire) {
  switch (wire) {
    case 0: {
      BK_TRY([[maybe_unused]] auto v, Varint());
      return Ok();
    }
    case 1:
    case 5: {
      const std::size_t n = wire == 1 ? 8 : 4;
      if (data_.size() - pos_ < n) return Fail(ErrProtoTruncated());
      pos_ += n;
      return Ok();
    }
    case 2: {
      BK_TRY([[maybe_unused]] auto b, Bytes());
      return Ok();
    }
    default:
      return Fail(ErrProtoInvalid());
  }
}

// Low seven bits go first: 300 becomes 0xAC 0x02, and 0 still takes one byte.
void PutVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutTag(std::string& out, std::uint32_t field, std::uint32_t wire) { PutVarint(out, (std::uint64_t{field} << 3) | wire); }

void PutBytes(std::string& out, std::uint32_t field, std::string_view bytes) {
  PutTag(out, field, 2);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

}  // namespace bk::component::geodata::router
