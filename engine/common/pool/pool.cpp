/*
 * Recycles byte blocks through two levels of free lists. The shared allocator tries the calling
 * thread's cache, then the class list under its mutex, and only then allocates; blocks given back
 * follow the same path and are freed when the class list is full. An allocator from NewAllocator
 * skips the thread cache. Dropping or overwriting a Block hands its storage to the shared
 * allocator, and GrowBuffer objects have a small pool of their own.
 */
#include "engine/common/pool/pool.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace bk::pool {

namespace {

// Class 0 is 64 bytes and class 10 is 64 << 10 = 65536.
constexpr std::size_t ClassSize(int c) { return kMinSize << c; }

// Idle bytes a class keeps globally before it frees blocks instead.
constexpr std::size_t kGlobalIdleBytes = 8u << 20;
// Blocks a thread keeps for itself before it hands them to the global list.
constexpr std::size_t kLocalBlocks = 32;

// Only fresh storage is zeroed; a block from a free list still holds what its last user wrote.
std::byte* NewStorage(std::size_t n) {
  void* p = std::calloc(1, n);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<std::byte*>(p);
}

}  // namespace

int msb(std::size_t n) {
  auto v = static_cast<std::uint32_t>(n);
  return v == 0 ? -1 : 31 - std::countl_zero(v);
}

// Rounds up to a power of two and subtracts 6, because 64 is 1 << 6. For 65, msb gives 6, the
// extra low bit raises it to 7, and the class is 1; 128 has msb 7 and no extra bits, so it is
// class 1 too.
int ClassOf(std::size_t n) {
  if (n <= kMinSize) return 0;
  int b = msb(n);
  if ((n & (n - 1)) != 0) b++;
  return b - 6;
}

class DefaultAllocator final : public Allocator {
 public:
  explicit DefaultAllocator(bool shared) : shared_(shared) {}
  ~DefaultAllocator() override {
    for (auto& c : classes_) {
      for (auto* p : c.free) std::free(p);
    }
  }

  Block Get(std::size_t n) override {
    if (n == 0) return Block();
    if (n > kMaxSize) return Block(NewStorage(n), n, n);
    int c = ClassOf(n);
    if (std::byte* p = Take(c)) return Block(p, n, ClassSize(c));
    return Block(NewStorage(ClassSize(c)), n, ClassSize(c));
  }

  Status Put(Block&& b) override {
    // Read before Detach, which zeroes it. After Detach this function owns the storage, so each
    // path has to free it or store it.
    std::size_t cap = b.capacity();
    std::byte* p = b.Detach();
    if (p == nullptr) return Ok();
    if (cap > kMaxSize || cap < kMinSize) {
      std::free(p);
      return Ok();
    }
    if ((cap & (cap - 1)) != 0) {
      std::free(p);
      return Fail("allocator Put() incorrect buffer size");
    }
    Give(msb(cap) - 6, p);
    return Ok();
  }

  // Counts the calling thread's cache and the class list, but not blocks cached by other threads.
  std::size_t Idle(int c) {
    std::size_t n = 0;
    if (shared_) n += Local().blocks[c].size;
    std::lock_guard l(classes_[c].mu);
    return n + classes_[c].free.size();
  }

 private:
  struct alignas(64) Class {
    std::mutex mu;
    std::vector<std::byte*> free;
  };
  struct LocalList {
    std::array<std::byte*, kLocalBlocks> p{};
    std::size_t size = 0;
  };
  struct LocalCache {
    DefaultAllocator* owner = nullptr;
    std::array<LocalList, kClasses> blocks;
    ~LocalCache() {
      // A thread that ends gives its blocks to the global lists.
      if (owner == nullptr) return;
      for (int c = 0; c < kClasses; c++) {
        for (std::size_t i = 0; i < blocks[c].size; i++) owner->GiveGlobal(c, blocks[c].p[i]);
      }
    }
  };
  // There is one cache per thread, not per allocator, so only an allocator with shared_ set may
  // use it, and Shared() creates the only one.
  static LocalCache& Local() {
    thread_local LocalCache cache;
    return cache;
  }

  std::byte* Take(int c) {
    if (shared_) {
      auto& l = Local().blocks[c];
      if (l.size > 0) return l.p[--l.size];
    }
    auto& k = classes_[c];
    std::lock_guard lock(k.mu);
    if (k.free.empty()) return nullptr;
    std::byte* p = k.free.back();
    k.free.pop_back();
    return p;
  }

  void Give(int c, std::byte* p) {
    if (shared_) {
      auto& cache = Local();
      cache.owner = this;
      auto& l = cache.blocks[c];
      if (l.size < kLocalBlocks) {
        l.p[l.size++] = p;
        return;
      }
    }
    GiveGlobal(c, p);
  }

  void GiveGlobal(int c, std::byte* p) {
    auto& k = classes_[c];
    {
      std::lock_guard lock(k.mu);
      // Tested before adding, so a class can fill up to 8 MiB: 131072 blocks of 64 bytes, or 128
      // blocks of 64 KiB.
      if (k.free.size() * ClassSize(c) < kGlobalIdleBytes) {
        k.free.push_back(p);
        return;
      }
    }
    std::free(p);
  }

  bool shared_;
  std::array<Class, kClasses> classes_;
};

namespace {
// Never destroyed: blocks may be given back during static destruction.
DefaultAllocator& Shared() {
  static auto* a = new DefaultAllocator(true);
  return *a;
}
}  // namespace

Block& Block::operator=(Block&& o) noexcept {
  if (this != &o) {
    // The old storage has to go back before p_ is overwritten, or it would leak.
    if (p_ != nullptr) (void)pool::Put(std::move(*this));
    p_ = std::exchange(o.p_, nullptr);
    len_ = std::exchange(o.len_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

Block::~Block() {
  if (p_ != nullptr) (void)pool::Put(std::move(*this));
}

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<DefaultAllocator>(false); }

Block Get(std::size_t n) { return Shared().Get(n); }
Status Put(Block&& b) { return Shared().Put(std::move(b)); }
std::size_t IdleBlocks(int c) { return Shared().Idle(c); }

std::size_t GrowBuffer::Read(std::span<std::byte> out) {
  std::size_t n = std::min(out.size(), Len());
  if (n > 0) std::memcpy(out.data(), data_.data() + off_, n);
  off_ += n;
  // Once all is read the buffer starts again from the front, so later writes do not pile up behind
  // consumed bytes. Clearing keeps the vector's capacity.
  if (off_ == data_.size()) Reset();
  return n;
}

namespace {
struct GrowPool {
  std::mutex mu;
  std::vector<std::unique_ptr<GrowBuffer>> free;
};
GrowPool& Grow() {
  static auto* p = new GrowPool;
  return *p;
}
}  // namespace

std::unique_ptr<GrowBuffer> GetBuffer() {
  auto& g = Grow();
  {
    std::lock_guard l(g.mu);
    if (!g.free.empty()) {
      auto b = std::move(g.free.back());
      g.free.pop_back();
      return b;
    }
  }
  return std::make_unique<GrowBuffer>();
}

void PutBuffer(std::unique_ptr<GrowBuffer> b) {
  if (!b) return;
  b->Reset();
  auto& g = Grow();
  std::lock_guard l(g.mu);
  // With 256 buffers already idle, b is destroyed instead of kept.
  if (g.free.size() < 256) g.free.push_back(std::move(b));
}

}  // namespace bk::pool
