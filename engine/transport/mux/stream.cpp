/*
 * Implements one stream of a multiplexed session as a connection with its own buffer, deadlines
 * and send credit. The session's reader changes the state under mu_ and then wakes the waiters;
 * Read and Write sit in WaitFor, which tests that state again after each wake. Calls to the owning
 * session are made after mu_ is released, so the session may take its own lock or write a frame.
 * Closing, end-of-stream and errors are flags that are not cleared again, and the order in which
 * Read and Write test them decides what the caller sees.
 */
#include "engine/transport/mux/stream.h"

#include "engine/common/net/op_error.h"

#include <boost/asio/this_coro.hpp>

#include <cstring>

namespace bk::transport::mux {

namespace asio = boost::asio;
using net::deadline::Waker;
using net::deadline::WakerPtr;

const Error& ErrStreamReset() {
  static const Error e = Error("stream reset");
  return e;
}
const Error& ErrSessionClosed() {
  static const Error e = Error("session closed");
  return e;
}

Stream::Stream(std::shared_ptr<StreamOwner> owner, std::uint32_t id, std::optional<std::uint64_t> window)
    : owner_(std::move(owner)), id_(id) {
  // Without a window flow_ stays false and Write is limited by frame size alone, unless
  // UseSmux2Window is called afterwards.
  if (window) {
    flow_ = true;
    credit_ = *window;
  }
}

// A stream dropped without Close still leaves its session and gives back unread bytes. After an
// explicit Close this does nothing.
Stream::~Stream() { (void)Close(); }

// Copies the list so that the wakers are notified without mu_ held. All waiters wake, readers and
// writers alike, and those whose condition is still unmet wait again.
void Stream::WakeAll() {
  std::vector<WakerPtr> ws;
  {
    std::lock_guard l(mu_);
    ws = waiters_;
  }
  for (auto& w : ws) w->Notify();
}

// Waits until ready() (called under the lock) returns a value, the deadline
// passes or the stream fails. ready() returns nullopt to keep waiting.
template <class Ready>
awaitable<Status> Stream::WaitFor(net::deadline::PipeDeadline& dl, Ready ready, const char* op) {
  WakerPtr w;
  for (;;) {
    // Fetched anew in each round, so a deadline changed in the meantime is picked up after the
    // next wake.
    auto ev = dl.Wait();
    {
      std::lock_guard l(mu_);
      // Tested before the deadline: an operation that can finish at once succeeds even when its
      // deadline has passed.
      std::optional<Status> r = ready();
      if (r) {
        if (w) std::erase(waiters_, w);
        co_return std::move(*r);
      }
      if (ev->Fired()) {
        if (w) std::erase(waiters_, w);
        co_return Fail(net::MakeOpError(op, "mux", nullptr, nullptr, ErrDeadlineExceeded()));
      }
      if (!w) {
        // Awaiting this_coro::executor does not suspend, so the lock may be held here. Registering
        // under the same lock as the test means a change made right after it finds the waker in
        // the list.
        w = std::make_shared<Waker>(co_await asio::this_coro::executor);
        waiters_.push_back(w);
      }
    }
    ev->Subscribe(w);
    co_await w->Wait();
    ev->Unsubscribe(w);
  }
}

awaitable<Result<std::size_t>> Stream::Read(std::span<std::byte> b) {
  std::size_t n = 0;
  auto st = co_await WaitFor(
      read_dl_,
      [&]() -> std::optional<Status> {
        // The order matters: a local close and a hard error hide buffered data, while
        // end-of-stream and a graceful error show only once the buffer is empty.
        if (closed_) return Fail(ErrClosedPipe());
        if (err_ && !err_graceful_) return Fail(*err_);
        if (buffered_ > 0) {
          while (n < b.size() && !recv_.empty()) {
            auto& front = recv_.front();
            // recv_off_ marks how much of the front chunk is used up. With chunks of 5 and 3 bytes
            // and room for 6, the first is copied and dropped, one byte comes from the second,
            // recv_off_ becomes 1 and buffered_ falls from 8 to 2.
            std::size_t k = std::min(b.size() - n, front.size() - recv_off_);
            std::memcpy(b.data() + n, front.data() + recv_off_, k);
            n += k;
            recv_off_ += k;
            if (recv_off_ == front.size()) {
              recv_.pop_front();
              recv_off_ = 0;
            }
          }
          buffered_ -= n;
          return Ok();
        }
        if (fin_received_) return Fail(ErrEOF());
        if (err_) return Fail(*err_);
        if (b.empty()) return Ok();
        return std::nullopt;
      },
      "read");
  if (!st) co_return Fail(st.error());
  if (n > 0) co_await owner_->Consumed(*this, n);
  co_return n;
}

awaitable<Result<std::size_t>> Stream::Write(std::span<const std::byte> b) {
  std::size_t done = 0;
  const std::size_t max_frame = owner_->MaxFrame();
  while (done < b.size()) {
    std::size_t chunk = 0;
    auto st = co_await WaitFor(
        write_dl_,
        [&]() -> std::optional<Status> {
          if (closed_) return Fail(ErrClosedPipe());
          if (err_) return Fail(err_graceful_ ? ErrClosedPipe() : *err_);
          if (fin_sent_) return Fail(ErrClosedPipe());
          std::uint64_t avail = SIZE_MAX;
          if (smux2_) {
            // Both counters are 32-bit and may wrap; their difference stays right. With a window
            // of 262144, 300000 written and 100000 consumed, 200000 are in flight and 62144 may be
            // sent.
            auto inflight = static_cast<std::int32_t>(written_ - peer_consumed_);
            auto win = static_cast<std::int64_t>(peer_window_) - inflight;
            avail = win > 0 ? static_cast<std::uint64_t>(win) : 0;
          } else if (flow_) {
            avail = credit_;
          }
          if (avail == 0) return std::nullopt;
          // The chunk is paid for under the lock, before it is sent, so parallel writers cannot
          // spend the same credit. With 40000 credit, a 50000-byte write sends 32768, then 7232,
          // then waits for more.
          chunk = static_cast<std::size_t>(std::min<std::uint64_t>({avail, max_frame, b.size() - done}));
          if (smux2_) {
            written_ += static_cast<std::uint32_t>(chunk);
          } else if (flow_) {
            credit_ -= chunk;
          }
          return Ok();
        },
        "write");
    if (!st) co_return Fail(st.error());
    auto sent = co_await owner_->SendData(*this, b.subspan(done, chunk));
    if (!sent) co_return Fail(sent.error());
    done += chunk;
  }
  co_return done;
}

std::optional<Status> Stream::CloseWrite() {
  {
    std::lock_guard l(mu_);
    if (closed_ || fin_sent_) return Ok();
    // Set before waking, so a writer waiting for credit fails instead of sending data behind the
    // end-of-stream.
    fin_sent_ = true;
  }
  WakeAll();
  owner_->FinLater(*this);
  return Ok();
}

Status Stream::Close() {
  std::size_t unread;
  bool fin_sent;
  {
    std::lock_guard l(mu_);
    if (closed_) return Ok();
    closed_ = true;
    // Keeps the earlier value: the session sends a FIN only if CloseWrite has not already asked
    // for one.
    fin_sent = std::exchange(fin_sent_, true);
    unread = buffered_;
    recv_.clear();
    buffered_ = 0;
  }
  WakeAll();
  owner_->Closed(*this, unread, fin_sent);
  return Ok();
}

void Stream::PushData(std::vector<std::byte> data) {
  {
    std::lock_guard l(mu_);
    if (closed_ || data.empty()) return;
    buffered_ += data.size();
    recv_.push_back(std::move(data));
  }
  WakeAll();
}

void Stream::RemoteFin() {
  {
    std::lock_guard l(mu_);
    fin_received_ = true;
  }
  WakeAll();
}

void Stream::Reset(const Error& e, bool graceful) {
  {
    std::lock_guard l(mu_);
    // The first error stays; a later reset changes neither it nor its graceful flag.
    if (err_) return;
    err_ = e;
    err_graceful_ = graceful;
  }
  WakeAll();
}

void Stream::AddCredit(std::uint64_t n) {
  {
    std::lock_guard l(mu_);
    credit_ += n;
  }
  WakeAll();
}

void Stream::UpdatePeer(std::uint32_t consumed, std::uint32_t window) {
  {
    std::lock_guard l(mu_);
    peer_consumed_ = consumed;
    peer_window_ = window;
  }
  WakeAll();
}

bool Stream::LocallyClosed() const {
  std::lock_guard l(mu_);
  return closed_;
}
bool Stream::FinSent() const {
  std::lock_guard l(mu_);
  return fin_sent_;
}
bool Stream::FinReceived() const {
  std::lock_guard l(mu_);
  return fin_received_;
}
std::size_t Stream::Buffered() const {
  std::lock_guard l(mu_);
  return buffered_;
}

}  // namespace bk::transport::mux
