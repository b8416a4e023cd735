// Batch: runs keyed tasks, with an optional limit on how many functions run
// at the same time, keeps every outcome under its key and remembers the
// first failure, which also cancels the batch's context. Every Go starts a
// task at once; tasks over the limit wait for a token.
#pragma once

#include "engine/common/async/channel.h"
#include "engine/common/async/runtime.h"
#include "engine/common/errors/error.h"
#include "engine/common/singleflight/latch.h"
#include "engine/constant/context.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace bk::batch {

struct Settings {
  int concurrency = 0;  // 0: no limit
};
using Option = std::function<void(Settings&)>;

// A token pool of n tokens: at most n functions run at once.
inline Option WithConcurrencyNum(int n) {
  return [n](Settings& s) { s.concurrency = n; };
}

// The first failure of a batch and the key it happened under.
struct Error {
  std::string Key;
  bk::Error Err;
};

template <class T>
class Batch : public std::enable_shared_from_this<Batch<T>> {
 public:
  // Tasks run on ex. The returned context is a cancellable child of parent.
  static std::pair<std::shared_ptr<Batch>, ContextPtr> New(async::Executor ex, ContextPtr parent,
                                                            std::initializer_list<Option> options = {}) {
    auto [ctx, cancel] = Context::WithCancel(std::move(parent));
    std::shared_ptr<Batch> b(new Batch(ex));
    Settings s;
    for (const auto& o : options) o(s);
    if (s.concurrency > 0) {
      b->queue_ = std::make_unique<async::Channel<char>>(ex, static_cast<std::size_t>(s.concurrency));
      for (int i = 0; i < s.concurrency; ++i) b->queue_->TrySend(0);
    }
    b->cancel_ = std::move(cancel);
    return {std::move(b), std::move(ctx)};
  }

  // fn() is an awaitable of Result<T>. A task does not look at the batch's
  // context itself; fn watches it if it should stop after a failure.
  template <class F>
  void Go(std::string key, F fn) {
    wg_.Add(1);
    auto self = this->shared_from_this();
    async::Spawn(ex_, [self, key = std::move(key), fn = std::move(fn)]() mutable -> async::awaitable<void> {
      struct Leave {
        Batch* b;
        ~Leave() {
          if (b->queue_) b->queue_->TrySend(0);
          b->wg_.Done();
        }
      };
      if (self->queue_) co_await self->queue_->Receive();
      Leave leave{self.get()};
      Result<T> r = co_await fn();
      if (!r) {
        std::lock_guard lock(self->mux_);
        if (!self->err_) {
          self->err_ = Error{key, r.error()};
          self->cancel_();
        }
      }
      std::lock_guard lock(self->mux_);
      self->result_.insert_or_assign(key, std::move(r));
    });
  }

  // Waits until every started task has ended.
  async::awaitable<void> Wait() { return wg_.Wait(); }
  void WaitBlocking() { wg_.WaitBlocking(); }

  std::optional<Error> Err() {
    std::lock_guard lock(mux_);
    return err_;
  }
  std::unordered_map<std::string, Result<T>> Results() {
    std::lock_guard lock(mux_);
    return result_;
  }

 private:
  explicit Batch(async::Executor ex) : ex_(std::move(ex)) {}

  async::Executor ex_;
  std::unordered_map<std::string, Result<T>> result_;
  std::unique_ptr<async::Channel<char>> queue_;
  singleflight::Latch wg_;
  std::mutex mux_;
  std::optional<Error> err_;
  CancelFunc cancel_;
};

}  // namespace bk::batch
