// IP fragment reassembly with hard limits: the bytes held across all
// partial datagrams, the number of partial datagrams, the fragments per
// datagram and their age are bounded, so fragment floods cost bounded memory.
#pragma once

#include "engine/listener/tun/stack/address.h"
#include "engine/listener/tun/stack/packet.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <vector>

namespace bk::tun::stack {

struct ReassemblyLimits {
  std::size_t max_bytes = 4 << 20;
  std::size_t max_datagrams = 256;
  std::size_t max_fragments = 64;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
};

class Reassembler {
 public:
  using Time = std::chrono::steady_clock::time_point;
  explicit Reassembler(ReassemblyLimits limits = {}) : limits_(limits) {}

  // Takes one fragment; returns the whole datagram as a rebuilt IP packet
  // (no fragment header) once complete. Overlapping fragments drop the
  // whole datagram.
  std::optional<std::vector<uint8_t>> Add(const IpPacket& frag, Time now);
  // Drops datagrams older than the time-out.
  void Expire(Time now);

  std::size_t BytesHeld() const { return bytes_; }
  std::size_t Pending() const { return entries_.size(); }
  std::size_t Dropped() const { return dropped_; }

 private:
  struct Key {
    IpAddress src, dst;
    uint32_t id;
    uint8_t protocol;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Entry {
    Key key;
    Time created;
    std::map<uint32_t, std::vector<uint8_t>> parts;  // offset -> bytes
    std::vector<uint8_t> header;                    // of the first fragment
    uint32_t total = 0;                             // known once the last fragment came
    bool have_last = false;
    std::size_t bytes = 0;
  };
  void Drop(std::list<Entry>::iterator it);

  ReassemblyLimits limits_;
  std::list<Entry> entries_;  // oldest first
  std::map<Key, std::list<Entry>::iterator> index_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace bk::tun::stack
