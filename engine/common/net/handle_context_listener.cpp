/*
 * Starts one accept loop on the first Accept call and spawns a coroutine for each accepted
 * connection, so a slow handshake does not hold back the others. Successful connections travel
 * through the channel conns_ to whoever calls Accept. An accept error that is not temporary is
 * stored in err_ before the channel closes, and Accept falls back to it once the channel yields
 * nothing. Close requests stop, closes the inner listener and, if the loop was started, spawns a
 * drain for connections without a taker. The spawned coroutines each hold a shared_ptr to the
 * listener, so it lives until they finish.
 */
#include "engine/common/net/handle_context_listener.h"

#include "engine/common/async/channel.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/op_error.h"

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <mutex>
#include <optional>

namespace bk::net {

bool IsTemporaryAcceptError(const Error& e) {
  auto* s = e.As<SysError>();
  // An errno value has this meaning in the system category only; the same number in another
  // category is a different error and is not retried.
  if (s == nullptr || s->Code().category() != boost::system::system_category()) return false;
  switch (s->Code().value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

namespace {

constexpr Duration kFirstBackoff = std::chrono::milliseconds(5);
constexpr Duration kMaxBackoff = std::chrono::seconds(1);

class HandleContextListener final : public Listener, public std::enable_shared_from_this<HandleContextListener> {
 public:
  HandleContextListener(std::stop_token parent, ListenerPtr inner, HandshakeFunc handle, PanicLog log)
      : inner_(std::move(inner)),
        handle_(std::move(handle)),
        panic_log_(std::move(log)),
        parent_cb_(std::in_place, std::move(parent), Canceller{&stop_}) {}

  awaitable<Result<ConnPtr>> Accept() override {
    auto ex = co_await asio::this_coro::executor;
    {
      std::lock_guard l(mu_);
      // Starting here rather than in the constructor supplies the caller's executor and makes
      // shared_from_this usable. A Close that came first has already set started_, so no loop is
      // spawned and conns_ stays empty.
      if (!started_) {
        started_ = true;
        if (!err_) {
          ex_ = ex;
          conns_.emplace(ex, 0);
          async::Spawn(ex, AcceptLoop(shared_from_this()));
        }
      }
      if (!conns_) co_return Fail(*err_);
    }
    auto c = co_await conns_->Receive();
    if (c) co_return std::move(*c);
    std::lock_guard l(mu_);
    co_return Fail(err_ ? *err_ : ErrNetClosed());
  }

  Status Close() override {
    stop_.request_stop();
    bool drain = false;
    {
      std::lock_guard l(mu_);
      // Claiming started_ keeps a later Accept from starting the loop; it then finds no channel
      // and returns this error.
      if (!started_) {
        started_ = true;
        err_ = ErrNetClosed();
      } else if (conns_) {
        drain = true;
      }
    }
    auto r = inner_->Close();
    // The exchange lets repeated Close calls start a single drain.
    if (drain && !draining_.exchange(true)) {
      // Handshakes that finish now find no taker: close what they hand over.
      async::Spawn(ex_, Drain(shared_from_this()));
    }
    return r;
  }

  AddrPtr Addr() const override { return inner_->Addr(); }

 private:
  struct Canceller {
    std::stop_source* s;
    void operator()() const { s->request_stop(); }
  };

  // Takes self by value, so the coroutine frame owns a reference across each suspension.
  static awaitable<void> AcceptLoop(std::shared_ptr<HandleContextListener> self) {
    auto ex = co_await asio::this_coro::executor;
    Duration backoff = kFirstBackoff;
    for (;;) {
      auto c = co_await self->inner_->Accept();
      if (!c) {
        if (IsTemporaryAcceptError(c.error()) && !self->stop_.stop_requested()) {
          co_await DefaultClock().Sleep(backoff);
          // The pause doubles from 5 ms (10, 20, 40 and so on up to 640) and then stays at 1 s,
          // because 1280 ms is over the cap. One successful accept resets it.
          backoff = std::min(backoff * 2, kMaxBackoff);
          continue;
        }
        {
          std::lock_guard l(self->mu_);
          self->err_ = c.error();
        }
        // Closing after err_ is set matters: an Accept woken by the close reads err_ next and must
        // find the real cause there.
        self->conns_->Close();
        co_return;
      }
      backoff = kFirstBackoff;
      async::Spawn(ex, Handle(self, std::move(*c)));
    }
  }

  static awaitable<void> Handle(std::shared_ptr<HandleContextListener> self, ConnPtr c) {
    std::string failure;
    try {
      // The handshake gets its own copy of the pointer, so c is still here to be closed if the
      // handshake fails or throws.
      auto r = co_await self->handle_(self->stop_.get_token(), c);
      if (!r) {
        (void)c->Close();
        co_return;
      }
      // A true result means the connection has been passed on and must not be closed here;
      // otherwise both the handshake's result and the raw connection are closed below.
      if (co_await self->conns_->Send(*r)) co_return;
      failure = "listener closed before the connection was taken";
      (void)(*r)->Close();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    if (self->panic_log_) self->panic_log_(failure);
    (void)c->Close();
  }

  static awaitable<void> Drain(std::shared_ptr<HandleContextListener> self) {
    for (;;) {
      auto c = co_await self->conns_->Receive();
      if (!c) co_return;
      try {
        (void)(*c)->Close();
      } catch (const std::exception& e) {
        if (self->panic_log_) self->panic_log_(e.what());
      }
    }
  }

  ListenerPtr inner_;
  HandshakeFunc handle_;
  PanicLog panic_log_;
  std::stop_source stop_;
  // Declared after stop_, which its callback points to: it is built later and destroyed earlier.
  // If the parent token is already stopped, the callback runs inside the constructor and needs a
  // live stop_.
  std::optional<std::stop_callback<Canceller>> parent_cb_;
  std::mutex mu_;
  bool started_ = false;
  std::optional<Error> err_;
  std::optional<async::Channel<ConnPtr>> conns_;
  asio::any_io_executor ex_;
  std::atomic<bool> draining_{false};
};

}  // namespace

ListenerPtr NewHandleContextListener(std::stop_token ctx, ListenerPtr inner, HandshakeFunc handle, PanicLog panic_log) {
  return std::make_shared<HandleContextListener>(std::move(ctx), std::move(inner), std::move(handle),
                                                 std::move(panic_log));
}

}  // namespace bk::net
