// Writes small MaxMind DB files for tests: an IPv6 search tree with 24-bit
// records (IPv4 networks under ::/96), a data section and the metadata.
#pragma once

#include "engine/common/net/addr.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bk::component::mmdb::testing {

// One value to encode, where kind tells which field counts: s for text, u for numbers and
// booleans, map or arr for containers. The factories leave the other fields empty. Map entries sit
// in a vector, so they are written in the order given and duplicate keys are not merged.
struct Value {
  enum Kind { kStr, kU16, kU32, kU64, kMap, kArray, kBool } kind = kStr;
  std::string s;
  std::uint64_t u = 0;
  std::vector<std::pair<std::string, Value>> map;
  std::vector<Value> arr;

  static Value Str(std::string v) { return Value{kStr, std::move(v), 0, {}, {}}; }
  static Value U16(std::uint64_t v) { return Value{kU16, {}, v, {}, {}}; }
  static Value U32(std::uint64_t v) { return Value{kU32, {}, v, {}, {}}; }
  static Value U64(std::uint64_t v) { return Value{kU64, {}, v, {}, {}}; }
  static Value Bool(bool v) { return Value{kBool, {}, v ? 1u : 0u, {}, {}}; }
  static Value Map(std::vector<std::pair<std::string, Value>> m) { return Value{kMap, {}, 0, std::move(m), {}}; }
  static Value Array(std::vector<Value> a) { return Value{kArray, {}, 0, {}, std::move(a)}; }
};

// Writes the control bytes that precede a value. Types up to 7 go in the top three bits and the
// size in the low five; a higher type leaves those bits 0 and puts type - 7 in the next byte,
// ahead of any extra size bytes. A 5-byte text (type 2) gives 0x45, and an array (type 11) of 2
// elements gives 0x02 0x04.
inline void PutControl(std::string& out, int type, std::size_t size) {
  std::uint8_t first = type <= 7 ? static_cast<std::uint8_t>(type << 5) : 0;
  std::string extra;
  if (size < 29) {
    first |= static_cast<std::uint8_t>(size);
  } else if (size < 29 + 256) {
    first |= 29;
    extra.push_back(static_cast<char>(size - 29));
  } else {
    first |= 30;
    // Sizes from 285 on take two extra bytes: 300 is stored as 15, or 0x00 0x0F. The largest size
    // that fits is 285 + 65535 = 65820.
    const std::size_t v = size - 285;
    extra.push_back(static_cast<char>(v >> 8));
    extra.push_back(static_cast<char>(v & 0xff));
  }
  out.push_back(static_cast<char>(first));
  if (type > 7) out.push_back(static_cast<char>(type - 7));
  out += extra;
}

// Writes v in big-endian order without leading zero bytes: 15169 becomes 0x3B 0x41, and 0 becomes
// a control byte of size 0 with no data after it.
inline void PutUint(std::string& out, int type, std::uint64_t v) {
  std::string bytes;
  while (v != 0) {
    bytes.insert(bytes.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  }
  PutControl(out, type, bytes.size());
  out += bytes;
}

inline void EncodeValue(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::kStr:
      PutControl(out, 2, v.s.size());
      out += v.s;
      break;
    case Value::kU16:
      PutUint(out, 5, v.u);
      break;
    case Value::kU32:
      PutUint(out, 6, v.u);
      break;
    case Value::kU64:
      PutUint(out, 9, v.u);
      break;
    case Value::kBool:
      // A boolean has no data bytes; its 0 or 1 is carried in the size field.
      PutControl(out, 14, v.u);
      break;
    case Value::kMap:
      // The size of a map counts pairs and that of an array counts elements, not bytes.
      PutControl(out, 7, v.map.size());
      for (const auto& [k, val] : v.map) {
        EncodeValue(out, Value::Str(k));
        EncodeValue(out, val);
      }
      break;
    case Value::kArray:
      PutControl(out, 11, v.arr.size());
      for (const auto& a : v.arr) EncodeValue(out, a);
      break;
  }
}

// bits is the prefix length within the address's own family, so an IPv4 /24 is given as 24.
struct Network {
  net::IpAddr addr;
  int bits;
  Value value;
};

// Returns the file as bytes. Each network is walked from node 0 along its address bits, adding
// nodes where needed, and its data reference goes in at the last bit. Networks must not overlap: a
// longer prefix added later replaces the shorter one's data reference with a node.
inline std::string BuildMmdb(const std::string& database_type, const std::vector<Network>& networks) {
  // Child references: -1 none, >= 0 a node, <= -2 data item -(ref + 2).
  std::vector<std::array<std::int64_t, 2>> nodes{{-1, -1}};
  std::string data;
  std::vector<std::size_t> offsets;
  for (std::size_t n = 0; n < networks.size(); ++n) {
    offsets.push_back(data.size());
    EncodeValue(data, networks[n].value);
    const auto b16 = networks[n].addr.Is4() ? [&] {
      std::array<std::uint8_t, 16> b{};
      auto v4 = networks[n].addr.As4();
      std::copy(v4.begin(), v4.end(), b.begin() + 12);
      return b;
    }() : networks[n].addr.As16();
    // An IPv4 /24 ends at depth 96 + 24 = 120.
    const int depth = networks[n].addr.Is4() ? 96 + networks[n].bits : networks[n].bits;
    std::size_t cur = 0;
    for (int i = 0; i < depth; ++i) {
      // Takes the highest bit first: i = 10 reads byte 1 shifted right by 5.
      const int bit = (b16[i / 8] >> (7 - i % 8)) & 1;
      if (i == depth - 1) {
        // Network 0 is stored as -2 and network 3 as -5, which keeps clear of the -1 for an empty
        // child.
        nodes[cur][bit] = -static_cast<std::int64_t>(n) - 2;
        break;
      }
      if (nodes[cur][bit] < 0) {
        nodes.push_back({-1, -1});
        nodes[cur][bit] = static_cast<std::int64_t>(nodes.size() - 1);
      }
      cur = static_cast<std::size_t>(nodes[cur][bit]);
    }
  }
  const std::uint64_t count = nodes.size();
  std::string out;
  auto put24 = [&](std::uint64_t v) {
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
  };
  for (const auto& node : nodes) {
    for (std::int64_t ref : node) {
      if (ref == -1) {
        // A record equal to the node count means that there is no data for the address.
        put24(count);
      } else if (ref >= 0) {
        put24(static_cast<std::uint64_t>(ref));
      } else {
        // Values above the node count point to data, counted past the 16 zero bytes that follow
        // the tree. With 120 nodes, offset 5 is written as 120 + 16 + 5 = 141.
        put24(count + 16 + offsets[static_cast<std::size_t>(-ref - 2)]);
      }
    }
  }
  out += std::string(16, '\0');
  out += data;
  // Readers find the metadata by searching for this marker, so the map must follow it directly.
  out += "\xAB\xCD\xEFMaxMind.com";
  EncodeValue(out, Value::Map({
                       {"binary_format_major_version", Value::U16(2)},
                       {"binary_format_minor_version", Value::U16(0)},
                       {"build_epoch", Value::U64(1700000000)},
                       {"database_type", Value::Str(database_type)},
                       {"description", Value::Map({{"en", Value::Str("test")}})},
                       {"ip_version", Value::U16(6)},
                       {"languages", Value::Array({Value::Str("en")})},
                       {"node_count", Value::U32(count)},
                       {"record_size", Value::U16(24)},
                   }));
  return out;
}

}  // namespace bk::component::mmdb::testing
