/*
 * Runs asynchronous work on a fixed set of threads, each with its own io_context, beside a
 * separate pool for blocking work. Next hands out the contexts in turn, and Stop ends them all
 * once. Task failures go to a replaceable handler, or to stderr when none is set.
 */
#include "engine/common/async/runtime.h"

#include <cstdio>
#include <mutex>

namespace bk::async {

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads) : blocking_(blocking_threads) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    auto ctx = std::make_unique<asio::io_context>(1);
    // Without the guard, run() would return at once, as the context has no work yet.
    auto guard = asio::make_work_guard(*ctx);
    auto w = std::unique_ptr<Worker_>(new Worker_{std::move(ctx), std::move(guard), {}});
    w->thread = std::thread([c = w->ctx.get()] { c->run(); });
    workers_.push_back(std::move(w));
  }
}

Runtime::~Runtime() { Stop(); }

Runtime& Runtime::Default() {
  // Never destroyed: detached tasks may still reference it during exit.
  static Runtime* rt = new Runtime();
  return *rt;
}

asio::io_context& Runtime::Next() {
  return *workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->ctx;
}

void Runtime::Stop() {
  if (stopped_.exchange(true)) return;
  for (auto& w : workers_) {
    // All contexts are told to stop before any thread is joined.
    w->guard.reset();
    w->ctx->stop();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  blocking_.stop();
  blocking_.join();
}

namespace {
std::mutex g_unhandled_mu;
std::function<void(const char*)>& UnhandledHandler() {
  static std::function<void(const char*)> h;
  return h;
}
}  // namespace

void SetUnhandledHandler(std::function<void(const char* what)> handler) {
  std::lock_guard lk(g_unhandled_mu);
  UnhandledHandler() = std::move(handler);
}

void ReportUnhandled(const char* what) {
  std::function<void(const char*)> h;
  {
    std::lock_guard lk(g_unhandled_mu);
    // Copied so that the handler runs unlocked and may itself call SetUnhandledHandler.
    h = UnhandledHandler();
  }
  if (h) {
    h(what);
  } else {
    std::fprintf(stderr, "unhandled task failure: %s\n", what);
  }
}

}  // namespace bk::async
