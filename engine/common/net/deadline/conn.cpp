/*
 * Each connection keeps one slot that moves from Token to Running when a background read starts,
 * to Stored when it ends, and back to Token once the result is used up. Read loops over that state
 * under the slot's lock, but starts tasks, reads and waits outside it. SetReadDeadline chooses the
 * route: a non-zero deadline goes through the slot, none goes directly to the wrapped connection,
 * and a deadline set during a direct read switches to pass-through. The datagram class runs the
 * same loop for two kinds of result that share its slot.
 */
#include "engine/common/net/deadline/conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace bk::net::deadline {

namespace asio = boost::asio;

namespace {

// Zero stands for no deadline in the atomic that holds this value, so Time{} has to map to it.
std::int64_t ToNs(Time t) {
  return t == Time{} ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Waits until the slot changes or ev fires.
template <class Slot>
asio::awaitable<void> WaitSlotOrEvent(Slot& slot, const EventPtr& ev, WakerPtr& w) {
  // Created on the first wait and kept by the caller, so later rounds of its loop reuse it.
  if (!w) w = std::make_shared<Waker>(co_await asio::this_coro::executor);
  {
    std::lock_guard l(slot.mu);
    // The background read may have stored its result before we got here.
    if (!std::holds_alternative<typename Slot::Running>(slot.item)) co_return;
    // Registered under the same lock as the check above; otherwise Store could run between the two
    // and notify nobody.
    slot.waiters.push_back(w);
  }
  ev->Subscribe(w);
  co_await w->Wait();
  ev->Unsubscribe(w);
  std::lock_guard l(slot.mu);
  // Store notifies a copy of the list and removes nothing, so each waiter has to take itself out.
  std::erase(slot.waiters, w);
}

}  // namespace

Conn::Conn(net::ConnPtr inner) : inner_(std::move(inner)) {}

net::awaitable<Result<std::size_t>> Conn::Read(std::span<std::byte> p) {
  WakerPtr w;
  for (;;) {
    // Taken anew each round, because SetReadDeadline may have run while the previous round was
    // suspended.
    EventPtr ev = pipe_deadline_.Wait();
    bool direct = false;
    bool spawn = false;
    {
      std::lock_guard l(slot_->mu);
      if (auto* s = std::get_if<Stored>(&slot_->item)) {
        if (s->err) {
          Error e = *s->err;
          // An error is delivered once; the next read starts again on the wrapped connection.
          slot_->item = Slot::Token{};
          co_return Fail(std::move(e));
        }
        // 100 stored bytes read through a 40-byte span come out as 40, 40 and 20, and the last
        // part frees the slot. An empty span takes 0 bytes and leaves the rest stored.
        std::size_t m = std::min(p.size(), s->data.size() - s->off);
        if (m > 0) std::memcpy(p.data(), s->data.data() + s->off, m);
        s->off += m;
        if (s->off == s->data.size()) slot_->item = Slot::Token{};
        co_return m;
      }
      if (std::holds_alternative<Slot::Token>(slot_->item)) {
        if (disable_pipe_.load() || deadline_.load() == 0) {
          direct = true;
        } else {
          // Set under the lock that saw the token, so a second reader finds Running and waits
          // instead of starting another read. A deadline already in the past also gets here: the
          // read is started first and the call fails further down.
          slot_->item = Slot::Running{};
          spawn = true;
        }
      }
    }
    if (spawn) {
      // Started outside the slot's lock: on this executor the read may run
      // inline and store its result at once.
      auto ex = co_await asio::this_coro::executor;
      // The task can outlive both this call and this object after a timeout, so it holds its own
      // references to the connection and the slot and never touches p or this.
      asio::co_spawn(
          ex,
          [inner = inner_, slot = slot_, n = p.size()]() -> asio::awaitable<void> {
            std::vector<std::byte> data(n);
            auto r = co_await inner->Read(data);
            Stored s;
            if (r) {
              // The vector's size marks the end of the stored data for later reads, so it is cut
              // to what arrived.
              data.resize(*r);
              s.data = std::move(data);
            } else {
              s.err = r.error();
            }
            slot->Store(std::move(s));
          },
          asio::detached);
    }
    if (direct) {
      if (disable_pipe_.load()) co_return co_await inner_->Read(p);
      // Raised just for the direct read, so that SetReadDeadline can tell that a caller is blocked
      // where the event cannot reach it.
      in_read_.store(true);
      auto r = co_await inner_->Read(p);
      in_read_.store(false);
      co_return r;
    }
    // If the task above has already stored its result, that result stays in the slot for the next
    // read.
    if (ev->Fired()) co_return Fail(ErrDeadlineExceeded());
    co_await WaitSlotOrEvent(*slot_, ev, w);
    // A result that arrived wins over a deadline that fired meanwhile.
    std::lock_guard l(slot_->mu);
    if (!std::holds_alternative<Stored>(slot_->item) && ev->Fired()) co_return Fail(ErrDeadlineExceeded());
  }
}

Status Conn::SetReadDeadline(Time t) {
  if (disable_pipe_.load()) return inner_->SetReadDeadline(t);
  if (in_read_.load()) {
    // A direct read is blocked in the wrapped connection: only its own
    // deadline can reach it, so hand deadlines over for good.
    disable_pipe_.store(true);
    return inner_->SetReadDeadline(t);
  }
  // deadline_ picks the route of later reads, while pipe_deadline_ drives the event that waiting
  // reads watch.
  deadline_.store(ToNs(t));
  pipe_deadline_.Set(t);
  return Ok();
}

bool Conn::ReaderReplaceable() const {
  {
    std::lock_guard l(slot_->mu);
    // A running or stored read has taken, or is about to take, bytes from the wrapped connection;
    // a copy loop that bypassed this object would miss them.
    if (!std::holds_alternative<Slot::Token>(slot_->item)) return false;
  }
  if (disable_pipe_.load()) return true;
  return deadline_.load() == 0;
}

bool Conn::BackgroundReadRunning() const {
  std::lock_guard l(slot_->mu);
  return std::holds_alternative<Slot::Running>(slot_->item);
}

net::ConnPtr NewConn(net::ConnPtr c) { return std::make_shared<Conn>(std::move(c)); }

bool IsConn(const net::Unwrappable* x) {
  // Catches x itself even when it is idle; the walk below would step through an idle Conn to
  // whatever it wraps.
  if (dynamic_cast<const Conn*>(x) != nullptr) return true;
  // Otherwise where the reader unwrapping ends.
  while (x != nullptr && x->ReaderReplaceable() && x->Upstream() != nullptr) x = x->Upstream();
  return dynamic_cast<const Conn*>(x) != nullptr;
}

// Packet form.

NetPacketConn::NetPacketConn(net::PacketConnPtr inner)
    : inner_(std::move(inner)), enhanced_(dynamic_cast<net::EnhancePacketConn*>(inner_.get())) {}

// The loop of Conn::Read, shared by both datagram reads. Calling start launches the background
// read, start.Direct() performs the read without the slot, and deliver turns a stored Kind into
// the return value while the slot's lock is held.
template <class Kind, class Start, class Deliver>
auto NetPacketConn::ReadGuarded(Start start, Deliver deliver)
    -> net::awaitable<decltype(deliver(std::declval<Kind&>()))> {
  WakerPtr w;
  for (;;) {
    EventPtr ev = pipe_deadline_.Wait();
    bool direct = false;
    bool other_kind = false;
    bool spawn = false;
    {
      std::lock_guard l(slot_->mu);
      if (auto* s = std::get_if<Stored>(&slot_->item)) {
        if (auto* k = std::get_if<Kind>(s)) {
          // Must come before the reset, since deliver works on the value inside the slot. A
          // datagram is used up whole, whatever part of it fitted.
          auto out = deliver(*k);
          slot_->item = Slot::Token{};
          co_return out;
        }
        other_kind = true;
      } else if (std::holds_alternative<Slot::Token>(slot_->item)) {
        if (disable_pipe_.load() || deadline_.load() == 0) {
          direct = true;
        } else {
          slot_->item = Slot::Running{};
          spawn = true;
        }
      }
    }
    // Started outside the slot's lock (see Conn::Read).
    if (spawn) {
      auto ex = co_await asio::this_coro::executor;
      start(ex);
    }
    if (direct) {
      if (disable_pipe_.load()) co_return co_await start.Direct();
      in_read_.store(true);
      auto r = co_await start.Direct();
      in_read_.store(false);
      co_return r;
    }
    if (other_kind) {
      // A result of another read kind waits for its own reader.
      if (ev->Fired()) co_return Fail(ErrDeadlineExceeded());
      // WaitSlotOrEvent returns at once for a stored result, so the loop goes through the executor
      // instead, which gives the other kind's reader a chance to run and empty the slot.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    if (ev->Fired()) co_return Fail(ErrDeadlineExceeded());
    co_await WaitSlotOrEvent(*slot_, ev, w);
    std::lock_guard l(slot_->mu);
    if (!std::holds_alternative<Stored>(slot_->item) && ev->Fired()) co_return Fail(ErrDeadlineExceeded());
  }
}

namespace {
template <class Fn, class DirectFn>
struct Starter {
  Fn fn;
  DirectFn direct;
  void operator()(asio::any_io_executor ex) { fn(ex); }
  auto Direct() { return direct(); }
};
template <class Fn, class DirectFn>
Starter<Fn, DirectFn> MakeStarter(Fn f, DirectFn d) {
  return {std::move(f), std::move(d)};
}
}  // namespace

net::awaitable<Result<net::PacketRead>> NetPacketConn::ReadFrom(std::span<std::byte> p) {
  auto starter = MakeStarter(
      [this, n = p.size()](asio::any_io_executor ex) {
        // The enclosing lambda may use this because it runs within the call; the spawned one can
        // outlast the object and copies what it needs.
        asio::co_spawn(
            ex,
            [inner = inner_, slot = slot_, n]() -> asio::awaitable<void> {
              // Sized by the call that starts the task: a datagram kept from a timed-out 512-byte
              // read gives a later 1500-byte read at most 512 bytes.
              std::vector<std::byte> data(n);
              auto r = co_await inner->ReadFrom(data);
              FromResult fr;
              if (r) {
                data.resize(r->n);
                fr.data = std::move(data);
                fr.addr = r->addr;
              } else {
                fr.err = r.error();
              }
              slot->Store(Stored(std::move(fr)));
            },
            asio::detached);
      },
      [this, p] { return inner_->ReadFrom(p); });
  co_return co_await ReadGuarded<FromResult>(std::move(starter), [p](FromResult& fr) -> Result<net::PacketRead> {
    if (fr.err) return Fail(*fr.err);
    // The rest of a longer datagram is dropped, as with any datagram read.
    std::size_t n = std::min(p.size(), fr.data.size());
    if (n > 0) std::memcpy(p.data(), fr.data.data(), n);
    return net::PacketRead{n, fr.addr};
  });
}

net::awaitable<Result<net::PacketData>> NetPacketConn::WaitReadFrom() {
  // The class is an EnhancePacketConn whatever it wraps, so only the constructor's cast tells
  // whether this read is available.
  if (enhanced_ == nullptr) co_return Fail("datagram connection cannot hand out buffers");
  auto starter = MakeStarter(
      [this](asio::any_io_executor ex) {
        asio::co_spawn(
            ex,
            [inner = inner_, e = enhanced_, slot = slot_]() -> asio::awaitable<void> {
              // e is a plain pointer into the object that inner owns; the captured inner keeps it
              // valid until the read has ended.
              auto r = co_await e->WaitReadFrom();
              slot->Store(Stored(WaitResult{std::move(r)}));
              (void)inner;
            },
            asio::detached);
      },
      [this] { return enhanced_->WaitReadFrom(); });
  co_return co_await ReadGuarded<WaitResult>(std::move(starter),
                                             [](WaitResult& wr) -> Result<net::PacketData> { return std::move(wr.r); });
}

Status NetPacketConn::SetReadDeadline(Time t) {
  if (disable_pipe_.load()) return inner_->SetReadDeadline(t);
  if (in_read_.load()) {
    // Nothing sets this back, so from here on reads and read deadlines go to the wrapped
    // connection.
    disable_pipe_.store(true);
    return inner_->SetReadDeadline(t);
  }
  deadline_.store(ToNs(t));
  pipe_deadline_.Set(t);
  return Ok();
}

bool NetPacketConn::ReaderReplaceable() const {
  {
    std::lock_guard l(slot_->mu);
    if (!std::holds_alternative<Slot::Token>(slot_->item)) return false;
  }
  if (disable_pipe_.load()) return true;
  return deadline_.load() == 0;
}

net::PacketConnPtr NewNetPacketConn(net::PacketConnPtr c) { return std::make_shared<NetPacketConn>(std::move(c)); }

net::EnhancePacketConnPtr NewEnhancePacketConn(net::EnhancePacketConnPtr c) {
  // The parameter's type ensures that the constructor's cast finds an EnhancePacketConn, so
  // WaitReadFrom works on the result.
  return std::make_shared<NetPacketConn>(std::move(c));
}

}  // namespace bk::net::deadline
