/*
 * Serves HTTP/1.1 on one connection, request after request, over a TCP, unix or TLS stream. Run
 * reads a request, passes it to the shared handler with a Writer, and sends the buffered answer or
 * ends the chunks already flushed. Beside it, Watch sleeps until the deadline and closes the
 * socket once it has passed, which makes Run's pending read or write fail. After a Hijack, closing
 * is left to the RawConn the handler received.
 */
#include "engine/hub/route/session.h"

#include "engine/hub/route/render.h"
#include "engine/hub/route/server.h"

#include <boost/asio/ssl.hpp>

namespace bk::hub::route::detail {
namespace {

namespace http = beast::http;

// Must be owned by a shared_ptr. Run, a posted close and Raw hold strong references; the server's
// map and Watch hold weak ones.
template <class Stream>
class Http1 : public SessionBase, public std::enable_shared_from_this<Http1<Stream>> {
 public:
  Http1(std::shared_ptr<ServerState> state, Stream stream, beast::flat_buffer buffer, std::string remote)
      : state_(std::move(state)), stream_(std::move(stream)), buffer_(std::move(buffer)), remote_(std::move(remote)) {}

  // May be called from another thread, so the close is posted to the stream's executor. hijacked_
  // is read there and not here, because the handler may take the connection over in between.
  void CloseFromServer() override {
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self] {
      if (!self->hijacked_) self->CloseNow();
    });
  }

  // Watch, the server and the end of Run can all get here, so only the first call acts. It closes
  // the lowest layer, without a TLS goodbye, and drops errors because the peer may already be
  // gone.
  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(stream_).shutdown(asio::socket_base::shutdown_both, ec);
    beast::get_lowest_layer(stream_).close(ec);
  }

  // The strong pointer is released before each sleep, so a sleeping watcher does not keep a
  // finished session alive. If the deadline was moved later meanwhile, the watcher wakes, finds it
  // not expired and sleeps for the rest; while disarmed it looks again every second.
  static awaitable<void> Watch(std::weak_ptr<Http1> weak) {
    while (true) {
      std::chrono::nanoseconds wait;
      {
        auto s = weak.lock();
        if (!s || s->closed_ || s->hijacked_) co_return;
        if (s->deadline_.Expired()) {
          s->CloseNow();
          co_return;
        }
        wait = s->deadline_.Left();
      }
      co_await DefaultClock().Sleep(wait);
    }
  }

  awaitable<Status> WriteRaw(std::string_view data) {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(Error::FromCode(ec));
    co_return Ok();
  }

  // Keeps the session, and with it the stream, alive after Run has returned.
  class Raw : public RawConn {
   public:
    explicit Raw(std::shared_ptr<Http1> s) : s_(std::move(s)) {}
    awaitable<Status> Write(std::string_view data) override { co_return co_await s_->WriteRaw(data); }
    void Close() override { s_->CloseNow(); }

   private:
    std::shared_ptr<Http1> s_;
  };

  // Holds a plain reference to the session, so it must not be used after the handler returns.
  class Writer : public ResponseWriter {
   public:
    Writer(Http1& s, unsigned version) : s_(s), version_(version) {}
    // The first call sends status and headers, so later changes to them have no effect. The full
    // length is unknown by then, hence chunks and no keep-alive.
    awaitable<bk::Status> Flush() override {
      if (s_.hijacked_) co_return Fail("connection taken over");
      if (!started_) {
        started_ = true;
        http::response<http::empty_body> res{status_, version_};
        for (const auto& f : headers_) res.insert(f.name_string(), f.value());
        res.chunked(true);
        res.keep_alive(false);
        http::response_serializer<http::empty_body> sr(res);
        auto [ec, n] = co_await http::async_write_header(s_.stream_, sr, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Fail(Error::FromCode(ec));
      }
      // A chunk of size zero would end the body, so nothing is written when there is no data.
      if (body_.empty()) co_return Ok();
      auto [ec, n] = co_await asio::async_write(s_.stream_, http::make_chunk(asio::buffer(body_)),
                                                asio::as_tuple(asio::use_awaitable));
      // Only after the write, which reads from body_, and before the error check, so that failed
      // data is not sent twice.
      body_.clear();
      if (ec) co_return Fail(Error::FromCode(ec));
      co_return Ok();
    }
    Result<RawConnPtr> Hijack() override {
      if (started_) return Fail("answer already started");
      s_.hijacked_ = true;
      // CloseAll no longer finds the session; hijacked_ stops a close that was already posted.
      s_.state_->Remove(&s_);
      return std::make_shared<Raw>(s_.shared_from_this());
    }
    void ClearDeadlines() override { s_.deadline_.Disarm(); }

   private:
    Http1& s_;
    unsigned version_;
  };

  awaitable<void> Answer(http::status s, std::string_view message, unsigned version) {
    http::response<http::string_body> res{s, version};
    res.set(http::field::content_type, "application/json");
    res.body() = FinishJSON(nlohmann::json({{"message", message}}).dump());
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream_, res, asio::as_tuple(asio::use_awaitable));
  }

  awaitable<void> Run() {
    auto self = this->shared_from_this();
    state_->Add(self);
    const auto limits = GetLimits();
    // Armed before the watcher starts, so that its first sleep has the right length.
    deadline_.Arm(limits.HeaderTimeout);
    async::Spawn(stream_.get_executor(), Watch(self));
    bool first = true;
    while (!closed_ && !state_->closed) {
      // A Beast parser takes one message, so each round needs a new one; buffer_ stays, as it may
      // already hold the start of the next request.
      http::request_parser<http::string_body> parser;
      parser.body_limit(limits.MaxBody);
      parser.header_limit(static_cast<std::uint32_t>(limits.MaxHeader));
      // The first request has the header time-out from the accept; a
      // kept-alive connection may sit idle for longer before its next one.
      if (!first) deadline_.Arm(limits.IdleTimeout);
      auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
      if (!ec) {
        // The body gets a fresh time-out of its own.
        deadline_.Arm(limits.HeaderTimeout);
        std::tie(ec, n) = co_await http::async_read(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
      }
      // The rest of the body is still unread in the stream, so the connection cannot be used for
      // another request. 11 is Beast's form of HTTP/1.1.
      if (ec == http::error::body_limit) {
        co_await Answer(http::status::payload_too_large, "request body too large", 11);
        break;
      }
      if (ec == http::error::header_limit) {
        co_await Answer(http::status::request_header_fields_too_large, "request header too large", 11);
        break;
      }
      if (ec) break;
      first = false;
      deadline_.Disarm();
      auto msg = parser.release();
      Request req;
      req.method = std::string(msg.method_string());
      req.version = msg.version();
      req.target = std::string(msg.target());
      auto q = req.target.find('?');
      // "/a?b=1" gives path "/a" and rawQuery "b=1"; without a "?" the path is the whole target.
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
      for (const auto& f : msg) req.headers.insert(f.name_string(), f.value());
      req.body = std::move(msg.body());
      req.remote = remote_;
      bool keep = msg.keep_alive();
      Writer w(*this, msg.version());
      // co_await is not allowed inside a catch block, so the text is kept and answered below.
      std::string failure;
      try {
        co_await state_->handler(req, w);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (hijacked_) co_return;
      // Comes before the failure check: once the header is out, a 500 can no longer be sent.
      if (w.Started()) {
        if (!closed_) {
          co_await asio::async_write(stream_, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
        }
        break;
      }
      if (!failure.empty()) {
        co_await Answer(http::status::internal_server_error, failure, msg.version());
        break;
      }
      http::response<http::string_body> res{w.Status(), msg.version()};
      for (const auto& f : w.Headers()) res.insert(f.name_string(), f.value());
      res.body() = w.Body();
      res.keep_alive(keep);
      // 204 and 304 have no body, so they get no length header.
      if (w.Status() != http::status::no_content && w.Status() != http::status::not_modified) res.prepare_payload();
      deadline_.Arm(limits.HeaderTimeout);
      auto [wec, wn] = co_await http::async_write(stream_, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !keep) break;
    }
    state_->Remove(this);
    if (!hijacked_) CloseNow();
  }

  std::shared_ptr<ServerState> state_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::string remote_;
  Deadline deadline_;
  bool closed_ = false;
  bool hijacked_ = false;
};

}  // namespace

template <class Stream>
awaitable<void> RunHttp1(std::shared_ptr<ServerState> state, Stream stream, beast::flat_buffer buffer,
                         std::string remote) {
  // Run calls shared_from_this, which needs an owning shared_ptr first.
  auto s = std::make_shared<Http1<Stream>>(std::move(state), std::move(stream), std::move(buffer), std::move(remote));
  co_await s->Run();
}

// The template's body is visible only here, so each stream type needs its own instantiation.
template awaitable<void> RunHttp1(std::shared_ptr<ServerState>, asio::ip::tcp::socket, beast::flat_buffer,
                                  std::string);
template awaitable<void> RunHttp1(std::shared_ptr<ServerState>, asio::local::stream_protocol::socket,
                                  beast::flat_buffer, std::string);
template awaitable<void> RunHttp1(std::shared_ptr<ServerState>, asio::ssl::stream<asio::ip::tcp::socket>,
                                  beast::flat_buffer, std::string);

}  // namespace bk::hub::route::detail
