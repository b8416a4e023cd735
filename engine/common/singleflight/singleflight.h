// Group: per text key, at most one call runs at a time; callers that ask for
// the key meanwhile wait and share its outcome. With store_result the
// finished outcome stays and answers later callers until the key is
// forgotten or the group reset.
//
// Do suspends the calling task; DoBlocking blocks the calling thread (for
// threads outside the runtime); DoChan starts the call on a task of its own
// and hands back a one-item channel that the caller may stop waiting on at
// any time.
#pragma once

#include "engine/common/async/channel.h"
#include "engine/common/async/runtime.h"
#include "engine/common/errors/error.h"
#include "engine/common/singleflight/latch.h"
#include "engine/common/singleflight/panic_error.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bk::singleflight {

template <class T>
struct Outcome {
  Result<T> value;
  bool shared = false;
};

template <class T>
class Group {
 public:
  // What DoChan delivers.
  struct ChanResult {
    Result<T> value;
    bool shared = false;
  };
  using ResultChannel = async::Channel<ChanResult>;

  explicit Group(bool store_result = false) : store_result_(store_result) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // fn() is an awaitable of Result<T>.
  template <class F>
  async::awaitable<Outcome<T>> Do(std::string key, F fn) {
    auto [c, leader] = Join(key, nullptr);
    if (!leader) {
      co_await c->wg.Wait();
      co_return Shared(*c);
    }
    Finisher fin{this, key, c};
    try {
      c->val.emplace(co_await fn());
    } catch (...) {
      c->panic = std::make_exception_ptr(PanicError(std::current_exception()));
    }
    int dups = fin.Finish();
    if (c->panic) std::rethrow_exception(c->panic);
    co_return Outcome<T>{*c->val, dups > 0};
  }

  // fn() returns Result<T>; runs on the calling thread.
  template <class F>
  Outcome<T> DoBlocking(std::string key, F fn) {
    auto [c, leader] = Join(key, nullptr);
    if (!leader) {
      c->wg.WaitBlocking();
      return Shared(*c);
    }
    Finisher fin{this, key, c};
    try {
      c->val.emplace(fn());
    } catch (...) {
      c->panic = std::make_exception_ptr(PanicError(std::current_exception()));
    }
    int dups = fin.Finish();
    if (c->panic) std::rethrow_exception(c->panic);
    return Outcome<T>{*c->val, dups > 0};
  }

  // A new call runs on a task of its own on ex.
  template <class F>
  std::shared_ptr<ResultChannel> DoChan(async::Executor ex, std::string key, F fn) {
    auto ch = std::make_shared<ResultChannel>(ex, 1);
    auto [c, leader] = Join(key, ch);
    if (!leader) return ch;
    async::Spawn(ex, [this, key, c = c, fn = std::move(fn)]() mutable -> async::awaitable<void> {
      Finisher fin{this, key, c};
      try {
        c->val.emplace(co_await fn());
      } catch (...) {
        c->panic = std::make_exception_ptr(PanicError(std::current_exception()));
      }
      fin.Finish();
    });
    return ch;
  }

  // A running call goes on and answers the callers that already joined.
  void Forget(const std::string& key) {
    std::lock_guard lock(mu_);
    if (m_) m_->erase(key);
  }

  void Reset() {
    std::lock_guard lock(mu_);
    m_.reset();
  }

 private:
  struct Call {
    Latch wg{1};
    std::optional<Result<T>> val;
    std::exception_ptr panic;
    bool forced = false;  // the task ended without returning or throwing
    int dups = 0;
    std::vector<std::shared_ptr<ResultChannel>> chans;
  };
  using CallPtr = std::shared_ptr<Call>;

  // Runs the finishing procedure once, also when the running task's frame
  // is destroyed before it finished.
  struct Finisher {
    Group* g;
    std::string key;
    CallPtr c;
    bool done = false;
    int Finish() {
      done = true;
      return g->Finish(key, c);
    }
    ~Finisher() {
      if (!done) {
        c->forced = true;
        g->Finish(key, c);
      }
    }
  };

  std::pair<CallPtr, bool> Join(const std::string& key, std::shared_ptr<ResultChannel> ch) {
    std::lock_guard lock(mu_);
    if (!m_) m_.emplace();
    if (auto it = m_->find(key); it != m_->end()) {
      ++it->second->dups;
      if (ch) it->second->chans.push_back(std::move(ch));
      return {it->second, false};
    }
    auto c = std::make_shared<Call>();
    if (ch) c->chans.push_back(std::move(ch));
    (*m_)[key] = c;
    return {c, true};
  }

  static Outcome<T> Shared(const Call& c) {
    if (c.panic) std::rethrow_exception(c.panic);
    if (c.forced) throw boost::system::system_error(boost::asio::error::operation_aborted);
    return Outcome<T>{*c.val, true};
  }

  // Returns the number of callers that joined.
  int Finish(const std::string& key, const CallPtr& c) {
    std::lock_guard lock(mu_);
    c->wg.Done();
    if (m_ && !store_result_) {
      if (auto it = m_->find(key); it != m_->end() && it->second == c) m_->erase(it);
    }
    if (c->panic) {
      if (!c->chans.empty()) {
        // Queued channel waiters would wait forever for a result that
        // cannot come; a failure of this kind ends the process.
        try {
          std::rethrow_exception(c->panic);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s\n", e.what());
        }
        std::abort();
      }
    } else if (!c->forced) {
      for (auto& ch : c->chans) ch->TrySend(ChanResult{*c->val, c->dups > 0});
    }
    return c->dups;
  }

  const bool store_result_;
  std::mutex mu_;
  std::optional<std::unordered_map<std::string, CallPtr>> m_;
};

}  // namespace bk::singleflight
