/*
 * Moves bytes between two coroutines that meet at a shared Direction. Write takes the direction's
 * turn, publishes a span of the caller's memory and sleeps on its Waker; ReadPiece copies from
 * that span under the mutex, records the count and wakes the writer, which offers what is left
 * until nothing remains. Closing and deadlines are Events that both sides subscribe their Waker
 * to, so one wait covers data, close and time-out. A wake-up says only that something may have
 * changed, so the loops check the state again under the lock.
 */
#include "engine/common/net/deadline/pipe.h"

#include "engine/common/net/op_error.h"

#include <boost/asio/this_coro.hpp>

#include <cstring>

namespace bk::net::deadline {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kStreamBufferSize = 32768;

// End of stream and closed pipe stay bare so callers can compare them directly; other errors, such
// as a time-out, gain the operation and network name.
Error WrapRead(const Error& e) {
  if (e.Is(ErrEOF()) || e.Is(ErrClosedPipe())) return e;
  return MakeOpError("read", "pipe", nullptr, nullptr, e);
}
Error WrapWrite(const Error& e) {
  if (e.Is(ErrClosedPipe())) return e;
  return MakeOpError("write", "pipe", nullptr, nullptr, e);
}
}  // namespace

// The hand-over point of one direction: a writer lends its span, a reader
// copies from it under the lock and reports the count.
struct PipeConn::Shared {
  struct Direction {
    // Points into the writer's memory and may be read only under the lock while offered is set and
    // taken is not.
    const std::byte* piece = nullptr;
    std::size_t len = 0;
    bool offered = false;
    bool taken = false;
    std::size_t consumed = 0;
    std::vector<WakerPtr> readers;
    WakerPtr writer;
    // Keeps the pieces of one write together.
    bool writing = false;
    // Writers queued for their turn; Release empties the list and wakes them all.
    std::vector<WakerPtr> write_waiters;
  };
  std::mutex mu;
  Direction dir[2];  // dir[i] carries what end i writes
  EventPtr done[2] = {std::make_shared<Event>(), std::make_shared<Event>()};
};

std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> Pipe() {
  auto s = std::make_shared<PipeConn::Shared>();
  return {std::make_shared<PipeConn>(s, 0), std::make_shared<PipeConn>(s, 1)};
}

PipeConn::PipeConn(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}

// Dropping an end closes it, so a peer waiting in Read wakes with end of stream.
PipeConn::~PipeConn() { (void)Close(); }

net::AddrPtr PipeConn::LocalAddr() const {
  static const net::AddrPtr a = std::make_shared<PipeAddr>();
  return a;
}

template <class F>
net::awaitable<Result<std::size_t>> PipeConn::ReadPiece(F copy) {
  // An end reads what the other one writes: side 0 takes from dir[1], side 1 from dir[0].
  auto& d = s_->dir[1 - side_];
  const EventPtr& local = s_->done[side_];
  const EventPtr& remote = s_->done[1 - side_];
  WakerPtr w;
  for (;;) {
    EventPtr dl = read_deadline_.Wait();
    {
      std::unique_lock l(s_->mu);
      // The order decides which error wins: own close, then the peer's close, then the deadline,
      // and all three come before an offered piece.
      if (local->Fired()) co_return Fail(ErrClosedPipe());
      if (remote->Fired()) co_return Fail(ErrEOF());
      if (dl->Fired()) co_return Fail(WrapRead(ErrDeadlineExceeded()));
      if (d.offered && !d.taken) {
        auto r = copy(std::span(d.piece, d.len));
        // A failed copy leaves taken unset, so the piece stays on offer for another read.
        if (!r) co_return Fail(WrapRead(r.error()));
        d.taken = true;
        d.consumed = *r;
        if (d.writer) d.writer->Notify();
        co_return *r;
      }
      if (!w) w = std::make_shared<Waker>(co_await asio::this_coro::executor);
      // Registered under the same lock as the check for an offer, so a writer that offers later
      // finds this waker.
      d.readers.push_back(w);
    }
    // Subscribe notifies at once for an event that has already fired, so a close or time-out since
    // the checks above is not missed.
    local->Subscribe(w);
    remote->Subscribe(w);
    dl->Subscribe(w);
    co_await w->Wait();
    local->Unsubscribe(w);
    remote->Unsubscribe(w);
    dl->Unsubscribe(w);
    std::lock_guard l(s_->mu);
    std::erase(d.readers, w);
  }
}

net::awaitable<Result<std::size_t>> PipeConn::Read(std::span<std::byte> b) {
  co_return co_await ReadPiece([&](std::span<const std::byte> piece) -> Result<std::size_t> {
    std::size_t n = std::min(b.size(), piece.size());
    if (n > 0) std::memcpy(b.data(), piece.data(), n);
    return n;
  });
}

net::awaitable<Result<buf::Buffer>> PipeConn::WaitReadBuffer() {
  std::size_t size = kStreamBufferSize;
  // For example, MTU 100 with headrooms 8 and 4 gives 112 bytes. Without an MTU the headrooms come
  // out of the default size.
  if (opts_.mtu > 0) size = opts_.mtu + opts_.front_headroom + opts_.rear_headroom;
  buf::Buffer out;
  auto r = co_await ReadPiece([&](std::span<const std::byte> piece) -> Result<std::size_t> {
    // Allocated only once a piece is there, so a waiting read holds no buffer.
    out = buf::NewSize(size);
    out.Reset(opts_.front_headroom);
    out.Reserve(opts_.rear_headroom);
    // Taking nothing from a non-empty piece would make the writer offer it again without progress;
    // an empty piece needs no room.
    if (!piece.empty() && out.FreeLen() == 0) {
      out.Release();
      return Fail(ErrShortBuffer());
    }
    std::size_t n = out.Write(piece);
    out.OverCap(opts_.rear_headroom);
    return n;
  });
  if (!r) co_return Fail(r.error());
  co_return std::move(out);
}

net::awaitable<Result<std::size_t>> PipeConn::Write(std::span<const std::byte> b) {
  auto& d = s_->dir[side_];
  const EventPtr& local = s_->done[side_];
  const EventPtr& remote = s_->done[1 - side_];
  // Tested before queueing, so even an empty write fails on a closed pipe or after its deadline.
  if (local->Fired() || remote->Fired()) co_return Fail(ErrClosedPipe());
  if (write_deadline_.Wait()->Fired()) co_return Fail(WrapWrite(ErrDeadlineExceeded()));
  auto w = std::make_shared<Waker>(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard l(s_->mu);
      if (!d.writing) {
        d.writing = true;
        break;
      }
      d.write_waiters.push_back(w);
    }
    co_await w->Wait();
  }
  // Gives the turn back on success and error returns alike. The woken writers compete again, and
  // those that lose rejoin the list.
  struct Release {
    Shared* s;
    Shared::Direction* d;
    ~Release() {
      std::vector<WakerPtr> ws;
      {
        std::lock_guard l(s->mu);
        d->writing = false;
        ws.swap(d->write_waiters);
      }
      for (auto& x : ws) x->Notify();
    }
  } release{s_.get(), &d};
  std::size_t total = 0;
  std::span<const std::byte> rest = b;
  // Runs at least once, so an empty write also waits until a reader takes its empty piece.
  do {
    EventPtr dl = write_deadline_.Wait();
    {
      std::lock_guard l(s_->mu);
      d.piece = rest.data();
      d.len = rest.size();
      d.offered = true;
      d.taken = false;
      d.writer = w;
      for (auto& r : d.readers) r->Notify();
    }
    local->Subscribe(w);
    remote->Subscribe(w);
    dl->Subscribe(w);
    std::optional<Error> err;
    for (;;) {
      {
        std::lock_guard l(s_->mu);
        // Looked at before close and deadline, so a piece already copied counts as delivered even
        // if one of them fired meanwhile.
        if (d.taken) {
          d.offered = false;
          d.writer.reset();
          // Ten bytes read four at a time leave 6, then 2, then 0, while total grows 4, 8, 10. A
          // count of 0 offers the same bytes again.
          rest = rest.subspan(d.consumed);
          total += d.consumed;
          break;
        }
        if (local->Fired() || remote->Fired() || dl->Fired()) {
          // Withdraw the offer: no reader may copy from it any more.
          d.offered = false;
          d.writer.reset();
          err = (local->Fired() || remote->Fired()) ? ErrClosedPipe() : WrapWrite(ErrDeadlineExceeded());
          break;
        }
      }
      co_await w->Wait();
      // Set swaps in a new event once the old one has fired, so the current one is fetched after a
      // wake.
      dl = write_deadline_.Wait();
      dl->Subscribe(w);
    }
    local->Unsubscribe(w);
    remote->Unsubscribe(w);
    dl->Unsubscribe(w);
    if (err) co_return Fail(*err);
  } while (!rest.empty());
  co_return total;
}

Status PipeConn::Close() {
  // Both ends subscribe to this event, so pending calls on either side wake. Firing again does
  // nothing, which makes a repeated Close succeed.
  s_->done[side_]->Fire();
  return Ok();
}

Status PipeConn::SetDeadline(Time t) {
  // Either end being closed is enough to refuse a new deadline.
  if (s_->done[0]->Fired() || s_->done[1]->Fired()) return Fail(ErrClosedPipe());
  read_deadline_.Set(t);
  write_deadline_.Set(t);
  return Ok();
}

Status PipeConn::SetReadDeadline(Time t) {
  if (s_->done[0]->Fired() || s_->done[1]->Fired()) return Fail(ErrClosedPipe());
  read_deadline_.Set(t);
  return Ok();
}

Status PipeConn::SetWriteDeadline(Time t) {
  if (s_->done[0]->Fired() || s_->done[1]->Fired()) return Fail(ErrClosedPipe());
  write_deadline_.Set(t);
  return Ok();
}

// A null pointer gives false: the cast yields null and the loop does not start.
bool IsPipe(const net::Unwrappable* x) {
  if (dynamic_cast<const PipeConn*>(x) != nullptr) return true;
  // Otherwise where the reader unwrapping ends.
  while (x != nullptr && x->ReaderReplaceable() && x->Upstream() != nullptr) x = x->Upstream();
  return dynamic_cast<const PipeConn*>(x) != nullptr;
}

}  // namespace bk::net::deadline
