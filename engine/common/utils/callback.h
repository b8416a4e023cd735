// A registry of listeners for one kind of event value. Emit hands the value
// to every listener on a task of its own, so a slow listener never holds up
// the event source.
#pragma once

#include "engine/common/async/runtime.h"
#include "engine/common/errors/error.h"

#include <boost/asio/post.hpp>

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace bk::utils {

template <class T>
class Callback;

// Unregisters one listener; closing again does nothing.
template <class T>
class CallbackCloser {
 public:
  Status Close() {
    std::call_once(*once_, [this] {
      if (auto state = state_.lock()) {
        std::unique_lock lock(state->mu);
        state->list.erase(element_);
      }
    });
    return Ok();
  }

 private:
  friend class Callback<T>;
  using Fn = std::shared_ptr<const std::function<void(const T&)>>;
  struct State {
    std::shared_mutex mu;
    std::list<Fn> list;
  };
  CallbackCloser(std::weak_ptr<State> state, typename std::list<Fn>::iterator element)
      : state_(std::move(state)), element_(element), once_(std::make_shared<std::once_flag>()) {}

  std::weak_ptr<State> state_;
  typename std::list<Fn>::iterator element_;
  std::shared_ptr<std::once_flag> once_;
};

template <class T>
class Callback {
 public:
  // Listeners run on ex; by default on the process runtime's workers.
  Callback() : executor_() {}
  explicit Callback(async::Executor ex) : executor_(std::move(ex)) {}

  CallbackCloser<T> Register(std::function<void(const T&)> f) {
    auto fn = std::make_shared<const std::function<void(const T&)>>(std::move(f));
    std::unique_lock lock(state_->mu);
    state_->list.push_back(std::move(fn));
    return CallbackCloser<T>(state_, std::prev(state_->list.end()));
  }

  void Emit(const T& value) {
    std::shared_lock lock(state_->mu);
    for (const auto& fn : state_->list) {
      auto ex = executor_ ? executor_ : async::Runtime::Default().NextExecutor();
      boost::asio::post(ex, [fn, value] {
        try {
          (*fn)(value);
        } catch (const std::exception& e) {
          async::ReportUnhandled(e.what());
        } catch (...) {
          async::ReportUnhandled("unknown exception");
        }
      });
    }
  }

 private:
  using State = typename CallbackCloser<T>::State;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  async::Executor executor_;
};

}  // namespace bk::utils
