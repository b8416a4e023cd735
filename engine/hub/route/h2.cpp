// HTTP/2 over TLS with nghttp2: one reader task feeds the session, one
// writer task drains it, and each request runs in a task of its own; all
// of them on the connection's worker, so the session needs no lock.
#include "engine/hub/route/render.h"
#include "engine/hub/route/tls.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <nghttp2/nghttp2.h>

namespace bk::hub::route {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// One request and its answer. The session's map and the serving task share it, while nghttp2 holds
// only a raw pointer to it as the body source.
struct H2Stream {
  std::int32_t id = 0;
  Request req;
  // Set once the body passes MaxBody; Serve then answers 413 without calling the handler.
  bool tooLarge = false;
  // Answer side.
  bool submitted = false;
  // No more bytes will be added to pending; set by Finish.
  bool eof = false;
  // ReadBody ran dry and nghttp2 has parked the stream, so new bytes need a resume call.
  bool deferred = false;
  // Set by OnClose. The writer checks it because the handler may still be running after nghttp2
  // has dropped the stream.
  bool closed = false;
  // Body bytes handed over by the writer and not yet taken by ReadBody.
  std::string pending;
};

class H2Session;

class H2Writer : public ResponseWriter {
 public:
  H2Writer(std::shared_ptr<H2Session> s, std::shared_ptr<H2Stream> st) : s_(std::move(s)), st_(std::move(st)) {}
  awaitable<bk::Status> Flush() override;
  Result<RawConnPtr> Hijack() override { return Fail("websocket upgrade is not available over HTTP/2"); }
  // Sends what is left and ends the stream.
  void Finish();

 private:
  void Submit();
  std::shared_ptr<H2Session> s_;
  std::shared_ptr<H2Stream> st_;
};

// The task running Run, the write loop and each Serve hold strong references, so the session and
// its nghttp2 state outlive their use. Watch holds a weak one and cannot keep a finished
// connection alive.
class H2Session : public detail::SessionBase, public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(std::shared_ptr<detail::ServerState> state, ssl::stream<tcp::socket> stream, std::string remote)
      : state_(std::move(state)), stream_(std::move(stream)), remote_(std::move(remote)),
        wake_(stream_.get_executor(), std::chrono::steady_clock::time_point::max()) {}
  ~H2Session() override {
    if (session_) nghttp2_session_del(session_);
  }

  // Posts to the connection's executor, since the session has no lock and the caller may be on
  // another thread. The captured self keeps the session alive until the close has run.
  void CloseFromServer() override {
    auto self = shared_from_this();
    asio::post(stream_.get_executor(), [self] { self->CloseNow(); });
  }
  // May be called repeatedly. Closing the socket ends the pending read and write, and cancelling
  // the timer frees a write loop that is waiting.
  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    stream_.lowest_layer().shutdown(asio::socket_base::shutdown_both, ec);
    stream_.lowest_layer().close(ec);
    wake_.cancel();
  }
  void Wake() { wake_.cancel(); }

  awaitable<void> Run() {
    auto self = shared_from_this();
    state_->Add(self);
    if (!Init()) co_return;
    limits_ = GetLimits();
    deadline_.Arm(limits_.HeaderTimeout);
    auto ex = stream_.get_executor();
    async::Spawn(ex, Watch(self));
    async::Spawn(ex, WriteLoop(self));
    std::array<std::uint8_t, 16384> buf;
    while (!closed_) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // The callbacks below run inside this call, so streams_ may have changed when it returns.
      if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) break;
      if (streams_.empty()) deadline_.Arm(limits_.IdleTimeout);
      // Received frames can queue replies, such as a SETTINGS acknowledgement, that the write loop
      // has to send.
      Wake();
      // When nghttp2 wants neither direction, the HTTP/2 session is over.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    }
    state_->Remove(this);
    CloseNow();
  }

  nghttp2_session* session_ = nullptr;

 private:
  friend class H2Writer;

  bool Init() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
    int rv = nghttp2_session_server_new(&session_, cb, this);
    // nghttp2 copied the table when the session was made, so it can be freed whether or not that
    // succeeded.
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128}};
    // Only queues the frame; the write loop sends it on its first pass.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);
    return true;
  }

  static awaitable<void> Watch(std::weak_ptr<H2Session> weak) {
    while (true) {
      std::chrono::nanoseconds wait;
      {
        auto s = weak.lock();
        // The strong reference ends with this block, before the sleep, so a waiting watcher does
        // not delay destruction.
        if (!s || s->closed_) co_return;
        if (s->deadline_.Expired()) {
          s->CloseNow();
          co_return;
        }
        wait = s->deadline_.Left();
      }
      co_await DefaultClock().Sleep(wait);
    }
  }

  // The only task that writes to the TLS stream, which must not have two writes in progress at
  // once.
  static awaitable<void> WriteLoop(std::shared_ptr<H2Session> s) {
    while (!s->closed_) {
      while (!s->closed_ && nghttp2_session_want_write(s->session_)) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(s->session_, &data);
        if (n < 0) {
          s->CloseNow();
          co_return;
        }
        if (n == 0) break;
        // mem_send's buffer lives until the next call: copy it out.
        std::string out(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        auto [ec, w] = co_await asio::async_write(s->stream_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        if (ec) {
          s->CloseNow();
          co_return;
        }
      }
      if (s->closed_) co_return;
      if (!nghttp2_session_want_read(s->session_) && !nghttp2_session_want_write(s->session_)) {
        s->CloseNow();
        co_return;
      }
      // The timer serves as a signal and is not meant to expire. There is no suspension between
      // the last want_write check and this wait, so on the single worker a Wake cannot slip in
      // between and be lost.
      s->wake_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await s->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<H2Session*>(user);
    // Trailers also arrive as HEADERS frames, but in another category; they must not replace the
    // stream's request.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Stream>();
    st->id = frame->hd.stream_id;
    st->req.version = 20;
    st->req.remote = s->remote_;
    s->streams_[st->id] = st;
    // The idle limit is off while a stream is open; OnClose arms it again after the last one.
    s->deadline_.Disarm();
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* s = static_cast<H2Session*>(user);
    auto it = s->streams_.find(frame->hd.stream_id);
    if (it == s->streams_.end()) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = it->second->req;
    if (n == ":method") {
      req.method = v;
    } else if (n == ":path") {
      req.target = v;
      auto q = req.target.find('?');
      // "/a?x=1" gives the path "/a" and the raw query "x=1". Without a "?", substr takes the
      // whole target.
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    } else if (n == ":authority") {
      // Stored as Host so that code reading that header, such as the cross-origin guard, works as
      // it does for HTTP/1.
      req.headers.set("Host", v);
    } else if (!n.empty() && n.front() != ':') {
      req.headers.insert(n, v);
    }
    return 0;
  }

  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void* user) {
    auto* s = static_cast<H2Session*>(user);
    auto it = s->streams_.find(id);
    if (it == s->streams_.end()) return 0;
    auto& st = *it->second;
    if (st.tooLarge) return 0;
    // With a limit of 10, a body of 8 accepts 2 more bytes but not 3. Returning 0 even then keeps
    // the connection and its other streams going.
    if (st.req.body.size() + len > s->limits_.MaxBody) {
      st.tooLarge = true;
      st.req.body.clear();
      return 0;
    }
    st.req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // END_STREAM sits on HEADERS for a request without a body and on the last DATA frame otherwise.
  // Serving starts only then, so a handler sees the complete body.
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<H2Session*>(user);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    auto it = s->streams_.find(frame->hd.stream_id);
    if (it == s->streams_.end()) return 0;
    async::Spawn(s->stream_.get_executor(), Serve(s->shared_from_this(), it->second));
    return 0;
  }

  static int OnClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* s = static_cast<H2Session*>(user);
    auto it = s->streams_.find(id);
    if (it != s->streams_.end()) {
      // The serving task may still hold the stream after the erase; this flag stops its writer
      // from submitting to a stream nghttp2 has forgotten.
      it->second->closed = true;
      s->streams_.erase(it);
    }
    if (s->streams_.empty() && !s->closed_) s->deadline_.Arm(s->limits_.IdleTimeout);
    return 0;
  }

  static awaitable<void> Serve(std::shared_ptr<H2Session> s, std::shared_ptr<H2Stream> st) {
    H2Writer w(s, st);
    if (st->tooLarge) {
      RenderError(w, http::status::payload_too_large, "request body too large");
    } else {
      std::string failure;
      try {
        co_await s->state_->handler(st->req, w);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      // After a Flush the status may already be on its way, so the failure can no longer be turned
      // into an error answer.
      if (!failure.empty() && !w.Started()) RenderError(w, http::status::internal_server_error, failure);
    }
    w.Finish();
  }

  std::shared_ptr<detail::ServerState> state_;
  ssl::stream<tcp::socket> stream_;
  std::string remote_;
  // Built from stream_'s executor, so it has to be declared after stream_.
  asio::steady_timer wake_;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  detail::Deadline deadline_;
  Limits limits_;
  bool closed_ = false;
};

// Called by nghttp2 from mem_send when it can send body bytes. With 20000 pending and a length of
// 16384, it hands over 16384 and then 3616, flagging EOF with the last part if Finish has run. An
// empty buffer without eof parks the stream instead of ending it.
ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                 nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  if (st->pending.empty()) {
    if (st->eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  auto n = std::min(length, st->pending.size());
  std::memcpy(buf, st->pending.data(), n);
  st->pending.erase(0, n);
  if (st->pending.empty() && st->eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// HTTP/2 forbids these fields, and a client may treat a response carrying them as malformed. The
// argument must already be in lower case.
bool ConnectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "transfer-encoding" || lower == "keep-alive" || lower == "upgrade" ||
         lower == "proxy-connection";
}

// Takes effect once per stream, so headers changed after the first Flush are not sent.
void H2Writer::Submit() {
  if (st_->submitted || st_->closed || !s_->session_) return;
  st_->submitted = true;
  std::vector<std::string> names, values;
  // Pseudo-header fields must come before the regular ones.
  names.push_back(":status");
  values.push_back(std::to_string(static_cast<unsigned>(status_)));
  for (const auto& f : headers_) {
    auto lower = boost::to_lower_copy(std::string(f.name_string()));
    if (ConnectionSpecific(lower)) continue;
    names.push_back(std::move(lower));
    values.emplace_back(f.value());
  }
  // Pointers are taken only after both vectors are complete, as growth would move the strings.
  // With NV_FLAG_NONE nghttp2 copies names and values, so the locals may go away afterwards.
  std::vector<nghttp2_nv> nv;
  for (std::size_t i = 0; i < names.size(); ++i) {
    nv.push_back({reinterpret_cast<std::uint8_t*>(names[i].data()), reinterpret_cast<std::uint8_t*>(values[i].data()),
                  names[i].size(), values[i].size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd;
  prd.source.ptr = st_.get();
  prd.read_callback = ReadBody;
  nghttp2_submit_response(s_->session_, st_->id, nv.data(), nv.size(), &prd);
}

// Success means the bytes are queued, not that the client has them. They go into pending before
// Submit or resume, so that ReadBody finds them.
awaitable<bk::Status> H2Writer::Flush() {
  if (st_->closed || s_->closed_) co_return Fail("stream closed");
  started_ = true;
  st_->pending += body_;
  body_.clear();
  Submit();
  if (st_->deferred) {
    // Cleared first because ReadBody sets it again when it next runs dry; resuming a stream that
    // is not deferred is an error in nghttp2.
    st_->deferred = false;
    nghttp2_session_resume_data(s_->session_, st_->id);
  }
  s_->Wake();
  co_return Ok();
}

void H2Writer::Finish() {
  if (st_->closed || s_->closed_) return;
  st_->pending += body_;
  body_.clear();
  // Set before submitting or resuming, so an empty body also ends: ReadBody then returns 0 with
  // the EOF flag.
  st_->eof = true;
  Submit();
  if (st_->deferred) {
    st_->deferred = false;
    nghttp2_session_resume_data(s_->session_, st_->id);
  }
  s_->Wake();
}

}  // namespace

awaitable<void> RunHttp2(std::shared_ptr<detail::ServerState> state, ssl::stream<tcp::socket> stream,
                         std::string remote) {
  // Must be owned by a shared_ptr, because Run calls shared_from_this.
  auto s = std::make_shared<H2Session>(std::move(state), std::move(stream), std::move(remote));
  co_await s->Run();
}

}  // namespace bk::hub::route
