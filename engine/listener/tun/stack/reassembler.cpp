/*
 * Gathers IP fragments into per-datagram entries and returns a rebuilt packet once the parts cover
 * everything. Each call to Add first expires old entries, then checks the fragment against the
 * parts already held and stores a copy. The list, the index and the byte count describe the same
 * entries, so removal goes through Drop to keep them in step.
 */
#include "engine/listener/tun/stack/reassembler.h"

#include "engine/listener/tun/stack/checksum.h"

#include <cstring>

namespace bk::tun::stack {

// Reads the entry's size and key before erasing it; afterwards the iterator and references into
// the entry are dead.
void Reassembler::Drop(std::list<Entry>::iterator it) {
  bytes_ -= it->bytes;
  index_.erase(it->key);
  entries_.erase(it);
  ++dropped_;
}

// Entries are appended at creation and later fragments do not refresh the time, so the first young
// entry ends the scan.
void Reassembler::Expire(Time now) {
  while (!entries_.empty() && now - entries_.front().created >= limits_.timeout) Drop(entries_.begin());
}

std::optional<std::vector<uint8_t>> Reassembler::Add(const IpPacket& frag, Time now) {
  Expire(now);
  Key key{frag.src, frag.dst, frag.frag_id, frag.protocol};
  std::size_t len = frag.payload.size();
  uint32_t off = frag.frag_offset;
  // Non-final fragments carry multiples of 8 bytes; the datagram fits 64 KiB.
  if ((frag.more_fragments && (len == 0 || len % 8 != 0)) || off + len > 65535 - 20) {
    // The data limit is 65515, so offset 65512 with 8 bytes ends at 65520 and is refused, leaving
    // any partial datagram untouched.
    return std::nullopt;
  }
  auto found = index_.find(key);
  std::list<Entry>::iterator it;
  if (found == index_.end()) {
    while (entries_.size() >= limits_.max_datagrams) Drop(entries_.begin());
    entries_.push_back(Entry{key, now, {}, {}, 0, false, 0});
    it = std::prev(entries_.end());
    index_.emplace(key, it);
  } else {
    it = found->second;
  }
  Entry& e = *it;
  // Overlaps are how fragment attacks hide data from filters: drop all.
  auto next = e.parts.lower_bound(off);
  // With a part at 16, a new fragment at 8 may hold 8 bytes; 16 bytes would reach 24 and overlap.
  if (next != e.parts.end() && next->first < off + len) {
    Drop(it);
    return std::nullopt;
  }
  if (next != e.parts.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size() > off) {
      Drop(it);
      return std::nullopt;
    }
  }
  if (!frag.more_fragments) {
    if (e.have_last || (!e.parts.empty() && std::prev(e.parts.end())->first >= off + len)) {
      Drop(it);
      return std::nullopt;
    }
    e.have_last = true;
    e.total = off + static_cast<uint32_t>(len);
  } else if (e.have_last && off + len > e.total) {
    Drop(it);
    return std::nullopt;
  }
  if (e.parts.size() >= limits_.max_fragments) {
    Drop(it);
    return std::nullopt;
  }
  // Make room by dropping the oldest other datagrams.
  while (bytes_ + len > limits_.max_bytes) {
    // Reaching our own entry means everything older is already gone, so this datagram gives way
    // itself.
    if (entries_.begin() == it) {
      Drop(it);
      return std::nullopt;
    }
    Drop(entries_.begin());
  }
  if (off == 0) e.header.assign(frag.header.begin(), frag.header.end());
  e.parts.emplace(off, std::vector<uint8_t>(frag.payload.begin(), frag.payload.end()));
  e.bytes += len;
  bytes_ += len;
  if (!e.have_last || e.header.empty()) return std::nullopt;
  // Complete when the parts tile [0, total) without gaps.
  uint32_t at = 0;
  for (auto& [o, b] : e.parts) {
    if (o != at) return std::nullopt;
    at += static_cast<uint32_t>(b.size());
  }
  if (at != e.total) return std::nullopt;

  std::vector<uint8_t> out;
  if (frag.version == 4) {
    std::size_t ihl = e.header.size();
    out.resize(ihl + e.total);
    std::memcpy(out.data(), e.header.data(), ihl);
    Store16(&out[2], static_cast<uint16_t>(ihl + e.total));
    Store16(&out[6], 0);
    // The checksum covers its own field, which must be zero while summing.
    out[10] = out[11] = 0;
    uint16_t ck = Checksum(out.data(), ihl);
    std::memcpy(&out[10], &ck, 2);
  } else {
    // Rebuild a plain header: fixed header, next header = the upper layer.
    out.resize(40 + e.total);
    std::memcpy(out.data(), e.header.data(), 40);
    out[6] = key.protocol;
    // Unlike the IPv4 total length, this field leaves out the 40-byte header.
    Store16(&out[4], static_cast<uint16_t>(e.total));
  }
  std::size_t base = out.size() - e.total;
  for (auto& [o, b] : e.parts) std::memcpy(out.data() + base + o, b.data(), b.size());
  Drop(it);
  --dropped_;  // completed, not dropped
  return out;
}

}  // namespace bk::tun::stack
