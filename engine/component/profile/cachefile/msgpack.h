// The little MessagePack the cache file needs: maps with text keys, byte
// strings, texts and timestamps (extension -1). The reader also skips any
// other value, so records written with extra fields still decode.
#pragma once

#include "engine/common/clock/clock.h"
#include "engine/common/errors/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bk::component::profile::cachefile::msgpack {

class Writer {
 public:
  void Map(std::size_t n);
  void Str(std::string_view s);
  void Bin(std::span<const std::uint8_t> b);
  void Timestamp(SysTime t);
  const std::vector<std::uint8_t>& Bytes() const { return out_; }

 private:
  void head(std::uint8_t fix, std::uint8_t c8, std::uint8_t c16, std::uint8_t c32, std::size_t n, std::size_t fixMax);
  void be(std::uint64_t v, int bytes);
  std::vector<std::uint8_t> out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  Result<std::size_t> Map();
  Result<std::string> Str();
  // A byte string; a text is accepted too.
  Result<std::vector<std::uint8_t>> Bin();
  Result<SysTime> Timestamp();
  Status Skip();
  bool AtEnd() const { return pos_ == in_.size(); }

 private:
  Status skip(int depth);
  Result<std::uint8_t> byte();
  Result<std::uint64_t> be(int bytes);
  Result<std::span<const std::uint8_t>> take(std::size_t n);
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace bk::component::profile::cachefile::msgpack
