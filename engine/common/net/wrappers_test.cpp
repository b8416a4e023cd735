/*
 * Drives the connection wrappers over a scripted in-memory connection and checks which bytes a
 * reader gets, in what order, and when a wrapper reports that it can be replaced. ScriptConn sits
 * at the bottom of the stream chains; it also records what was written and how often it was read.
 * The coroutine tests build a chain inside RunCo and read it through ReadN, which turns an error
 * into text so that one comparison covers both outcomes. The last two tests use plain calls to
 * search wrapper chains and compare addresses.
 */
#include "engine/common/net/bind_packet_conn.h"
#include "engine/common/net/buffered_conn.h"
#include "engine/common/net/custom_addr.h"
#include "engine/common/net/deadline/conn.h"
#include "engine/common/net/deadline/pipe.h"
#include "engine/common/net/deadline_conn.h"
#include "engine/common/net/early_conn.h"
#include "engine/common/net/test_util.h"
#include "engine/common/net/upstream.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <deque>

namespace bk::net {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::Bytes;
using testing::RunCo;

// Hands out scripted chunks, then EOF.
class ScriptConn final : public Conn {
 public:
  explicit ScriptConn(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override {
    // Counted before the end check, so a read that only gets EOF counts too.
    reads++;
    if (chunks_.empty()) co_return Fail(ErrEOF());
    std::string& c = chunks_.front();
    // One read takes from the front chunk only, even if b has room for more. Chunk borders
    // therefore show the tests where a wrapper had to go back to the connection.
    std::size_t n = std::min(b.size(), c.size());
    std::memcpy(b.data(), c.data(), n);
    // The unread rest stays at the front for the next read: "conn" read with a 3-byte buffer gives
    // "con", then "n".
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    co_return n;
  }
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    written.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  Status Close() override { return Ok(); }
  AddrPtr LocalAddr() const override { return nullptr; }
  AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(Time) override { return Ok(); }
  Status SetWriteDeadline(Time) override { return Ok(); }
  int reads = 0;
  std::string written;

 private:
  std::deque<std::string> chunks_;
};

std::string Str(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Makes a single read, so n is an upper limit and a short result is normal. Errors come back in
// angle brackets, which sets them apart from the scripted data.
awaitable<std::string> ReadN(Conn& c, std::size_t n) {
  std::vector<std::byte> b(n);
  auto r = co_await c.Read(b);
  co_return r ? Str(std::span(b).first(*r)) : "<" + r.error().Message() + ">";
}

TEST(BufferedConn, PeekCases) {
  boost::asio::io_context io;
  RunCo(io, [&]() -> awaitable<void> {
    auto raw = std::make_shared<ScriptConn>(std::deque<std::string>{"abc"});
    auto b = BufferedConn::New(raw);
    // Wrapping a connection that is already buffered gives back the same object, so no second
    // buffer can hide bytes from the first.
    EXPECT_EQ(BufferedConn::New(b), b);
    auto zero = co_await b->Peek(0);
    EXPECT_TRUE(zero && zero->empty());
    // Even a peek of nothing sets the flag, and so does the refused negative one below;
    // ResetPeeked in between shows that the second call set it anew.
    EXPECT_TRUE(b->Peeked());
    b->ResetPeeked();
    auto neg = co_await b->Peek(-1);
    EXPECT_TRUE(!neg && neg.error().Is(ErrNegativeCount()));
    EXPECT_TRUE(b->Peeked());
    // Three bytes then the end: the bytes come with the stream's error,
    // and a following read still returns them.
    auto ten = co_await b->Peek(10);
    EXPECT_TRUE(!ten && ten.error().Is(ErrEOF()));
    EXPECT_EQ(b->Buffered(), 3u);
    // Peeking consumed nothing, so there is no last byte to put back.
    EXPECT_FALSE(b->UnreadByte());
    EXPECT_EQ(co_await ReadN(*b, 10), "abc");

    auto big = BufferedConn::New(std::make_shared<ScriptConn>(std::deque<std::string>{std::string(5000, 'x')}));
    auto p = co_await big->Peek(5000);
    // 5000 bytes can never fit the 4096-byte buffer, so the peek fails with the buffer full
    // instead of growing it. The 4096 bytes already fetched stay readable.
    EXPECT_TRUE(!p && p.error().Is(ErrBufferFull()));
    EXPECT_EQ(big->Buffered(), 4096u);
  }());
}

TEST(BufferedConn, PrependGrowUnread) {
  boost::asio::io_context io;
  RunCo(io, [&]() -> awaitable<void> {
    auto b = BufferedConn::New(std::make_shared<ScriptConn>(std::deque<std::string>{"0123456789", "tail"}));
    (void)co_await b->Peek(10);
    // Leaves "56789" buffered, with five consumed bytes in front of it.
    EXPECT_EQ(co_await ReadN(*b, 5), "01234");
    b->PrependData(Bytes("ab"));
    // The two bytes are taken in without a larger buffer.
    EXPECT_EQ(b->Reader()->Size(), 4096u);
    // Prepending cancels the undo: the byte before the read position is no longer the last one
    // read.
    EXPECT_FALSE(b->UnreadByte());
    // The read runs across the join: both prepended bytes, then the first of the old ones.
    EXPECT_EQ(co_await ReadN(*b, 3), "ab5");
    auto c = co_await b->ReadByte();
    EXPECT_EQ(c.value_or(std::byte{0}), std::byte{'6'});
    EXPECT_TRUE(b->UnreadByte());
    // The '6' put back by UnreadByte comes out again. The read stops at the buffered bytes though
    // 100 were asked for, and "tail" takes another read.
    EXPECT_EQ(co_await ReadN(*b, 100), "6789");
    EXPECT_EQ(co_await ReadN(*b, 100), "tail");

    // Ten bytes onto a full buffer: storage doubles, order is kept.
    auto full = BufferedConn::New(std::make_shared<ScriptConn>(std::deque<std::string>{std::string(4096, 'f'), "conn"}));
    (void)co_await full->Peek(4096);
    full->PrependData(Bytes("0123456789"));
    // 4096 + 10 = 4106 bytes do not fit 4096, and the next doubling is 8192.
    EXPECT_EQ(full->Reader()->Size(), 8192u);
    EXPECT_EQ(co_await ReadN(*full, 10), "0123456789");
    // Only the buffered bytes are returned, not 5000, so "conn" is still waiting in the
    // connection.
    EXPECT_EQ(co_await ReadN(*full, 5000), std::string(4096, 'f'));
    EXPECT_EQ(co_await ReadN(*full, 10), "conn");

    auto g = BufferedConn::New(std::make_shared<ScriptConn>(std::deque<std::string>{"xy"}));
    (void)co_await g->Peek(1);
    // One byte over the present size takes the buffer to the next power of two, and the peeked
    // "xy" must survive the move.
    g->Grow(4097);
    EXPECT_EQ(g->Reader()->Size(), 8192u);
    EXPECT_EQ(co_await ReadN(*g, 5), "xy");
    // Sizes that are powers of two already are kept, down to 1.
    EXPECT_EQ(NewReadBufferSize(1), 1u);
    EXPECT_EQ(NewReadBufferSize(4096), 4096u);
  }());
}

TEST(BufferedConn, ReadCachedHandsOverAndDropsReader) {
  boost::asio::io_context io;
  RunCo(io, [&]() -> awaitable<void> {
    auto raw = std::make_shared<ScriptConn>(std::deque<std::string>{"1234567", "next"});
    auto b = BufferedConn::New(raw);
    (void)co_await b->Peek(7);
    // Seven bytes are still buffered here; replacing the reader now would lose them.
    EXPECT_FALSE(b->ReaderReplaceable());
    auto cached = b->ReadCached();
    EXPECT_TRUE(cached.has_value());
    if (cached) {
      EXPECT_EQ(cached->View(), "1234567");
      EXPECT_FALSE(cached->Managed());
    }
    EXPECT_EQ(b->Buffered(), 0u);
    // The first call took the bytes away, so a second finds nothing to hand over.
    EXPECT_FALSE(b->ReadCached().has_value());
    EXPECT_TRUE(b->ReaderReplaceable());
    // With the buffer emptied, reads go on with the next chunk of the connection.
    EXPECT_EQ(co_await ReadN(*b, 10), "next");
    // A parser's own reader is taken over.
    auto reader = std::make_shared<BufferedReader>(raw.get());
    // This reader has buffered nothing, so the plain connection comes back without a wrapper
    // around it.
    EXPECT_EQ(BufferedConn::WarpConnWithBioReader(raw, reader), raw);
  }());
}

TEST(CachedConn, HeldBytesFirst) {
  boost::asio::io_context io;
  RunCo(io, [&]() -> awaitable<void> {
    auto raw = std::make_shared<ScriptConn>(std::deque<std::string>{"conn", "more"});
    std::string held = "0123456789";
    auto c = NewCachedConn(raw, std::vector<std::byte>(reinterpret_cast<std::byte*>(held.data()),
                                                        reinterpret_cast<std::byte*>(held.data()) + held.size()));
    // Ten held bytes would be lost if a reader went straight to the connection.
    EXPECT_FALSE(c->ReaderReplaceable());
    // ReadBuffer goes to the connection even while bytes are held.
    buf::Buffer b = buf::NewSize(16);
    EXPECT_TRUE(co_await c->ReadBuffer(b));
    EXPECT_EQ(b.View(), "conn");
    EXPECT_EQ(co_await ReadN(*c, 4), "0123");
    EXPECT_EQ(co_await ReadN(*c, 4), "4567");
    // Ten bytes in reads of four end with a short one of two; it is not topped up from the
    // connection. Only after it does the wrapper report that it can be replaced.
    EXPECT_EQ(co_await ReadN(*c, 4), "89");
    EXPECT_TRUE(c->ReaderReplaceable());
    EXPECT_EQ(co_await ReadN(*c, 4), "more");
  }());
}

TEST(EarlyConn, FailedResponseIsFinalAndRunsOnce) {
  boost::asio::io_context io;
  RunCo(io, [&]() -> awaitable<void> {
    auto raw = std::make_shared<ScriptConn>(std::deque<std::string>{"data"});
    int runs = 0;
    auto e = std::make_shared<EarlyConn>(raw, [&]() -> awaitable<Status> {
      runs++;
      // Suspends the response in the middle, so that the second read arrives while the first is
      // still waiting for it. Without this the response could finish before the second read began.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      co_return Fail("handshake refused");
    });
    EXPECT_FALSE(e->ReaderReplaceable());
    // Not replaceable yet, but it may become so once the response has succeeded.
    EXPECT_TRUE(e->ReaderPossiblyReplaceable());
    EXPECT_TRUE(co_await e->Write(Bytes("w")));
    // The write reached the connection although no response has succeeded.
    EXPECT_EQ(raw->written, "w");
    std::string r1, r2;
    auto read1 = [&]() -> awaitable<void> { r1 = co_await ReadN(*e, 4); };
    auto read2 = [&]() -> awaitable<void> { r2 = co_await ReadN(*e, 4); };
    // The operator runs both reads at the same time and resumes when both are done.
    co_await (read1() && read2());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(r1, "<handshake refused>");
    // The reader that did not start the response gets the same failure, not data.
    EXPECT_EQ(r2, "<handshake refused>");
    EXPECT_FALSE(e->ReaderReplaceable());
    // Neither failed read touched the connection, so "data" is still there for the second
    // EarlyConn below.
    EXPECT_EQ(raw->reads, 0);

    auto ok = std::make_shared<EarlyConn>(raw, []() -> awaitable<Status> { co_return Ok(); });
    EXPECT_EQ(co_await ReadN(*ok, 4), "data");
    EXPECT_TRUE(ok->Success());
    EXPECT_TRUE(ok->ReaderReplaceable());
  }());
}

// A layer that still needs its handshake, to be found from further out in a chain.
class Handshaking final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  bool NeedHandshake() const override { return true; }
};

TEST(Upstream, SearchesAndDeadlineLayer) {
  auto raw = std::make_shared<ScriptConn>(std::deque<std::string>{});
  auto ref = std::make_shared<int>(0);
  // From the outside in: RefConn, Handshaking, RefConn, ScriptConn. Two layers of the same type
  // make it visible where a search stops.
  auto chain = NewRefConn(std::make_shared<Handshaking>(NewRefConn(raw, ref)), ref);
  EXPECT_EQ(FindUpstream<ScriptConn>(chain.get()), raw.get());
  // The search starts with the connection passed in, so the outermost layer can match.
  EXPECT_EQ(FindUpstream<RefConn>(chain.get()), chain.get());
  // The predicate turns down the outer RefConn, and the search goes on to the inner one instead of
  // giving up.
  auto* deeper = FindUpstream<RefConn>(chain.get(), [&](RefConn* r) { return r != chain.get(); });
  EXPECT_NE(deeper, nullptr);
  EXPECT_NE(deeper, chain.get());
  EXPECT_EQ(FindUpstream<deadline::PipeConn>(chain.get()), nullptr);
  // The answer comes from the layer below the outer RefConn.
  EXPECT_TRUE(NeedHandshake(chain.get()));
  EXPECT_FALSE(NeedHandshake(raw.get()));

  auto d = NewDeadlineConn(raw);
  EXPECT_NE(d, raw);
  EXPECT_EQ(NewDeadlineConn(d), d);
  auto buffered = BufferedConn::New(d);
  // The deadline layer is found beneath the buffer, so no second one is added.
  EXPECT_EQ(NewDeadlineConn(buffered), buffered);
  auto [p1, p2] = deadline::Pipe();
  // A pipe end is returned as it is, without a deadline layer on top.
  EXPECT_EQ(NewDeadlineConn(p1), p1);
}

TEST(BindPacketConn, LocalAddrFallback) {
  // A packet connection that cannot name its local address, which forces the wrapper to supply
  // one.
  class NoLocal final : public PacketConn {
   public:
    awaitable<Result<PacketRead>> ReadFrom(std::span<std::byte>) override { co_return PacketRead{}; }
    awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const AddrPtr&) override { co_return b.size(); }
    Status Close() override { return Ok(); }
    AddrPtr LocalAddr() const override { return nullptr; }
    Status SetReadDeadline(Time) override { return Ok(); }
    Status SetWriteDeadline(Time) override { return Ok(); }
  };
  auto peer = MakeUdpAddr(AddrPort(IpAddr::V4(1, 1, 1, 1), 53));
  auto c = NewBindPacketConn(std::make_shared<NoLocal>(), peer);
  // Callers get an unspecified UDP address here, not the null of the connection below.
  EXPECT_EQ(c->LocalAddr()->String(), "0.0.0.0:0");
  EXPECT_EQ(c->LocalAddr()->Network(), "udp");
  EXPECT_EQ(c->RemoteAddr(), peer);
  auto custom = NewCustomAddr("mynet", "text", peer);
  EXPECT_EQ(custom->Network(), "mynet");
  EXPECT_EQ(custom->String(), "text");
  EXPECT_EQ(custom->RawAddr(), peer);
}

}  // namespace
}  // namespace bk::net
