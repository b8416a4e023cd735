// Lock-free cells for settings, counters and shared references that change
// at run time while hot paths read them. Each cell can sit inside a record
// that is written to JSON or read from YAML.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/xsync/epoch.h"

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace bk::atomic {

namespace detail {

// The whole text must be one JSON value. Syntax errors and type mismatches both arrive as
// exceptions and leave as a failed Result, so callers need no try block.
template <class T>
Result<T> ParseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text).get<T>();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

template <class T>
Result<T> ParseYAML(const YAML::Node& node) {
  try {
    return node.as<T>();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace detail

// A truth value in one 32-bit word.
class Bool {
 public:
  // Starts as false.
  Bool() = default;
  explicit Bool(bool v) : v_(v ? 1 : 0) {}
  // std::atomic cannot be copied, so a copy takes the value of the moment and is independent
  // afterwards.
  Bool(const Bool& o) : v_(o.v_.load()) {}
  Bool& operator=(const Bool& o) {
    // One atomic load and one atomic store, but not a single atomic step: a store to o in between
    // is missed.
    v_.store(o.v_.load());
    return *this;
  }

  bool Load() const { return v_.load() != 0; }
  void Store(bool v) { v_.store(v ? 1 : 0); }
  bool Swap(bool v) { return v_.exchange(v ? 1 : 0) != 0; }
  // The value found on a mismatch stays in the local expected; a caller that wants to retry has to
  // Load again.
  bool CompareAndSwap(bool old_v, bool new_v) {
    uint32_t expected = old_v ? 1 : 0;
    return v_.compare_exchange_strong(expected, new_v ? 1 : 0);
  }

  std::string String() const { return Load() ? "true" : "false"; }
  std::string MarshalJSON() const { return String(); }
  // Parses before storing, so a failed parse leaves the old value in place.
  Status UnmarshalJSON(std::string_view text) {
    BK_TRY(bool v, detail::ParseJSON<bool>(text));
    Store(v);
    return Ok();
  }
  YAML::Node MarshalYAML() const { return YAML::Node(Load()); }
  Status UnmarshalYAML(const YAML::Node& node) {
    BK_TRY(bool v, detail::ParseYAML<bool>(node));
    Store(v);
    return Ok();
  }

 private:
  std::atomic<uint32_t> v_{0};
};

inline Bool NewBool(bool v) { return Bool(v); }

// Signed integer cells. Bitwise And/Or return the previous value.
template <class I>
class Integer {
 public:
  Integer() = default;
  explicit Integer(I v) : v_(v) {}
  Integer(const Integer& o) : v_(o.Load()) {}
  Integer& operator=(const Integer& o) {
    Store(o.Load());
    return *this;
  }

  I Load() const { return v_.load(); }
  void Store(I v) { v_.store(v); }
  I Swap(I v) { return v_.exchange(v); }
  // The new value.
  I Add(I delta) { return v_.fetch_add(delta) + delta; }
  // old_v is a by-value copy, so the value found on failure does not reach the caller.
  bool CompareAndSwap(I old_v, I new_v) { return v_.compare_exchange_strong(old_v, new_v); }
  // With 14 in the cell, And(6) stores 6 and returns 14; a following Or(1) stores 7 and returns 6.
  I And(I mask) { return v_.fetch_and(mask); }
  I Or(I mask) { return v_.fetch_or(mask); }

  std::string String() const { return std::to_string(Load()); }
  std::string MarshalJSON() const { return String(); }
  Status UnmarshalJSON(std::string_view text) {
    BK_TRY(I v, detail::ParseJSON<I>(text));
    Store(v);
    return Ok();
  }
  YAML::Node MarshalYAML() const { return YAML::Node(Load()); }
  Status UnmarshalYAML(const YAML::Node& node) {
    BK_TRY(I v, detail::ParseYAML<I>(node));
    Store(v);
    return Ok();
  }

 private:
  std::atomic<I> v_{0};
};

using Int64 = Integer<int64_t>;
using Int32 = Integer<int32_t>;
inline Int64 NewInt64(int64_t v) { return Int64(v); }
inline Int32 NewInt32(int32_t v) { return Int32(v); }

// An enumeration whose values fit in 32 bits.
template <class E>
class Int32Enum {
  // Larger enumerations would lose bits in the cast to int32_t.
  static_assert(std::is_enum_v<E> && sizeof(E) <= 4);

 public:
  Int32Enum() = default;
  explicit Int32Enum(E v) : v_(static_cast<int32_t>(v)) {}
  Int32Enum(const Int32Enum& o) : v_(o.v_.load()) {}
  Int32Enum& operator=(const Int32Enum& o) {
    v_.store(o.v_.load());
    return *this;
  }

  // No range check: a default cell loads as the enumerator value 0, even if E names no such value.
  E Load() const { return static_cast<E>(v_.load()); }
  void Store(E v) { v_.store(static_cast<int32_t>(v)); }

 private:
  std::atomic<int32_t> v_{0};
};

template <class E>
Int32Enum<E> NewInt32Enum(E v) {
  return Int32Enum<E>(v);
}

// A cell holding an immutable copy of a T. Every store publishes a fresh
// copy; a copy is freed only after every reader that may still be reading
// it has finished (epoch reclamation), so Load takes no lock.
template <class T>
class TypedValue {
 public:
  TypedValue() = default;
  explicit TypedValue(T v) : p_(new T(std::move(v))) {}
  // The new cell gets its own copy of the object, never the pointer, because each cell frees what
  // it holds. An empty source leaves this one empty.
  TypedValue(const TypedValue& o) {
    auto [v, ok] = o.LoadOk();
    if (ok) p_.store(new T(std::move(v)));
  }
  TypedValue& operator=(const TypedValue& o) {
    if (this == &o) return *this;
    auto [v, ok] = o.LoadOk();
    // Assigning from an empty cell empties this one too, so LoadOk reports false afterwards.
    Publish(ok ? new T(std::move(v)) : nullptr);
    return *this;
  }
  // Deletes at once instead of retiring, so no other thread may still be using the cell.
  ~TypedValue() { delete p_.load(); }

  T Load() const {
    // The guard has to be in place before the pointer is read and stay until the copy is made;
    // otherwise a concurrent store could free the object during the copy.
    xsync::epoch::Guard g;
    const T* p = p_.load();
    return p ? *p : T{};
  }
  // Tells a cell that was never stored (false) from one that holds a value equal to T{}.
  std::pair<T, bool> LoadOk() const {
    xsync::epoch::Guard g;
    const T* p = p_.load();
    if (!p) return {T{}, false};
    return {*p, true};
  }

  void Store(T v) { Publish(new T(std::move(v))); }
  T Swap(T v) {
    xsync::epoch::Guard g;
    const T* old = p_.exchange(new T(std::move(v)));
    if (!old) return T{};
    T out = *old;
    // Readers that loaded the pointer before the exchange may still be copying from it, so it is
    // retired and not deleted.
    xsync::epoch::RetireObject(const_cast<T*>(old));
    return out;
  }
  // Compares values, not copies: two stores of equal values count as one.
  bool CompareAndSwap(const T& old_v, T new_v) {
    auto* fresh = new T(std::move(new_v));
    // Covers the whole loop: cur is dereferenced, and while it cannot be freed its address cannot
    // be reused, so an equal pointer means the same object.
    xsync::epoch::Guard g;
    const T* cur = p_.load();
    for (;;) {
      // An empty cell compares as T{}.
      bool equal = cur ? (*cur == old_v) : (T{} == old_v);
      if (!equal) {
        // fresh was never published, so no reader can hold it and a plain delete is enough.
        delete fresh;
        return false;
      }
      // On failure cur becomes the pointer found, and the values are compared again. If another
      // thread replaced "x" by a new copy of "x", the second round still succeeds.
      if (p_.compare_exchange_strong(cur, fresh)) {
        if (cur) xsync::epoch::RetireObject(const_cast<T*>(cur));
        return true;
      }
    }
  }

  std::string MarshalJSON() const {
    // The replace handler substitutes invalid UTF-8, which would otherwise make dump throw.
    return nlohmann::json(Load()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  Status UnmarshalJSON(std::string_view text) {
    BK_TRY(T v, detail::ParseJSON<T>(text));
    Store(std::move(v));
    return Ok();
  }
  YAML::Node MarshalYAML() const { return YAML::Node(Load()); }
  Status UnmarshalYAML(const YAML::Node& node) {
    BK_TRY(T v, detail::ParseYAML<T>(node));
    Store(std::move(v));
    return Ok();
  }

 private:
  void Publish(const T* fresh) {
    // Exchange hands each old pointer to one caller only, so it is retired once.
    const T* old = p_.exchange(fresh);
    if (old) xsync::epoch::RetireObject(const_cast<T*>(old));
  }

  // Null means nothing was stored; otherwise the cell owns the object.
  std::atomic<const T*> p_{nullptr};
};

template <class T>
TypedValue<T> NewTypedValue(T v) {
  return TypedValue<T>(std::move(v));
}

}  // namespace bk::atomic
