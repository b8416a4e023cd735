#include "engine/component/cidr/ipcidr_set.h"

namespace bk::component::cidr {

namespace {

using U128 = unsigned __int128;
constexpr U128 kMappedPrefix = U128{0xffff} << 32;

void PutU64(std::string& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

void PutAddr(std::string& out, bool v6, U128 v) {
  if (!v6) v |= kMappedPrefix;
  for (int s = 120; s >= 0; s -= 8) out.push_back(static_cast<char>(static_cast<std::uint8_t>(v >> s)));
}

Error ShortInput(std::size_t left) { return left == 0 ? ErrEOF() : ErrUnexpectedEOF(); }

}  // namespace

void IpCidrSet::WriteBin(std::string& out) const {
  out.push_back(1);
  PutU64(out, rr_.size());
  for (const R& r : rr_) {
    PutAddr(out, r.v6, r.from);
    PutAddr(out, r.v6, r.to);
  }
}

Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(std::span<const std::uint8_t>& in) {
  if (in.empty()) return Fail(ErrEOF());
  if (in[0] != 1) return Fail("version is invalid");
  in = in.subspan(1);
  if (in.size() < 8) return Fail(ShortInput(in.size()));
  std::uint64_t raw = 0;
  for (int i = 0; i < 8; ++i) raw = (raw << 8) | in[i];
  in = in.subspan(8);
  const auto count = static_cast<std::int64_t>(raw);
  if (count <= 0) return Fail("length is invalid");
  // The read stops at the first address that is not wholly there.
  if (static_cast<std::uint64_t>(count) > in.size() / 32) return Fail(ShortInput(in.size() % 16));

  auto set = std::make_shared<IpCidrSet>();
  set->rr_.reserve(static_cast<std::size_t>(count));
  auto read_addr = [&](bool& v6) {
    U128 v = 0;
    for (int i = 0; i < 16; ++i) v = (v << 8) | in[i];
    in = in.subspan(16);
    v6 = (v >> 32) != 0xffff;
    return v6 ? v : (v & 0xffffffffu);
  };
  for (std::int64_t i = 0; i < count; ++i) {
    IpCidrSet::R r{};
    bool to_v6 = false;
    r.from = read_addr(r.v6);
    r.to = read_addr(to_v6);
    if (r.v6 != to_v6) return Fail("range mixes IPv4 and IPv6");
    if (r.to < r.from) return Fail("range is reversed");
    if (!set->rr_.empty()) {
      const IpCidrSet::R& prev = set->rr_.back();
      if (prev.v6 == r.v6 ? r.from <= prev.to : prev.v6) return Fail("ranges are out of order");
    }
    set->rr_.push_back(r);
  }
  return set;
}

}  // namespace bk::component::cidr
