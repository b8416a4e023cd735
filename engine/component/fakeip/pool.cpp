/*
 * Assigns each host name an address from a prefix and remembers the pair in both directions.
 * Lookup reuses a known pair or lets Get advance a cursor, offset_, to the next address; once the
 * cursor has wrapped, each address is taken from its previous owner first. The pairs live in a
 * Store, in memory or in the cache file, while the cursor belongs to the Pool and reaches the file
 * only through StoreState. One mutex guards the cursor and the store together.
 */
#include "engine/component/fakeip/pool.h"

#include <cctype>

namespace bk::fakeip {

namespace {

// Both keys share the store's name keys with real hosts and map to an address, as a host does.
constexpr const char* kOffsetKey = "key-offset-fake-ip";
constexpr const char* kCycleKey = "key-cycle-fake-ip";

// Network address (host bits clear) or last address (host bits set).
net::IpAddr Bound(const Prefix& p, bool last) {
  auto b = p.addr.As16();
  int bits = p.addr.Is4() ? p.bits + 96 : p.bits;
  for (int i = 0; i < 128; ++i) {
    if (i < bits) continue;
    auto mask = static_cast<std::uint8_t>(0x80 >> (i % 8));
    if (last) {
      b[i / 8] |= mask;
    } else {
      b[i / 8] &= static_cast<std::uint8_t>(~mask);
    }
  }
  net::IpAddr ip = net::IpAddr::V6(b);
  return p.addr.Is4() ? net::IpAddr::V4(ip.As4()) : ip;
}

bool Contains(const Prefix& p, const net::IpAddr& ip) {
  if (!ip.IsValid() || ip.Is4() != p.addr.Is4()) return false;
  return Bound(Prefix{ip, p.bits}, false) == Bound(p, false);
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

}  // namespace

std::string BucketName(const Prefix& p) { return p.addr.Is6() ? "fakeip6" : "fakeip"; }

MemoryStore::MemoryStore(std::size_t size)
    : cache_ip_({lru::WithSize(static_cast<int64_t>(size))}), cache_host_({lru::WithSize(static_cast<int64_t>(size))}) {}

void MemoryStore::CloneTo(Store& target) {
  auto* t = dynamic_cast<MemoryStore*>(&target);
  if (t == nullptr) return;
  cache_ip_.CloneTo(t->cache_ip_);
  cache_host_.CloneTo(t->cache_host_);
}

void MemoryStore::DelByIP(const net::IpAddr& ip) {
  std::string key = ip.String();
  // The name has to be read before the reverse entry is deleted, as it is the key of the forward
  // one.
  if (auto host = cache_host_.Get(key)) cache_ip_.Delete(*host);
  cache_host_.Delete(key);
}

bool MemoryStore::Exist(const net::IpAddr& ip) { return cache_host_.Exist(ip.String()); }

Status MemoryStore::FlushFakeIP() {
  cache_ip_.Clear();
  cache_host_.Clear();
  return Ok();
}

std::optional<net::IpAddr> MemoryStore::GetByHost(const std::string& host) {
  auto ip = cache_ip_.Get(host);
  if (ip) cache_host_.Get(ip->String());  // keep the reverse pair as recent
  return ip;
}

std::optional<std::string> MemoryStore::GetByIP(const net::IpAddr& ip) {
  auto host = cache_host_.Get(ip.String());
  if (host) cache_ip_.Get(*host);
  return host;
}

void MemoryStore::PutByHost(const std::string& host, const net::IpAddr& ip) { cache_ip_.Set(host, ip); }
void MemoryStore::PutByIP(const net::IpAddr& ip, const std::string& host) { cache_host_.Set(ip.String(), host); }

Result<std::unique_ptr<Pool>> Pool::New(const Prefix& prefix, std::size_t size,
                                        std::shared_ptr<CacheFileBucket> bucket) {
  if (!prefix.IsValid()) return Fail("ipnet don't have valid ip");
  std::unique_ptr<Pool> p(new Pool());
  net::IpAddr network = Bound(prefix, false);
  p->gateway_ = network.Next();
  p->first_ = p->gateway_.Next().Next().Next();
  p->last_ = Bound(prefix, true);
  if (!p->first_.IsValid() || !(p->first_ < p->last_)) return Fail("ipnet don't have valid ip");
  // One before first_, because Get advances before it hands out.
  p->offset_ = p->first_.Prev();
  p->ipnet_ = prefix;
  if (bucket) {
    p->store_ = std::make_unique<CacheFileStore>(std::move(bucket));
    p->persistent_ = true;
    // Needs first_, offset_, ipnet_ and store_ set already.
    p->RestoreState();
  } else {
    p->store_ = std::make_unique<MemoryStore>(size);
  }
  return p;
}

void Pool::RestoreState() {
  // Only the presence of this key counts, not the address stored under it.
  if (store_->GetByHost(kCycleKey)) cycle_ = true;
  auto saved = store_->GetByHost(kOffsetKey);
  if (saved && Contains(ipnet_, *saved)) {
    offset_ = *saved;
    return;
  }
  // A position outside the range (the range changed), or pairs without a
  // position: start over rather than hand out addresses twice.
  if (saved || store_->Exist(first_)) {
    // The cursor is reset only if the flush worked; otherwise old pairs would still be in the
    // store.
    if (store_->FlushFakeIP()) {
      cycle_ = false;
      offset_ = first_.Prev();
    }
  }
}

net::IpAddr Pool::Lookup(std::string_view host_in) {
  std::lock_guard lock(mu_);
  // Names that differ only in case share one address.
  std::string host = Lower(host_in);
  if (auto ip = store_->GetByHost(host)) return *ip;
  // Get stores the address-to-name half of the pair, the next line the other half. The lock spans
  // both, so two callers asking for the same new name get the same address.
  net::IpAddr ip = Get(host);
  store_->PutByHost(host, ip);
  return ip;
}

net::IpAddr Pool::Get(const std::string& host) {
  offset_ = offset_.Next();
  // In the /29 example the address after .6 is .7, which is not below last_, so the cursor returns
  // to .4 and cycle_ stays set from then on.
  if (!(offset_ < last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  return offset_;
}

std::optional<std::string> Pool::LookBack(const net::IpAddr& ip) {
  std::lock_guard lock(mu_);
  return store_->GetByIP(ip);
}

void Pool::CloneFrom(Pool& old) {
  // Locking the same mutex twice would be undefined, so cloning from itself stops here.
  if (&old == this) return;
  std::scoped_lock lock(mu_, old.mu_);
  old.store_->CloneTo(*store_);
  // The old cursor only makes sense within the same range; otherwise this pool keeps its own.
  if (old.first_ == first_ && old.last_ == last_) {
    offset_ = old.offset_;
    cycle_ = old.cycle_;
  }
}

Status Pool::FlushFakeIP() {
  std::lock_guard lock(mu_);
  BK_CHECK(store_->FlushFakeIP());
  cycle_ = false;
  offset_ = first_.Prev();
  return Ok();
}

void Pool::StoreState() {
  std::lock_guard lock(mu_);
  if (!persistent_) return;
  store_->PutByHost(kOffsetKey, offset_);
  if (cycle_) store_->PutByHost(kCycleKey, offset_);
}

}  // namespace bk::fakeip
