// Protocol-buffers wire reading over a byte span. Every length is checked
// against the bytes left, so a damaged file is an error, not a read past
// its end.
#pragma once

#include "engine/common/errors/error.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace bk::component::geodata::router {

class ProtoReader {
 public:
  explicit ProtoReader(std::span<const std::uint8_t> data) : data_(data) {}

  bool Done() const { return pos_ >= data_.size(); }
  std::size_t Pos() const { return pos_; }

  // A base-128 varint of at most ten bytes that fits 64 bits.
  Result<std::uint64_t> Varint();
  // The next field's number and wire type.
  Status Tag(std::uint32_t& field, std::uint32_t& wire);
  // The payload of a length-delimited field.
  Result<std::span<const std::uint8_t>> Bytes();
  // Skips a field of the given wire type.
  Status Skip(std::uint32_t wire);

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// The errors of a damaged message.
const Error& ErrProtoTruncated();
const Error& ErrProtoInvalid();

// Encoding, for writers of list files.
void PutVarint(std::string& out, std::uint64_t v);
void PutTag(std::string& out, std::uint32_t field, std::uint32_t wire);
void PutBytes(std::string& out, std::uint32_t field, std::string_view bytes);

}  // namespace bk::component::geodata::router
