/*
 * Runs the yamux protocol over one connection. The read loop handles data, window updates, pings
 * and go-away frames, creating streams on SYN and passing payload, credit, end-of-stream and
 * resets to the stream with the frame's id. In the other direction streams hand over their chunks
 * and report what was read, which goes back to the peer as credit. Each stream starts with a 256
 * KiB window both ways; its receive counters are shared by the loop and the readers and are
 * touched under mu_. Header fields are big-endian.
 */
#include "engine/transport/mux/yamux.h"

namespace bk::transport::mux::yamux {

namespace {

inline void PutBE16(std::byte* p, std::uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
inline void PutBE32(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (24 - 8 * i));
}
inline std::uint32_t BE32(const std::byte* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

class YamuxSession final : public FramedSession {
 public:
  YamuxSession(boost::asio::any_io_executor ex, net::ConnPtr conn, bool client)
      : FramedSession(ex, std::move(conn), client) {}

  awaitable<Result<net::ConnPtr>> Open() override {
    std::uint32_t id;
    {
      std::lock_guard l(mu_);
      // After the peer's go-away no new stream is opened, though existing ones carry on. The id
      // limit keeps the step of two below from wrapping round to ids used before.
      if (go_away_ || next_id_ > 0xFFFFFFFDu) co_return ::bk::Fail("yamux: session is going away");
      id = next_id_;
      next_id_ += 2;
    }
    auto s = NewStream(id);
    if (!Insert(s)) co_return ::bk::Fail(ErrClosedPipe());
    // A window update with length 0 opens the stream without granting credit beyond the initial
    // window.
    auto h = EncodeHeader({0, kWindowUpdate, kSyn, id, 0});
    BK_CO_CHECK(co_await WriteFrame(h));
    co_return net::ConnPtr(s);
  }
  bool CanTakeNewRequest() const override {
    std::lock_guard l(mu_);
    return !closed_ && !go_away_ && next_id_ <= 0xFFFFFFFDu;
  }

  awaitable<Status> SendData(Stream& s, std::span<const std::byte> b) override {
    auto h = EncodeHeader({0, kData, 0, s.Id(), static_cast<std::uint32_t>(b.size())});
    co_return co_await WriteFrame(h, b);
  }
  awaitable<void> Consumed(Stream& s, std::size_t n) override {
    std::uint32_t delta = 0;
    {
      std::lock_guard l(mu_);
      s.rx_pending += n;
      // Credit is returned in steps of at least 131072 bytes, which saves a frame for each small
      // read. Reads of 100000 and 40000 bytes send nothing at first, then one update of 140000.
      if (s.rx_pending >= kInitialWindow / 2) {
        delta = static_cast<std::uint32_t>(s.rx_pending);
        // rx_read moves only when credit is granted, so it matches what the peer has been told
        // rather than what was read. It moves before the update is written, so data sent on the
        // new credit cannot arrive ahead of the accounting.
        s.rx_read += s.rx_pending;
        s.rx_pending = 0;
      }
    }
    if (delta == 0) co_return;
    auto h = EncodeHeader({0, kWindowUpdate, 0, s.Id(), delta});
    (void)co_await WriteFrame(h);
  }
  void FinLater(Stream& s) override { WriteLater(Frame(kFin, s.Id())); }
  void Closed(Stream& s, std::size_t, bool fin_sent) override {
    // The unread count is not needed, as this session keeps no receive budget shared between
    // streams.
    Erase(s.Id());
    if (!fin_sent) WriteLater(Frame(kFin, s.Id()));
  }
  std::size_t MaxFrame() const override { return kMaxFrame; }

 protected:
  awaitable<Status> ReadLoop() override {
    std::array<std::byte, kHeaderSize> hb;
    for (;;) {
      BK_CO_CHECK(co_await net::ReadFull(*conn_, hb));
      Header h = DecodeHeader(hb);
      if (h.version != 0) co_return ProtocolError("yamux: invalid protocol version");
      switch (h.type) {
        // Both types may carry SYN, FIN and RST, so they share one path: open the stream, take the
        // payload or credit, then apply the closing flags.
        case kData:
        case kWindowUpdate: {
          // Checked before the buffer is allocated, so a header cannot ask for more than 262144
          // bytes.
          if (h.type == kData && h.length > kInitialWindow) co_return ProtocolError("yamux: recv window exceeded");
          StreamPtr s;
          if (h.flags & kSyn) {
            if (Find(h.sid)) co_return ProtocolError("yamux: duplicate stream initiated");
            s = NewStream(h.sid);
            if (!Insert(s)) co_return Ok();
            if (!accept_.TrySend(s)) {
              // When the accept queue takes no more, the stream is dropped and the peer gets a
              // reset. Clearing s lets the code below still read the payload, then discard it.
              Erase(h.sid);
              WriteLater(Frame(kRst, h.sid));
              s.reset();
            } else {
              WriteLater(Frame(kAck, h.sid));
            }
          } else {
            s = Find(h.sid);
          }
          if (h.type == kData) {
            if (h.length > 0) {
              std::vector<std::byte> data(h.length);
              // Read even when no stream matches, for instance after a local close with data still
              // on its way; otherwise the payload would be parsed as the next header.
              BK_CO_CHECK(co_await net::ReadFull(*conn_, data));
              if (s) {
                bool over;
                {
                  std::lock_guard l(mu_);
                  // Received bytes not yet covered by returned credit must fit the window. With
                  // 200000 outstanding, a frame of 62144 is accepted and one of 62145 ends the
                  // session.
                  over = s->rx_total - s->rx_read + h.length > kInitialWindow;
                  s->rx_total += h.length;
                }
                if (over) co_return ProtocolError("yamux: recv window exceeded");
                s->PushData(std::move(data));
              }
            }
          } else if (s && h.length > 0) {
            s->AddCredit(h.length);
          }
          // Applied after the payload, so data that comes in the same frame as FIN is read before
          // end-of-stream.
          if (s && (h.flags & kFin)) s->RemoteFin();
          if (s && (h.flags & kRst)) {
            s->Reset(ErrStreamReset());
            Erase(h.sid);
          }
          break;
        }
        case kPing:
          // Only a ping with SYN is a request. The answer returns its length field unchanged,
          // which lets the sender match the two.
          if (h.flags & kSyn) {
            auto r = EncodeHeader({0, kPing, kAck, 0, h.length});
            WriteLater({r.begin(), r.end()});
          }
          break;
        case kGoAway: {
          // Open and CanTakeNewRequest read the flag on other paths, hence the lock. The loop goes
          // on serving the streams that are open.
          std::lock_guard l(mu_);
          go_away_ = true;
          break;
        }
        default:
          co_return ProtocolError("yamux: invalid msg type");
      }
    }
  }

 private:
  StreamPtr NewStream(std::uint32_t id) {
    return std::make_shared<Stream>(std::static_pointer_cast<StreamOwner>(shared_from_this()), id,
                                    std::uint64_t{kInitialWindow});
  }
  // Builds frames that matter only for their flags; length 0 means that no credit comes with them.
  std::vector<std::byte> Frame(std::uint16_t flags, std::uint32_t id) const {
    auto h = EncodeHeader({0, kWindowUpdate, flags, id, 0});
    return {h.begin(), h.end()};
  }
  // Tells the peer why before the session ends.
  Status ProtocolError(const char* what) {
    auto h = EncodeHeader({0, kGoAway, 0, 0, 1});
    WriteLater({h.begin(), h.end()});
    return ::bk::Fail(what);
  }

  bool go_away_ = false;
};

}  // namespace

std::array<std::byte, kHeaderSize> EncodeHeader(const Header& h) {
  std::array<std::byte, kHeaderSize> b;
  b[0] = std::byte(h.version);
  b[1] = std::byte(h.type);
  PutBE16(b.data() + 2, h.flags);
  PutBE32(b.data() + 4, h.sid);
  PutBE32(b.data() + 8, h.length);
  return b;
}

Header DecodeHeader(std::span<const std::byte, kHeaderSize> b) {
  Header h;
  h.version = std::uint8_t(b[0]);
  h.type = std::uint8_t(b[1]);
  h.flags = static_cast<std::uint16_t>(std::uint16_t(b[2]) << 8 | std::uint16_t(b[3]));
  h.sid = BE32(b.data() + 4);
  h.length = BE32(b.data() + 8);
  return h;
}

SessionPtr NewSession(boost::asio::any_io_executor ex, net::ConnPtr conn, bool client) {
  auto s = std::make_shared<YamuxSession>(ex, std::move(conn), client);
  // Start comes after make_shared because the read loop creates streams through shared_from_this,
  // which needs an owning pointer.
  s->Start();
  return s;
}

}  // namespace bk::transport::mux::yamux
