// The core's async runtime: a pool of worker threads, each running its own
// io_context (a connection lives its whole life on one worker), plus a small
// separate pool for blocking file and process work.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace bk::async {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;
using Executor = asio::any_io_executor;

class Runtime {
 public:
  // workers == 0 means one per usable processor.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, started on first use.
  static Runtime& Default();

  std::size_t Size() const { return workers_.size(); }
  // Round-robin choice of a worker, for spreading accepted connections.
  asio::io_context& Next();
  asio::io_context& Worker(std::size_t i) { return *workers_[i]->ctx; }
  Executor NextExecutor() { return Next().get_executor(); }
  asio::thread_pool& Blocking() { return blocking_; }

  // Stops all workers; pending handlers are dropped. Idempotent.
  void Stop();

 private:
  struct Worker_ {
    std::unique_ptr<asio::io_context> ctx;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker_>> workers_;
  asio::thread_pool blocking_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
};

// Hook for failures that escape a detached task; the log installs itself here.
void SetUnhandledHandler(std::function<void(const char* what)> handler);
void ReportUnhandled(const char* what);

// Starts a task that nobody awaits. An exception escaping it is reported
// through the unhandled hook instead of terminating the process.
template <class Exec, class Awaitable>
void Spawn(Exec&& ex, Awaitable&& task) {
  asio::co_spawn(std::forward<Exec>(ex), std::forward<Awaitable>(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      ReportUnhandled(ex.what());
    } catch (...) {
      ReportUnhandled("unknown exception");
    }
  });
}

namespace detail {
// Runs on the pool. f is owned by this frame (a parameter), never by a
// lambda capture: captures of a coroutine lambda die with the lambda.
template <class R, class F>
awaitable<R> callOnPool(F f) {
  if constexpr (std::is_void_v<R>) {
    f();
    co_return;
  } else {
    co_return f();
  }
}
}  // namespace detail

// Runs f on the blocking pool and resumes the caller on its own executor.
// Exceptions from f propagate to the awaiting coroutine.
template <class F>
auto RunBlocking(F f, asio::thread_pool& pool = Runtime::Default().Blocking())
    -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(pool.get_executor(), detail::callOnPool<R>(std::move(f)), asio::use_awaitable);
  } else {
    R r = co_await asio::co_spawn(pool.get_executor(), detail::callOnPool<R>(std::move(f)), asio::use_awaitable);
    co_return r;
  }
}

}  // namespace bk::async
