/*
 * Checks the ARC cache in two ways. Small hand-traced cases pin single transitions, reading the
 * target and list sizes through GetShape and the count of live values through Len. The last test
 * then sends the same random requests to the cache and to a slow model built on deques, and
 * compares sizes, target, count and Get results as it goes. The model must therefore follow the
 * cache's order of steps exactly, evictions included.
 */
#include "engine/common/arc/arc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>

namespace bk::arc {
namespace {

SysTime At(int64_t s) { return SysTime(std::chrono::seconds(s)); }

TEST(ArcTest, CapacityOneForgetsTheOlderKey) {
  ARC<std::string, int> c(1);
  c.SetWithExpire("a", 1, At(10));
  // Here |t1| = c = 1, so the miss on b deletes the tail of t1 outright instead of moving it to
  // b1.
  c.SetWithExpire("b", 2, At(10));
  EXPECT_EQ(c.Get("a"), std::nullopt);
  auto s = c.GetShape();
  EXPECT_EQ(s.b1 + s.b2, 0);  // a was dropped, not ghosted
  EXPECT_EQ(c.Get("b"), 2);
  s = c.GetShape();
  EXPECT_EQ(s.t2, 1);
  EXPECT_EQ(s.t1, 0);
}

TEST(ArcTest, GhostHitInB1RaisesTargetAndLeavesKeyInT2WithoutValue) {
  ARC<int, int> c(2);
  c.SetWithExpire(1, 1, At(0));
  c.Get(1);  // 1 in t2
  c.SetWithExpire(2, 2, At(0));
  c.SetWithExpire(3, 3, At(0));  // 2 becomes a ghost in b1
  auto s = c.GetShape();
  ASSERT_EQ(s.b1, 1);
  EXPECT_EQ(s.p, 0);
  EXPECT_EQ(c.Len(), 2);
  // The read finds no value but still adapts: p rises from 0 to 1, so |t1| = 1 no longer exceeds
  // it and the victim is key 1 from t2. Only key 3 keeps a value, hence Len 1.
  EXPECT_EQ(c.Get(2), std::nullopt);
  s = c.GetShape();
  EXPECT_EQ(s.p, 1);  // max(1, |b2| / |b1|)
  EXPECT_EQ(s.t2, 1);  // the ghost sits in t2; 1 went to b2
  EXPECT_EQ(s.b2, 1);
  EXPECT_EQ(c.Len(), 1);
  // Key 2 already sits in t2, so storing it restores the value without evicting anything.
  c.SetWithExpire(2, 10, At(5));
  EXPECT_EQ(c.Len(), 2);
  auto got = c.GetWithExpire(2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 10);
  EXPECT_EQ(got->second, At(5));  // long past, still returned
}

TEST(ArcTest, GhostHitInB2LowersTargetNotBelowZero) {
  ARC<int, int> c(2);
  c.SetWithExpire(1, 1, At(0));
  c.Get(1);  // 1 in t2
  c.SetWithExpire(2, 2, At(0));
  c.Get(2);  // 2 in t2
  c.SetWithExpire(3, 3, At(0));  // replaces the last of t2 (1) into b2
  auto s = c.GetShape();
  ASSERT_EQ(s.b2, 1);
  // The step down is 1 and p is already 0, so the clamp holds it there.
  c.Get(1);
  EXPECT_EQ(c.GetShape().p, 0);
}

TEST(ArcTest, StoreOfHeldKeyMovesItToT2AndReplacesValue) {
  ARC<int, int> c(4);
  c.SetWithExpire(1, 1, At(1));
  EXPECT_EQ(c.GetShape().t1, 1);
  // A store counts as a request, so the second one promotes the key from t1 to t2.
  c.SetWithExpire(1, 2, At(2));
  auto s = c.GetShape();
  EXPECT_EQ(s.t1, 0);
  EXPECT_EQ(s.t2, 1);
  c.SetWithExpire(1, 3, At(3));
  EXPECT_EQ(c.GetShape().t2, 1);
  auto got = c.GetWithExpire(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 3);
  EXPECT_EQ(got->second, At(3));
  EXPECT_EQ(c.Len(), 1);
}

TEST(ArcTest, ClearForgetsEverythingAndKeepsCapacity) {
  ARC<int, int> c(3);
  for (int i = 0; i < 10; ++i) c.SetWithExpire(i, i, At(0));
  c.Clear();
  EXPECT_EQ(c.Len(), 0);
  // A Get for an unknown key inserts nothing, so the cache is still empty when refilling starts.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(c.Get(i), std::nullopt);
  for (int i = 0; i < 10; ++i) c.SetWithExpire(i, i, At(0));
  EXPECT_EQ(c.Len(), 3);
}

TEST(ArcTest, NegativeCapacityNeverDrops) {
  // The sum |t1| + |b1| is never negative, so it neither equals -1 nor falls below it, and no
  // eviction branch runs.
  ARC<int, int> c(-1);
  for (int i = 0; i < 50; ++i) c.SetWithExpire(i, i, At(0));
  EXPECT_EQ(c.Len(), 50);
  EXPECT_EQ(c.Get(0), 0);
}

// A plain model of the same algorithm over arrays, compared after every
// random request.
struct Model {
  explicit Model(int64_t cap) : c(cap) {}
  int64_t p = 0, c;
  std::deque<int> t1, b1, t2, b2;  // front: most recent
  std::map<int, std::pair<int, bool>> vals;  // value, ghost
  int64_t len = 0;

  // A key is in at most one list. The returned pointer also tells Req which case applies, with
  // nullptr for a key not held.
  std::deque<int>* Where(int k) {
    for (auto* l : {&t1, &b1, &t2, &b2}) {
      if (std::find(l->begin(), l->end(), k) != l->end()) return l;
    }
    return nullptr;
  }
  // The key must be in the list; erasing end() is undefined.
  static void Remove(std::deque<int>& l, int k) { l.erase(std::find(l.begin(), l.end(), k)); }
  void ToFront(int k, std::deque<int>& l) {
    if (auto* w = Where(k)) Remove(*w, k);
    l.push_front(k);
  }
  int64_t S(const std::deque<int>& l) const { return static_cast<int64_t>(l.size()); }
  void Ghost(int k, std::deque<int>& to) {
    if (!vals[k].second) --len;
    vals[k] = {0, true};
    ToFront(k, to);
  }
  void Replace(std::deque<int>* xl) {
    if (S(t1) > 0 && (S(t1) > p || (xl == &b2 && S(t1) == p))) {
      Ghost(t1.back(), b1);
    } else if (!t2.empty()) {
      Ghost(t2.back(), b2);
    }
  }
  // The list must not be empty. Req ensures this for capacities of at least 1.
  void DropLast(std::deque<int>& l) {
    int k = l.back();
    l.pop_back();
    if (!vals[k].second) --len;
    vals.erase(k);
  }
  void Req(int k, std::deque<int>* where) {
    if (where == &t1 || where == &t2) {
      ToFront(k, t2);
    } else if (where == &b1) {
      // With |b1| = 2 and |b2| = 5 the step is 5 / 2 = 2, capped so that p stays at or below c.
      p = std::min(p + (S(b2) > S(b1) ? S(b2) / S(b1) : 1), c);
      Replace(where);
      ToFront(k, t2);
    } else if (where == &b2) {
      p = std::max<int64_t>(p - (S(b1) > S(b2) ? S(b1) / S(b2) : 1), 0);
      Replace(where);
      ToFront(k, t2);
    } else {
      int64_t l1 = S(t1) + S(b1), total = l1 + S(t2) + S(b2);
      if (l1 == c) {
        if (S(t1) < c) {
          DropLast(b1);
          Replace(where);
        } else {
          DropLast(t1);
        }
      } else if (l1 < c && total >= c) {
        if (total == 2 * c) DropLast(b2);
        Replace(where);
      }
      ToFront(k, t1);
    }
  }
  std::optional<int> Get(int k) {
    auto* w = Where(k);
    if (w == nullptr) return std::nullopt;
    Req(k, w);
    if (vals[k].second) return std::nullopt;
    return vals[k].first;
  }
  void Set(int k, int v) {
    auto* w = Where(k);
    if (w != nullptr) {
      if (vals[k].second) ++len;
      vals[k] = {v, false};
      Req(k, w);
      return;
    }
    // Counted before Req evicts: with two live values at capacity 2, len goes to 3 and back to 2.
    ++len;
    vals[k] = {v, false};
    Req(k, nullptr);
  }
};

TEST(ArcTest, RandomRequestsMatchTheModel) {
  for (int64_t cap : {1, 2, 5, 16}) {
    // Seeding with the capacity makes every run repeat the same requests.
    std::mt19937 rng(static_cast<unsigned>(cap));
    ARC<int, int> c(cap);
    Model m(cap);
    for (int step = 0; step < 20000; ++step) {
      // Skewed keys, so that both lists and both ghost lists get traffic.
      int k = (rng() % 4 == 0) ? static_cast<int>(rng() % (cap * 4 + 1))
                               : static_cast<int>(rng() % (cap + 2));
      if (rng() % 2 == 0) {
        ASSERT_EQ(c.Get(k), m.Get(k)) << "cap " << cap << " step " << step;
      } else {
        c.SetWithExpire(k, step, At(step));
        m.Set(k, step);
      }
      auto s = c.GetShape();
      ASSERT_EQ(s.p, m.p);
      ASSERT_EQ(s.t1, m.S(m.t1));
      ASSERT_EQ(s.b1, m.S(m.b1));
      ASSERT_EQ(s.t2, m.S(m.t2));
      ASSERT_EQ(s.b2, m.S(m.b2));
      ASSERT_EQ(c.Len(), m.len);
      ASSERT_LE(s.t1 + s.t2, cap);
      ASSERT_LE(s.t1 + s.b1, cap);
      ASSERT_LE(s.t1 + s.b1 + s.t2 + s.b2, 2 * cap);
      // Once the four lists together reach the capacity, t1 and t2 must fill it exactly. They may
      // include ghosts, so Len can be smaller.
      if (s.t1 + s.b1 + s.t2 + s.b2 >= cap) {
        ASSERT_EQ(s.t1 + s.t2, cap);
      }
    }
  }
}

}  // namespace
}  // namespace bk::arc
