/*
 * Carries many byte streams over one connection as HTTP/2 CONNECT requests, with nghttp2 as a
 * state machine that does no I/O itself. ReadLoop feeds it received bytes, its callbacks create,
 * fill and end streams, and Flush writes whatever it has queued. Outgoing bytes wait in a
 * per-stream Outgoing buffer that nghttp2 pulls from through ReadOut, while SendData waits for
 * that buffer to drain. mu_ covers nghttp2 and the stream table and is released before each
 * co_await; write_mu_ keeps the byte order on the wire. Init must succeed before Start, and Fail
 * ends all streams together.
 */
#include "engine/transport/mux/h2mux.h"

#include "engine/common/async/runtime.h"

#include <nghttp2/nghttp2.h>

#include <cstring>

namespace bk::transport::mux::h2mux {

namespace {

// Receive window per stream. Against the 4 MiB connection window below, 16 streams (16 * 256 KiB)
// can sit full and unread before the whole connection stalls.
constexpr std::int32_t kStreamWindow = 256 * 1024;
constexpr std::int32_t kConnWindow = 4 * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

// Bytes a stream has handed over and nghttp2 has not yet framed.
struct Outgoing {
  std::deque<std::byte> data;
  bool eof = false;
  // Set when ReadOut had nothing to give and nghttp2 parked the stream. Resume has to clear it, or
  // bytes queued later would not be asked for.
  bool deferred = false;
  bool dead = false;
  std::vector<net::deadline::WakerPtr> waiters;
  void Wake() {
    for (auto& w : waiters) w->Notify();
  }
};

class H2Session final : public Session, public StreamOwner, public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(boost::asio::any_io_executor ex, net::ConnPtr conn, bool client)
      : ex_(ex), conn_(std::move(conn)), client_(client), write_mu_(ex), accept_(ex, 1024) {}

  ~H2Session() override {
    if (h2_) nghttp2_session_del(h2_);
    (void)conn_->Close();
  }

  // Builds the nghttp2 session and queues SETTINGS and the connection window; nothing reaches the
  // wire until a Flush. The this pointer goes in as user data, which Self turns back into the
  // session inside the callbacks.
  Status Init() {
    nghttp2_session_callbacks* cb;
    if (nghttp2_session_callbacks_new(&cb) != 0) return ::bk::Fail("h2mux: out of memory");
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &OnStreamClose);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // Windows open as readers consume, so a slow reader holds back its peer.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = client_ ? nghttp2_session_client_new2(&h2_, cb, this, opt) : nghttp2_session_server_new2(&h2_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return ::bk::Failf("h2mux: {}", nghttp2_strerror(rv));
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                   {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1024}};
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, iv, 2);
    // Stream 0 means the connection itself. The initial window in SETTINGS covers streams only, so
    // the connection window needs its own call.
    nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
    return Ok();
  }

  // The task holds self, so the session outlives its read loop. The first Flush sends what Init
  // queued. ReadLoop returns only with an error, after which Fail ends the streams and the accept
  // queue.
  void Start() {
    auto self = shared_from_this();
    async::Spawn(ex_, [self]() -> awaitable<void> {
      (void)co_await self->Flush();
      auto st = co_await self->ReadLoop();
      self->Fail(st ? ErrSessionClosed() : st.error());
    });
  }

  // Session.
  awaitable<Result<net::ConnPtr>> Open() override {
    if (closed_) co_return ::bk::Fail(ErrClosedPipe());
    StreamPtr s;
    {
      std::lock_guard l(mu_);
      // Refuses after a GOAWAY, when stream ids run out, and on a server session, as nghttp2 lets
      // only clients send requests.
      if (!nghttp2_session_check_request_allowed(h2_)) co_return ::bk::Fail("h2mux: session is going away");
      auto out = std::make_shared<Outgoing>();
      nghttp2_nv nva[] = {Nv(":method", "CONNECT"), Nv(":authority", "localhost")};
      nghttp2_data_provider prd;
      // nghttp2 keeps this raw pointer, so the entry stored below must own out for as long as
      // nghttp2 can pull from it.
      prd.source.ptr = out.get();
      prd.read_callback = &ReadOut;
      std::int32_t id = nghttp2_submit_request(h2_, nullptr, nva, 2, &prd, nullptr);
      if (id < 0) co_return ::bk::Failf("h2mux: {}", nghttp2_strerror(id));
      s = std::make_shared<Stream>(std::static_pointer_cast<StreamOwner>(shared_from_this()),
                                   static_cast<std::uint32_t>(id), std::nullopt);
      Entry e;
      e.stream = s;
      e.out = out;
      streams_[id] = std::move(e);
    }
    // Does not wait for the peer's 200; any other status arrives later in OnFrameRecv and resets
    // the stream.
    BK_CO_CHECK(co_await Flush());
    co_return net::ConnPtr(s);
  }
  awaitable<Result<net::ConnPtr>> Accept() override {
    auto s = co_await accept_.Receive();
    if (!s) co_return ::bk::Fail(ErrSessionClosed());
    co_return net::ConnPtr(std::move(*s));
  }
  std::size_t NumStreams() const override {
    std::lock_guard l(mu_);
    std::size_t n = 0;
    // An entry stays in the map after a local close until nghttp2 reports the stream closed, so
    // such entries are left out of the count.
    for (auto& [id, e] : streams_) n += !e.closed_locally;
    return n;
  }
  bool CanTakeNewRequest() const override {
    std::lock_guard l(mu_);
    return !closed_ && nghttp2_session_check_request_allowed(h2_);
  }
  bool IsClosed() const override { return closed_.load(); }
  Status Close() override {
    Fail(ErrSessionClosed());
    return Ok();
  }

  // StreamOwner.
  awaitable<Status> SendData(Stream& s, std::span<const std::byte> b) override {
    std::shared_ptr<Outgoing> out;
    {
      std::lock_guard l(mu_);
      auto it = streams_.find(static_cast<std::int32_t>(s.Id()));
      if (it == streams_.end() || it->second.out->dead) co_return ::bk::Fail(ErrClosedPipe());
      out = it->second.out;
      out->data.insert(out->data.end(), b.begin(), b.end());
      Resume(s.Id(), *out);
    }
    BK_CO_CHECK(co_await Flush());
    // Back-pressure: return once nghttp2 has framed what we handed over.
    auto w = std::make_shared<net::deadline::Waker>(co_await boost::asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (out->dead) co_return ::bk::Fail(ErrClosedPipe());
        if (out->data.empty()) {
          std::erase(out->waiters, w);
          co_return Ok();
        }
        // ReadOut also runs under mu_, so the buffer cannot empty between the check above and this
        // registration. The search avoids a second entry when the loop comes round again.
        if (std::find(out->waiters.begin(), out->waiters.end(), w) == out->waiters.end()) out->waiters.push_back(w);
      }
      co_await w->Wait();
    }
  }
  awaitable<void> Consumed(Stream& s, std::size_t n) override {
    {
      std::lock_guard l(mu_);
      nghttp2_session_consume(h2_, static_cast<std::int32_t>(s.Id()), n);
    }
    (void)co_await Flush();
  }
  void FinLater(Stream& s) override {
    {
      std::lock_guard l(mu_);
      auto it = streams_.find(static_cast<std::int32_t>(s.Id()));
      if (it == streams_.end()) return;
      // ReadOut looks at eof only when data is empty, so bytes already queued go out before
      // END_STREAM.
      it->second.out->eof = true;
      Resume(s.Id(), *it->second.out);
    }
    FlushLater();
  }
  void Closed(Stream& s, std::size_t unread, bool fin_sent) override {
    {
      std::lock_guard l(mu_);
      auto id = static_cast<std::int32_t>(s.Id());
      // Unread bytes still count against the window shared by all streams. Only the connection's
      // share is given back, as this stream's own window no longer matters.
      if (unread) nghttp2_session_consume_connection(h2_, unread);
      auto it = streams_.find(id);
      if (it != streams_.end()) {
        auto& out = *it->second.out;
        if (!fin_sent) {
          // End our side; what the peer still sends is consumed and dropped.
          out.eof = true;
          Resume(s.Id(), out);
        } else if (!s.FinReceived()) {
          // Our end went out before: only a reset stops the peer now.
          nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          out.dead = true;
        }
        out.Wake();
        it->second.closed_locally = true;
      }
    }
    FlushLater();
  }
  std::size_t MaxFrame() const override { return kChunk; }
  net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  struct Entry {
    // Weak, so the table does not keep alive a stream its user has dropped; the callbacks then get
    // null from Hold.
    std::weak_ptr<Stream> stream;
    std::shared_ptr<Outgoing> out;
    std::string method;
    std::string status;
    bool closed_locally = false;
  };

  static nghttp2_nv Nv(const char* k, const char* v) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(k)), reinterpret_cast<uint8_t*>(const_cast<char*>(v)),
            std::strlen(k), std::strlen(v), NGHTTP2_NV_FLAG_NONE};
  }
  // Caller holds mu_. nghttp2 passes over a deferred stream until it is resumed.
  void Resume(std::uint32_t id, Outgoing& out) {
    if (out.deferred) {
      out.deferred = false;
      nghttp2_session_resume_data(h2_, static_cast<std::int32_t>(id));
    }
  }

  static H2Session* Self(void* p) { return static_cast<H2Session*>(p); }
  Entry* FindEntry(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }
  // A stream reference taken inside a callback is dropped only after the
  // session lock is released (its destructor takes the lock).
  StreamPtr Hold(Entry* e) {
    if (!e) return nullptr;
    auto s = e->stream.lock();
    if (s) keep_.push_back(s);
    return s;
  }

  // nghttp2 calls this from mem_send, so mu_ is held. It hands over at most len bytes a call: with
  // len 16384 and 40000 bytes queued, three calls take 16384, 16384 and 7232, and the last one
  // wakes SendData. An empty buffer ends the stream if eof or dead is set, and otherwise defers it
  // until Resume.
  static ssize_t ReadOut(nghttp2_session*, std::int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                         nghttp2_data_source* src, void*) {
    auto* out = static_cast<Outgoing*>(src->ptr);
    if (out->data.empty()) {
      if (out->eof || out->dead) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      out->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    std::size_t n = std::min(len, out->data.size());
    std::copy_n(out->data.begin(), n, reinterpret_cast<std::byte*>(buf));
    out->data.erase(out->data.begin(), out->data.begin() + static_cast<std::ptrdiff_t>(n));
    if (out->data.empty()) out->Wake();
    return static_cast<ssize_t>(n);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* p) {
    auto* self = Self(p);
    if (self->client_ || f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Entry e;
    e.out = std::make_shared<Outgoing>();
    // Added before the headers arrive, so that OnHeader has somewhere to keep the method.
    self->streams_[f->hd.stream_id] = std::move(e);
    return 0;
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* p) {
    auto* e = Self(p)->FindEntry(f->hd.stream_id);
    if (!e) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") e->method = v;
    if (n == ":status") e->status = v;
    return 0;
  }
  static int OnFrameRecv(nghttp2_session* h2, const nghttp2_frame* f, void* p) {
    auto* self = Self(p);
    std::int32_t id = f->hd.stream_id;
    auto* e = self->FindEntry(id);
    if (!e) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
      if (!self->client_ && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (e->method != "CONNECT") {
          nghttp2_nv nva[] = {Nv(":status", "405")};
          // With a null provider the response itself ends our side and nghttp2 holds no pointer
          // into the entry, so the entry can be erased now. Later data for this id finds no entry
          // and is consumed in OnDataChunk.
          nghttp2_submit_response(h2, id, nva, 1, nullptr);
          self->streams_.erase(id);
          return 0;
        }
        auto s = std::make_shared<Stream>(std::static_pointer_cast<StreamOwner>(self->shared_from_this()),
                                          static_cast<std::uint32_t>(id), std::nullopt);
        e->stream = s;
        nghttp2_nv nva[] = {Nv(":status", "200")};
        nghttp2_data_provider prd;
        prd.source.ptr = e->out.get();
        prd.read_callback = &ReadOut;
        nghttp2_submit_response(h2, id, nva, 1, &prd);
        // If the accept queue will not take the stream it is refused rather than waited for, since
        // a callback cannot suspend.
        if (!self->accept_.TrySend(s)) nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        self->keep_.push_back(std::move(s));
      } else if (self->client_ && f->headers.cat == NGHTTP2_HCAT_RESPONSE && e->status != "200") {
        if (auto s = self->Hold(e)) s->Reset(Error(fmt::format("h2mux: unexpected status: {}", e->status)));
        nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      }
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (auto s = self->Hold(e)) s->RemoteFin();
    }
    return 0;
  }
  static int OnDataChunk(nghttp2_session* h2, uint8_t, std::int32_t id, const uint8_t* data, size_t len, void* p) {
    auto* self = Self(p);
    auto s = self->Hold(self->FindEntry(id));
    if (!s || s->LocallyClosed()) {
      // Nobody reads it: give the window back at once.
      nghttp2_session_consume(h2, id, len);
      return 0;
    }
    auto b = reinterpret_cast<const std::byte*>(data);
    // The window is not given back here; it reopens when the reader's progress comes in through
    // Consumed.
    s->PushData(std::vector<std::byte>(b, b + len));
    return 0;
  }
  // A close without error reads as end of input, any other code as a reset. Marking the buffer
  // dead makes a SendData still waiting on it fail with a closed pipe.
  static int OnStreamClose(nghttp2_session*, std::int32_t id, uint32_t code, void* p) {
    auto* self = Self(p);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    if (auto s = self->Hold(&it->second)) {
      if (code != NGHTTP2_NO_ERROR) {
        s->Reset(ErrStreamReset(), true);
      } else {
        s->RemoteFin();
      }
    }
    it->second.out->dead = true;
    it->second.out->Wake();
    self->streams_.erase(it);
    return 0;
  }

  awaitable<Status> ReadLoop() {
    std::vector<std::byte> buf(32 * 1024);
    for (;;) {
      auto n = co_await conn_->Read(buf);
      if (!n) co_return ::bk::Fail(n.error());
      std::vector<StreamPtr> keep;
      ssize_t rv;
      {
        std::lock_guard l(mu_);
        rv = nghttp2_session_mem_recv(h2_, reinterpret_cast<const uint8_t*>(buf.data()), *n);
        keep.swap(keep_);
      }
      keep.clear();
      if (rv < 0) co_return ::bk::Failf("h2mux: {}", nghttp2_strerror(static_cast<int>(rv)));
      // Input can queue replies such as SETTINGS and PING acknowledgements, so each read is
      // followed by a flush.
      BK_CO_CHECK(co_await Flush());
    }
  }

  // Sends everything nghttp2 has queued, in order, under the write lock.
  awaitable<Status> Flush() {
    if (closed_) co_return ::bk::Fail(ErrClosedPipe());
    // Held across both mem_send and the write. Otherwise a second task could pull a later batch
    // and write it first, and the peer would see the frames out of order.
    auto g = co_await write_mu_.Lock();
    for (;;) {
      std::vector<std::byte> out;
      std::vector<StreamPtr> keep;
      ssize_t failed = 0;
      {
        std::lock_guard l(mu_);
        while (!closed_) {
          const uint8_t* data;
          ssize_t n = nghttp2_session_mem_send(h2_, &data);
          if (n < 0) {
            failed = n;
            break;
          }
          if (n == 0) break;
          auto b = reinterpret_cast<const std::byte*>(data);
          out.insert(out.end(), b, b + n);
          if (out.size() >= kChunk) break;
        }
        // mem_send can close streams and so run OnStreamClose, which may add to keep_.
        keep.swap(keep_);
      }
      keep.clear();
      if (failed < 0) {
        g.Unlock();
        Fail(Error(fmt::format("h2mux: {}", nghttp2_strerror(static_cast<int>(failed)))));
        co_return ::bk::Fail(ErrClosedPipe());
      }
      if (out.empty()) break;
      auto st = co_await net::WriteAll(*conn_, out);
      if (!st) {
        g.Unlock();
        Fail(st.error());
        co_return ::bk::Fail(st.error());
      }
    }
    co_return Ok();
  }
  void FlushLater() {
    if (closed_) return;
    auto self = shared_from_this();
    async::Spawn(ex_, [self]() -> awaitable<void> { (void)co_await self->Flush(); });
  }

  // The body runs once, whichever of Close, Flush or the read task gets here first. The vector
  // sits outside the lock scope because dropping a last reference runs a destructor that takes
  // mu_.
  void Fail(const Error& e) {
    std::vector<StreamPtr> streams;
    {
      std::lock_guard l(mu_);
      if (closed_.exchange(true)) return;
      for (auto& [id, entry] : streams_) {
        entry.out->dead = true;
        entry.out->Wake();
        // nghttp2 still points at it as a data source until the session goes.
        retired_.push_back(entry.out);
        if (auto s = entry.stream.lock()) streams.push_back(std::move(s));
      }
      streams_.clear();
    }
    (void)conn_->Close();
    accept_.Close();
    for (auto& s : streams) s->Reset(e.Is(ErrSessionClosed()) ? ErrClosedPipe() : e, true);
  }

  boost::asio::any_io_executor ex_;
  net::ConnPtr conn_;
  const bool client_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;  // guards h2_ and streams_
  nghttp2_session* h2_ = nullptr;
  std::map<std::int32_t, Entry> streams_;
  std::vector<StreamPtr> keep_;
  std::vector<std::shared_ptr<Outgoing>> retired_;
  async::AsyncMutex write_mu_;
  async::Channel<StreamPtr> accept_;
};

}  // namespace

SessionPtr NewSession(boost::asio::any_io_executor ex, net::ConnPtr conn, bool client) {
  auto s = std::make_shared<H2Session>(ex, std::move(conn), client);
  // A failed Init still yields a session, already closed, so Open reports a closed pipe and the
  // caller gets no null.
  if (auto st = s->Init(); !st) {
    (void)s->Close();
    return s;
  }
  s->Start();
  return s;
}

}  // namespace bk::transport::mux::h2mux
