// A run-once guard that can be re-armed and asked whether it has run, and
// run-once wrappers around a function.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace bk::once {

class Once {
 public:
  // Runs f unless the guard has run; callers that arrive meanwhile wait.
  // The guard counts as run also when f throws.
  template <class F>
  void Do(F&& f) {
    if (done_.load() != 0) return;
    std::lock_guard lock(mu_);
    if (done_.load() != 0) return;
    struct SetDone {
      std::atomic<uint32_t>& d;
      ~SetDone() { d.store(1); }
    } set{done_};
    std::forward<F>(f)();
  }

  // Re-arms the guard. Waits for a running f, so it never lands inside one.
  void Reset() {
    std::lock_guard lock(mu_);
    done_.store(0);
  }
  bool Done() const { return done_.load() != 0; }

 private:
  std::atomic<uint32_t> done_{0};
  std::mutex mu_;
};

inline void Reset(Once& o) { o.Reset(); }
inline bool Done(const Once& o) { return o.Done(); }

// A function that runs f at most once. If f threw, every call rethrows that
// failure without running f again.
inline std::function<void()> OnceFunc(std::function<void()> f) {
  struct State {
    Once once;
    std::function<void()> f;
    bool completed = false;
    std::exception_ptr failure;
  };
  auto st = std::make_shared<State>();
  st->f = std::move(f);
  return [st] {
    st->once.Do([&] {
      auto f = std::move(st->f);
      st->f = nullptr;  // let f and what it holds go
      try {
        f();
        st->completed = true;
      } catch (...) {
        st->failure = std::current_exception();
      }
    });
    if (!st->completed) std::rethrow_exception(st->failure);
  };
}

// A function that runs f at most once and answers every call with its value.
template <class F>
auto OnceValue(F f) -> std::function<std::invoke_result_t<F>()> {
  using T = std::invoke_result_t<F>;
  struct State {
    Once once;
    std::optional<F> f;
    std::optional<T> value;
    std::exception_ptr failure;
  };
  auto st = std::make_shared<State>();
  st->f.emplace(std::move(f));
  return [st]() -> T {
    st->once.Do([&] {
      auto fn = std::move(*st->f);
      st->f.reset();
      try {
        st->value.emplace(fn());
      } catch (...) {
        st->failure = std::current_exception();
      }
    });
    if (!st->value) std::rethrow_exception(st->failure);
    return *st->value;
  };
}

}  // namespace bk::once
