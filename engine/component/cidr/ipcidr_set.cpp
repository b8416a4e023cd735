#include "engine/component/cidr/ipcidr_set.h"

#include <algorithm>

namespace bk::component::cidr {

namespace {

using U128 = unsigned __int128;

U128 ToNum(const net::IpAddr& ip) {
  U128 v = 0;
  for (std::uint8_t b : ip.Bytes()) v = (v << 8) | b;
  return v;
}

net::IpAddr FromNum(bool v6, U128 v) {
  if (!v6) return net::IpAddr::V4(static_cast<std::uint32_t>(v));
  std::array<std::uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
  return net::IpAddr::V6(b);
}

U128 Ones(int bits) { return bits >= 128 ? ~U128{0} : ((U128{1} << bits) - 1); }

int CountTrailingZeros(U128 v, int width) {
  if (v == 0) return width;
  int n = 0;
  while ((v & 1) == 0) {
    v >>= 1;
    ++n;
  }
  return std::min(n, width);
}

}  // namespace

bool IpCidrSet::Before(const R& a, const R& b) {
  if (a.v6 != b.v6) return !a.v6;
  if (a.from != b.from) return a.from < b.from;
  return a.to < b.to;
}

Status IpCidrSet::AddIpCidrForString(std::string_view text) {
  BK_TRY(auto p, Prefix::Parse(text));
  return AddIpCidr(p);
}

Status IpCidrSet::AddIpCidr(const Prefix& prefix) {
  if (!prefix.IsValid()) return Failf("not valid ipcidr range: {}", prefix.String());
  const int width = prefix.addr.BitLen();
  const U128 host = Ones(width - prefix.bits);
  const U128 v = ToNum(prefix.addr);
  rr_.push_back({prefix.addr.Is6(), v & ~host, (v | host) & Ones(width)});
  return Ok();
}

Status IpCidrSet::Merge() {
  std::sort(rr_.begin(), rr_.end(), Before);
  std::vector<R> out;
  out.reserve(rr_.size());
  for (const R& r : rr_) {
    if (!out.empty() && out.back().v6 == r.v6) {
      R& last = out.back();
      const U128 max = Ones(r.v6 ? 128 : 32);
      // Overlapping or touching: extend. (last.to == max means nothing can follow.)
      if (last.to == max || r.from <= last.to + 1) {
        last.to = std::max(last.to, r.to);
        continue;
      }
    }
    out.push_back(r);
  }
  rr_ = std::move(out);
  return Ok();
}

bool IpCidrSet::IsContain(const net::IpAddr& ip) const {
  if (!ip.IsValid()) return false;
  const R key{ip.Is6(), ToNum(ip), 0};
  // First range whose from is after the address.
  auto it = std::upper_bound(rr_.begin(), rr_.end(), key, [](const R& k, const R& r) {
    if (k.v6 != r.v6) return !k.v6;
    return k.from < r.from;
  });
  if (it == rr_.begin()) return false;
  const R& r = *(it - 1);
  return r.v6 == key.v6 && r.from <= key.from && key.from <= r.to;
}

void IpCidrSet::Foreach(const std::function<bool(const Prefix&)>& f) const {
  for (const R& r : rr_) {
    const int width = r.v6 ? 128 : 32;
    U128 a = r.from;
    while (true) {
      int k = CountTrailingZeros(a, width);
      while (k > 0) {
        const U128 end = a + Ones(k);
        if (end >= a && end <= r.to) break;
        --k;
      }
      if (!f(Prefix{FromNum(r.v6, a), width - k})) return;
      const U128 last = a + Ones(k);
      if (last >= r.to) break;
      a = last + 1;
    }
  }
}

std::vector<IpCidrSet::Range> IpCidrSet::Ranges() const {
  std::vector<Range> out;
  out.reserve(rr_.size());
  for (const R& r : rr_) out.push_back({FromNum(r.v6, r.from), FromNum(r.v6, r.to)});
  return out;
}

}  // namespace bk::component::cidr
