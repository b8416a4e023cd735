/*
 * Carries actions and results between the core and the app over one stream socket, TCP on loopback
 * or Unix. A frame is a 4-byte length in host byte order followed by the payload. Link::run reads
 * frames one after another and hands parsed actions to its callback until the stream ends.
 * Link::send can be called from other threads: it queues a frame under frameWriteMu, and a single
 * drain coroutine writes the queue in order.
 */
#include "core/link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace bk::core {

void logError(const std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
}

namespace {

// Errors come back as values, not exceptions. An end of stream before the first wanted byte is a
// plain EOF; after, say, 2 of 4 bytes it is an unexpected EOF.
asio::awaitable<Status> readExactly(Socket& s, char* buf, std::size_t n) {
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return Ok();
  if (ec == asio::error::eof) co_return Fail(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
  co_return Fail(Error::FromCode(ec));
}

}  // namespace

asio::awaitable<Result<std::string>> readFrame(Socket& s) {
  std::uint32_t len = 0;
  BK_CO_CHECK(co_await readExactly(s, reinterpret_cast<char*>(&len), sizeof len));
  // Tested before the buffer is allocated, since the 4-byte field could otherwise ask for nearly 4
  // GiB.
  if (len > kMaxReadFrame) co_return Failf("frame too large: {}", len);
  std::string payload(len, '\0');
  if (len > 0) BK_CO_CHECK(co_await readExactly(s, payload.data(), len));
  co_return payload;
}

// "hi" becomes 6 bytes: the length 2 in four bytes, then the text. The size must fit in 32 bits,
// which the senders' limit check has to ensure.
std::string frameBytes(std::string_view payload) {
  std::string out(4 + payload.size(), '\0');
  auto len = static_cast<std::uint32_t>(payload.size());
  std::memcpy(out.data(), &len, 4);
  std::memcpy(out.data() + 4, payload.data(), payload.size());
  return out;
}

Link::Link(Socket socket) : socket_(std::move(socket)) {}

asio::awaitable<void> Link::run(ActionHandler onAction) {
  Error end = ErrEOF();
  for (;;) {
    auto frame = co_await readFrame(socket_);
    if (!frame) {
      end = frame.error();
      break;
    }
    auto action = parseAction(*frame);
    if (!action) {
      logError("unmarshal error: " + action.error().Message());
      // The bad frame was consumed whole, so the stream is still at a frame boundary and reading
      // can go on.
      continue;
    }
    // Runs inline: the next frame isn't read until it returns.
    onAction(std::move(*action));
  }
  if (!end.Is(ErrEOF())) logError("read error: " + end.Message());
  {
    std::lock_guard lk(frameWriteMu);
    // Set under the lock before the socket is closed, so later sends are dropped and the drain
    // stops at its next check.
    closed_ = true;
    queue_.clear();
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void Link::send(std::string payload) {
  // The limit includes the 4-byte header: with a limit of 1000 the largest payload is 996.
  if (payload.size() > maxWriteFrame_ - 4) {
    logError(fmt::format("send error: frame too large: {}", payload.size()));
    return;
  }
  {
    std::lock_guard lk(frameWriteMu);
    if (closed_) return;
    queue_.push_back(frameBytes(payload));
    // A running drain will pick the frame up. A second one would have two writes on the socket at
    // once and could mix their bytes.
    if (draining_) return;
    draining_ = true;
  }
  // Outside the lock: on the link's own thread the drain starts inline.
  async::Spawn(socket_.get_executor(), drain());
}

void Link::send(const ActionResult& r) {
  auto payload = Json(r);
  if (!payload) return;
  if (payload->size() > maxWriteFrame_ - 4) {
    // The app would refuse the frame and drop the link: tell the caller's
    // pending call why instead.
    ActionResult tooLarge{r.id, r.method,
                          Error(fmt::format("answer too large: {} bytes", payload->size())), -1};
    payload = Json(tooLarge);
    if (!payload) return;
  }
  send(std::move(*payload));
}

asio::awaitable<void> Link::drain() {
  for (;;) {
    std::string frame;
    {
      std::lock_guard lk(frameWriteMu);
      // The empty check and the reset of draining_ share one lock with the push in send(), so a
      // frame can't be queued just as the drain stops and be left there.
      if (queue_.empty() || closed_) {
        draining_ = false;
        co_return;
      }
      // Moved into the coroutine's own variable, because the buffer has to stay alive during the
      // write, and the lock isn't held across the await.
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) logError("send error: " + Error::FromCode(ec).Message());
  }
}

Result<Socket> dialApp(asio::io_context& io, const std::string& arg) {
  unsigned long port = 0;
  auto [p, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), port);
  // Digits through to the end mean a TCP port; anything else is a Unix socket path. "8080" is a
  // port, while "80a" stops parsing early and is a path.
  bool decimal = !arg.empty() && ec == std::errc() && p == arg.data() + arg.size();
  boost::system::error_code err;
  if (decimal) {
    // The text itself goes into the address, as the app wrote it.
    std::string addr = "127.0.0.1:" + arg;
    // Tested before the cast to 16 bits, which would turn 70000 into 4464.
    if (port > 65535) return Failf("dial tcp {}: invalid port", addr);
    asio::ip::tcp::socket t(io);
    t.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)),
              err);
    if (err) return Failf("dial tcp {}: connect: {}", addr, Error::FromCode(err).Message());
    auto proto = asio::generic::stream_protocol(AF_INET, IPPROTO_TCP);
    // release() gives up the descriptor without closing it, and the generic socket takes it over,
    // so Link handles both kinds alike.
    Socket s(io, proto, t.release());
    return s;
  }
  asio::local::stream_protocol::socket u(io);
  u.connect(asio::local::stream_protocol::endpoint(arg), err);
  if (err) return Failf("dial unix {}: connect: {}", arg, Error::FromCode(err).Message());
  auto proto = asio::generic::stream_protocol(AF_UNIX, 0);
  Socket s(io, proto, u.release());
  return s;
}

namespace {
// Not owned: whoever sets it has to clear it before the link is destroyed.
std::atomic<Link*> g_link{nullptr};
}

// Acquire here pairs with release in setAppConn, so a thread that sees the pointer also sees the
// finished Link.
Link* appConn() { return g_link.load(std::memory_order_acquire); }
void setAppConn(Link* link) { g_link.store(link, std::memory_order_release); }

void send(const ActionResult& r) {
  // With no app connected the result is dropped.
  if (Link* l = appConn()) l->send(r);
}

}  // namespace bk::core
