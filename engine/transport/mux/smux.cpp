/*
 * Runs the smux protocol over one connection. A single read loop takes frames apart and feeds the
 * streams it finds by id, while the streams call back to have their data, end-of-stream and window
 * reports framed and written. Payload handed to a stream is charged to the session-wide budget
 * bucket_ and paid back as the reader consumes it or the stream closes, so lagging readers stop
 * the loop before its next header. In version 2 each stream also gets a send window, moved by the
 * peer's update frames. Header fields are coded little-endian by the helpers here.
 */
#include "engine/transport/mux/smux.h"

#include "engine/common/net/deadline/event.h"

namespace bk::transport::mux::smux {

namespace {

inline void PutLE16(std::byte* p, std::uint16_t v) {
  p[0] = std::byte(v);
  p[1] = std::byte(v >> 8);
}
inline void PutLE32(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (8 * i));
}
inline std::uint32_t LE32(const std::byte* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

class SmuxSession final : public FramedSession {
 public:
  SmuxSession(boost::asio::any_io_executor ex, net::ConnPtr conn, bool client, int version)
      : FramedSession(ex, std::move(conn), client), version_(static_cast<std::uint8_t>(version)) {}

  awaitable<Result<net::ConnPtr>> Open() override {
    std::uint32_t id;
    {
      std::lock_guard l(mu_);
      // Ids advance by two, so they keep the parity they started with. The last one handed out is
      // at most 0xFFFFFFFD; one more step from 0xFFFFFFFF would wrap round to 1 and reuse old ids.
      if (next_id_ > 0xFFFFFFFDu) co_return ::bk::Fail("go away");
      id = next_id_;
      next_id_ += 2;
    }
    auto s = NewStream(id);
    // The stream is registered before its SYN goes out, so the read loop can already find it when
    // the peer's first frame arrives.
    if (!Insert(s)) co_return ::bk::Fail(ErrClosedPipe());
    auto h = EncodeHeader({version_.load(), kSyn, 0, id});
    BK_CO_CHECK(co_await WriteFrame(h));
    co_return net::ConnPtr(s);
  }
  bool CanTakeNewRequest() const override {
    std::lock_guard l(mu_);
    return !closed_ && next_id_ <= 0xFFFFFFFDu;
  }

  awaitable<Status> SendData(Stream& s, std::span<const std::byte> b) override {
    // The length field has 16 bits. Stream::Write cuts its chunks to MaxFrame(), 32768 bytes, so
    // the cast loses nothing; raising that limit above 65535 would.
    auto h = EncodeHeader({version_.load(), kPsh, static_cast<std::uint16_t>(b.size()), s.Id()});
    co_return co_await WriteFrame(h, b);
  }
  awaitable<void> Consumed(Stream& s, std::size_t n) override {
    // Tokens go back in both versions, before any window report, because the budget belongs to
    // this side alone and the peer is not told of it.
    ReturnTokens(n);
    if (version_ < 2) co_return;
    s.rx_read += n;
    s.rx_pending += n;
    // Report early on the first read so a peer that starts with a small
    // window does not stall, then every half buffer.
    if (s.rx_pending >= kMaxStreamBuffer / 2 || s.rx_read == n) {
      // With a 65536-byte buffer the threshold is 32768. Reads of 1000, 20000 and 13000 bytes
      // report after the first, then after the third, when 33000 are pending. The report carries
      // the running total, not the difference.
      s.rx_pending = 0;
      auto h = EncodeHeader({version_.load(), kUpd, 8, s.Id()});
      auto p = EncodeUpdate(static_cast<std::uint32_t>(s.rx_read), kMaxStreamBuffer);
      (void)co_await WriteFrame(h, p);
    }
  }
  void FinLater(Stream& s) override { WriteLater(Frame(kFin, s.Id())); }
  void Closed(Stream& s, std::size_t unread, bool fin_sent) override {
    // Bytes still buffered were charged on arrival and will not be read any more, so they are
    // refunded here.
    ReturnTokens(unread);
    Erase(s.Id());
    if (!fin_sent) WriteLater(Frame(kFin, s.Id()));
  }
  std::size_t MaxFrame() const override { return kMaxFrameSize; }

 protected:
  awaitable<Status> ReadLoop() override {
    std::array<std::byte, kHeaderSize> hb;
    for (;;) {
      while (bucket_.load() <= 0 && !closed_) co_await reader_waker_.Wait();
      BK_CO_CHECK(co_await net::ReadFull(*conn_, hb));
      Header h = DecodeHeader(hb);
      // A session created with version 0 adopts 1 or 2 from the peer once; from then on the check
      // below rejects a frame with another version.
      if (version_.load() == 0 && (h.version == 1 || h.version == 2)) version_ = h.version;
      if (h.version != version_) co_return ::bk::Failf("smux: invalid protocol version {}", h.version);
      switch (h.cmd) {
        case kNop:
          if (h.length) BK_CO_CHECK(co_await Skip(h.length));
          break;
        case kSyn: {
          if (h.length) BK_CO_CHECK(co_await Skip(h.length));
          // A repeated SYN for a live id is ignored and the existing stream stays as it is.
          if (Find(h.sid)) break;
          auto s = NewStream(h.sid);
          if (!Insert(s)) co_return Ok();
          if (!accept_.TrySend(s)) Erase(h.sid);
          break;
        }
        case kFin:
          if (h.length) BK_CO_CHECK(co_await Skip(h.length));
          if (auto s = Find(h.sid)) s->RemoteFin();
          break;
        case kPsh: {
          if (h.length == 0) break;
          // The payload is read before the lookup, so data for an unknown stream is still taken
          // off the connection and the next header starts at the right byte.
          std::vector<std::byte> data(h.length);
          BK_CO_CHECK(co_await net::ReadFull(*conn_, data));
          if (auto s = Find(h.sid)) {
            // The charge comes before the push, since a reader may consume and refund the bytes as
            // soon as they are visible. One frame can take the budget below zero, by less than
            // 65535 bytes, because it is tested only between frames.
            bucket_ -= h.length;
            s->PushData(std::move(data));
          }
          break;
        }
        case kUpd: {
          if (version_ < 2) co_return ::bk::Fail("smux: invalid command");
          if (h.length != 8) co_return ::bk::Fail("smux: invalid update frame");
          std::array<std::byte, 8> p;
          BK_CO_CHECK(co_await net::ReadFull(*conn_, p));
          if (auto s = Find(h.sid)) s->UpdatePeer(LE32(p.data()), LE32(p.data() + 4));
          break;
        }
        default:
          co_return ::bk::Fail("smux: invalid command");
      }
    }
  }

 private:
  // Needs the session to be owned by a shared_ptr already. Each stream holds a reference to the
  // session, which therefore outlives its streams.
  StreamPtr NewStream(std::uint32_t id) {
    auto s = std::make_shared<Stream>(std::static_pointer_cast<StreamOwner>(shared_from_this()), id, std::nullopt);
    if (version_ >= 2) s->UseSmux2Window(kInitialPeerWindow);
    return s;
  }
  std::vector<std::byte> Frame(std::uint8_t cmd, std::uint32_t id) const {
    auto h = EncodeHeader({version_.load(), cmd, 0, id});
    return {h.begin(), h.end()};
  }
  void ReturnTokens(std::size_t n) {
    if (n == 0) return;
    // fetch_add returns the old value, so only a refund that starts at or below zero wakes the
    // loop. Going from -100 to -40 wakes it too, but it tests the budget again and waits on.
    if (bucket_.fetch_add(static_cast<std::int64_t>(n)) <= 0) reader_waker_.Notify();
  }
  awaitable<Status> Skip(std::size_t n) {
    std::vector<std::byte> junk(n);
    co_return co_await net::ReadFull(*conn_, junk);
  }

  // 0 on a server until the first frame tells (set by the reader only,
  // before any frame of ours is written).
  std::atomic<std::uint8_t> version_;
  // Session-wide receive budget: the reader pauses while readers lag.
  std::atomic<std::int64_t> bucket_{kMaxReceiveBuffer};
};

}  // namespace

std::array<std::byte, kHeaderSize> EncodeHeader(const Header& h) {
  std::array<std::byte, kHeaderSize> b;
  b[0] = std::byte(h.version);
  b[1] = std::byte(h.cmd);
  PutLE16(b.data() + 2, h.length);
  PutLE32(b.data() + 4, h.sid);
  return b;
}

Header DecodeHeader(std::span<const std::byte, kHeaderSize> b) {
  Header h;
  h.version = std::uint8_t(b[0]);
  h.cmd = std::uint8_t(b[1]);
  h.length = static_cast<std::uint16_t>(std::uint16_t(b[2]) | std::uint16_t(b[3]) << 8);
  h.sid = LE32(b.data() + 4);
  return h;
}

std::array<std::byte, 8> EncodeUpdate(std::uint32_t consumed, std::uint32_t window) {
  std::array<std::byte, 8> b;
  PutLE32(b.data(), consumed);
  PutLE32(b.data() + 4, window);
  return b;
}

SessionPtr NewSession(boost::asio::any_io_executor ex, net::ConnPtr conn, bool client, int version) {
  // A client cannot wait to learn the version from the peer, so 0 becomes 1 for it.
  if (client && version == 0) version = 1;
  auto s = std::make_shared<SmuxSession>(ex, std::move(conn), client, version);
  s->Start();
  return s;
}

}  // namespace bk::transport::mux::smux
