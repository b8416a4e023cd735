/*
 * Holds what framed sessions share: the reader task, the stream table, whole-frame writes and the
 * shutdown. The end of the read loop, a failed write and Close all lead to Fail, which keeps the
 * first error and wakes whoever waits. State shared between callers is guarded by mu_, while
 * write_mu_ orders the frames on the connection.
 */
#include "engine/transport/mux/session.h"

#include "engine/common/async/runtime.h"

namespace bk::transport::mux {

namespace {
constexpr std::size_t kAcceptBacklog = 1024;
}

FramedSession::FramedSession(boost::asio::any_io_executor ex, net::ConnPtr conn, bool client)
    : ex_(ex), conn_(std::move(conn)), client_(client), next_id_(client ? 1 : 2), write_mu_(ex), accept_(ex, kAcceptBacklog), reader_waker_(ex) {}

FramedSession::~FramedSession() { (void)conn_->Close(); }

void FramedSession::Start() {
  // The task's own reference keeps the session alive while it reads, so dropping outside pointers
  // does not stop it. The session must already be held by a shared_ptr here.
  auto self = shared_from_this();
  async::Spawn(ex_, [self]() -> awaitable<void> {
    auto st = co_await self->ReadLoop();
    self->Fail(st ? ErrSessionClosed() : st.error());
  });
}

awaitable<Result<net::ConnPtr>> FramedSession::Accept() {
  auto s = co_await accept_.Receive();
  if (!s) {
    std::lock_guard l(mu_);
    co_return ::bk::Fail(err_ ? *err_ : ErrSessionClosed());
  }
  co_return net::ConnPtr(std::move(*s));
}

std::size_t FramedSession::NumStreams() const {
  std::lock_guard l(mu_);
  return streams_.size();
}

Status FramedSession::Close() {
  Fail(ErrSessionClosed());
  return Ok();
}

void FramedSession::Fail(const Error& e) {
  std::map<std::uint32_t, std::weak_ptr<Stream>> streams;
  {
    // The table is emptied under the lock but the streams are reset after it, as a Reset that came
    // back to Erase would deadlock. Insert checks err_ under the same lock, so no stream slips in
    // after the swap.
    std::lock_guard l(mu_);
    if (!err_) err_ = e;
    streams.swap(streams_);
  }
  closed_ = true;
  (void)conn_->Close();
  accept_.Close();
  reader_waker_.Notify();
  // Data already received stays readable; then the stream reports the end.
  for (auto& [id, w] : streams)
    if (auto s = w.lock()) s->Reset(e.Is(ErrSessionClosed()) ? ErrClosedPipe() : e, true);
}

awaitable<Status> FramedSession::WriteFrame(std::span<const std::byte> header, std::span<const std::byte> payload) {
  if (closed_) co_return ::bk::Fail(ErrClosedPipe());
  std::vector<std::byte> frame;
  frame.reserve(header.size() + payload.size());
  frame.insert(frame.end(), header.begin(), header.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  auto guard = co_await write_mu_.Lock();
  auto st = co_await net::WriteAll(*conn_, frame);
  guard.Unlock();
  // A failed write may have left part of a frame with the peer, so the whole session ends.
  if (!st) {
    Fail(st.error());
    co_return ::bk::Fail(st.error());
  }
  co_return Ok();
}

void FramedSession::WriteLater(std::vector<std::byte> frame) {
  if (closed_) return;
  auto self = shared_from_this();
  async::Spawn(ex_, [self, frame = std::move(frame)]() -> awaitable<void> {
    (void)co_await self->WriteFrame(frame);
  });
}

// Null means either an unknown id or a stream whose user has already dropped it.
StreamPtr FramedSession::Find(std::uint32_t id) {
  std::lock_guard l(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  return it->second.lock();
}

bool FramedSession::Insert(const StreamPtr& s) {
  std::lock_guard l(mu_);
  if (err_) return false;
  streams_[s->Id()] = s;
  return true;
}

void FramedSession::Erase(std::uint32_t id) {
  std::lock_guard l(mu_);
  streams_.erase(id);
}

}  // namespace bk::transport::mux
