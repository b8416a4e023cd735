/*
 * Pumps bytes between two connections, one coroutine per direction, and ties connections to a stop
 * token. Copy drains what the source's wrappers already hold, steps past wrappers that may be
 * skipped, then moves the rest by kernel splice or through a pooled buffer. Direction turns the
 * outcome into a half-close or a full close of its destination, which is how one direction's
 * failure reaches the other. The stop-aware entry points close from a stop callback and use an
 * atomic flag to tell a stop from a natural end.
 */
#include "engine/common/net/relay.h"

#include "engine/common/net/copy_counter.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/net/upstream.h"
#include "engine/common/pool/pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

namespace bk::net {

const Error& ErrContextCanceled() {
  static const Error e("context canceled");
  return e;
}

namespace {

// Gives null for a null pointer as well as for a chain member that is no Conn; the walks in Copy
// stop on either.
Conn* AsConn(Unwrappable* u) { return dynamic_cast<Conn*>(u); }

// Moves bytes between two TCP sockets through a kernel pipe, so no byte is
// copied to user space. The pipe is made on first data.
awaitable<Result<std::uint64_t>> SpliceCopy(TcpConn& dst, TcpConn& src,
                                            const std::function<void(std::uint64_t)>& moved) {
  // Both ends start at -1 so the closer skips them if the coroutine leaves before the pipe exists.
  int p[2] = {-1, -1};
  struct PipeCloser {
    int* p;
    ~PipeCloser() {
      if (p[0] >= 0) ::close(p[0]);
      if (p[1] >= 0) ::close(p[1]);
    }
  } closer{p};
  std::uint64_t total = 0;
  // An idle direction holds no pipe: it is made when data first arrives.
  BK_CO_CHECK(co_await src.WaitReadable());
  if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) co_return Fail(Error::Format("pipe: {}", std::strerror(errno)));
  for (;;) {
    // Handles are fetched again each round because either socket may be closed during a wait; -1
    // then ends the copy instead of a stale descriptor reaching splice.
    int sfd = src.NativeHandle();
    int dfd = dst.NativeHandle();
    if (sfd < 0 || dfd < 0) co_return Fail(ErrNetClosed());
    // Try first, wait only when the socket has nothing.
    ssize_t n = ::splice(sfd, nullptr, p[1], nullptr, 1 << 20, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return total;
    if (n < 0) {
      if (errno == EINTR) continue;
      // The inner loop has emptied the pipe by now, so EAGAIN means the source has no data, not
      // that the pipe is full.
      if (errno == EAGAIN) {
        BK_CO_CHECK(co_await src.WaitReadable());
        continue;
      }
      co_return Fail(MakeOpError("read", "tcp", src.LocalAddr(), src.RemoteAddr(),
                                 Error::FromCode({errno, boost::system::system_category()})));
    }
    std::size_t pending = static_cast<std::size_t>(n);
    // The pipe is drained before the next read. If 65536 bytes came in and the socket takes 40000,
    // pending drops to 25536 and the loop sends the rest.
    while (pending > 0) {
      dfd = dst.NativeHandle();
      if (dfd < 0) co_return Fail(ErrNetClosed());
      ssize_t m = ::splice(p[0], nullptr, dfd, nullptr, pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          BK_CO_CHECK(co_await dst.WaitWritable());
          continue;
        }
        co_return Fail(MakeOpError("write", "tcp", dst.LocalAddr(), dst.RemoteAddr(),
                                   Error::FromCode({errno, boost::system::system_category()})));
      }
      pending -= static_cast<std::size_t>(m);
      total += static_cast<std::uint64_t>(m);
      moved(static_cast<std::uint64_t>(m));
    }
  }
}

}  // namespace

awaitable<Result<std::uint64_t>> Copy(Conn& dst_outer, Conn& src_outer) {
  std::uint64_t total = 0;
  // Counting wrappers that the loop bypasses are told what it moved.
  std::vector<CopyCounter*> readers;
  std::vector<CopyCounter*> writers;
  // Bytes wrappers read ahead go first; then bypass what no longer changes
  // the data.
  Conn* src = &src_outer;
  for (;;) {
    // Asked again at each level, outermost first, because outer read-ahead comes earlier in the
    // stream and would be lost once src moves inward.
    if (auto cached = src->ReadCached(); cached && !cached->IsEmpty()) {
      std::size_t n = cached->Len();
      // This write passes through all of the destination's wrappers, so only the bypassed read
      // counters need telling.
      BK_CO_CHECK(co_await dst_outer.WriteBuffer(std::move(*cached)));
      total += n;
      for (auto* c : readers) c->CountRead(n);
    }
    Conn* up = src->ReaderReplaceable() ? AsConn(src->Upstream()) : nullptr;
    if (up == nullptr) break;
    if (auto* c = dynamic_cast<CopyCounter*>(src)) readers.push_back(c);
    src = up;
  }
  Conn* dst = &dst_outer;
  while (dst->WriterReplaceable()) {
    Conn* up = AsConn(dst->Upstream());
    if (up == nullptr) break;
    if (auto* c = dynamic_cast<CopyCounter*>(dst)) writers.push_back(c);
    dst = up;
  }
  auto moved = [&readers, &writers](std::uint64_t n) {
    for (auto* c : readers) c->CountRead(n);
    for (auto* c : writers) c->CountWrite(n);
  };

  auto* ts = dynamic_cast<TcpConn*>(src);
  auto* td = dynamic_cast<TcpConn*>(dst);
  // Splicing needs a bare socket at both ends; one wrapper that can't be skipped sends the copy to
  // the buffered loop.
  if (ts != nullptr && td != nullptr) {
    std::function<void(std::uint64_t)> count = moved;
    auto r = co_await SpliceCopy(*td, *ts, count);
    if (!r) co_return Fail(r.error());
    // Read-ahead counts too: 6 cached bytes and 5 spliced ones give 11.
    co_return total + *r;
  }

  // An idle direction holds no buffer when the source can report
  // readability; otherwise the buffer stays for the connection's life.
  const bool wait_first = src->CanWaitReadable();
  pool::Block block;
  for (;;) {
    if (wait_first) {
      block = pool::Block();
      BK_CO_CHECK(co_await src->WaitReadable());
    }
    if (!block) block = pool::Get(kRelayBufferSize);
    auto r = co_await src->Read(block.span());
    if (!r) {
      // End of stream is a success here, so Direction half-closes instead of closing.
      if (r.error().Is(ErrEOF())) co_return total;
      co_return Fail(r.error());
    }
    BK_CO_CHECK(co_await WriteAll(*dst, block.span().first(*r)));
    total += *r;
    moved(*r);
  }
}

void CloseWrite(Conn& c) {
  for (const Unwrappable* o = &c; o != nullptr; o = NextInChain(o)) {
    auto* conn = dynamic_cast<Conn*>(const_cast<Unwrappable*>(o));
    if (conn == nullptr) continue;
    // An empty optional passes the question to the next member inward; a filled one ends the walk,
    // whichever status it holds.
    if (auto r = conn->CloseWrite()) return;
  }
  (void)c.Close();
}

namespace {
awaitable<void> Direction(ConnPtr dst, ConnPtr src) {
  auto r = co_await Copy(*dst, *src);
  if (r) {
    CloseWrite(*dst);
  } else {
    (void)dst->Close();
  }
}
}  // namespace

awaitable<void> Relay(ConnPtr left, ConnPtr right) {
  using namespace asio::experimental::awaitable_operators;
  // Direction reports a failed copy by closing, not by throwing, so && waits for both sides
  // instead of cancelling one.
  co_await (Direction(left, right) && Direction(right, left));
  (void)left->Close();
  (void)right->Close();
}

namespace {
Error ContextError(const ContextErrFunc& err_of) {
  if (err_of) {
    if (auto e = err_of()) return *e;
  }
  return ErrContextCanceled();
}
}  // namespace

awaitable<Status> RelayContext(std::stop_token stop, ConnPtr left, ConnPtr right, ContextErrFunc err_of) {
  if (!stop.stop_possible()) {
    co_await Relay(std::move(left), std::move(right));
    co_return Ok();
  }
  std::atomic<bool> ran{false};
  auto closer = [l = left, r = right, &ran] {
    (void)l->Close();
    (void)r->Close();
    ran.store(true);
  };
  {
    // If stop was already requested, the closer runs inside this constructor, before the relay
    // starts.
    std::stop_callback<decltype(closer)> cb(stop, closer);
    co_await Relay(left, right);
  }  // detaching waits for a closer already running
  // The callback is gone by now, so the flag is final and a later stop can't change the result.
  if (ran.load()) co_return Fail(ContextError(err_of));
  co_return Ok();
}

ConnContextGuard::ConnContextGuard(std::stop_token stop, ConnPtr conn, ContextErrFunc err_of) : err_of_(std::move(err_of)) {
  // An already stopped token runs the Closer within this call; ran_ is declared before cb_, so it
  // is ready by then and outlives the callback.
  cb_.emplace(stop, Closer{std::move(conn), &ran_});
}

bool ConnContextGuard::Finish(Error* err) {
  // A repeated call, such as the destructor's after an explicit Finish, leaves err untouched.
  if (!cb_) return ran_.load();
  // Destroying the callback waits for a Closer running on another thread, so ran_ must be read
  // after this.
  cb_.reset();
  bool closed = ran_.load();
  if (closed && err != nullptr) *err = ContextError(err_of_);
  return closed;
}

std::unique_ptr<ConnContextGuard> SetupContextForConn(std::stop_token stop, ConnPtr conn, ContextErrFunc err_of) {
  // The guard stays at one heap address because its Closer keeps a pointer to ran_.
  return std::make_unique<ConnContextGuard>(std::move(stop), std::move(conn), std::move(err_of));
}

}  // namespace bk::net
