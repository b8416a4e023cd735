/*
 * Drives the AEAD stream and datagram layers through in-memory connections: data is written with
 * fixed keys, then the recorded wire bytes go to a second Conn or to Unpack built from the same
 * key. Expected sizes are spelled out from the framing, which is one salt and then, per chunk, a
 * sealed two-byte length and a sealed payload, each with a 16-byte tag. RunCo finishes each
 * coroutine in place, except in the allocation test, which runs its own io_context. The global
 * allocator is replaced for the whole binary so that this one test can compare counts.
 */
#include "engine/transport/shadowsocks/shadowaead/conn.h"

#include "engine/transport/shadowsocks/shadowaead/packet.h"
#include "engine/transport/shadowsocks/test_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

// Counts heap allocations so that the chunk path can be shown not to make any.
static std::atomic<long> g_allocs{0};
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory, so a zero-size request asks
  // for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The memory comes from malloc, so both delete forms have to hand it to free; the compiler may
// pick the sized one.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace bk::transport::shadowsocks::shadowaead {
namespace {

using namespace sstest;

// Each call builds a new cipher from the same 16 key bytes, so a writer and a reader agree without
// sharing an object.
CipherPtr Aes128() { return AESGCM(Bytes(16, std::byte{1})).value(); }

TEST(ShadowAeadTest, HkdfSha1MatchesPublishedVector) {
  // 42 bytes need three SHA-1 outputs of 20 bytes with the last cut to 2, so both the chaining and
  // the truncation of the expansion are covered.
  Bytes okm(42);
  HKDFSHA1(Bytes(11, std::byte{0x0b}), Hex("000102030405060708090a0b0c"), "\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9",
           okm);
  EXPECT_EQ(okm, Hex("085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"));
}

TEST(ShadowAeadTest, ConstructorsAndSizes) {
  struct Case {
    Result<CipherPtr> (*ctor)(std::span<const std::byte>);
    std::size_t key;
    int salt;
  };
  // In each row the salt is as long as the key, which is what SaltSize() is checked for.
  for (auto c : {Case{AESGCM, 16, 16}, Case{AESGCM, 24, 24}, Case{AESGCM, 32, 32}, Case{AESCCM, 16, 16},
                 Case{AESCCM, 32, 32}, Case{Chacha20Poly1305, 32, 32}, Case{XChacha20Poly1305, 32, 32},
                 Case{XChacha8Poly1305, 32, 32}}) {
    auto ci = c.ctor(Bytes(c.key, std::byte{7}));
    ASSERT_TRUE(ci) << ci.error().Message();
    EXPECT_EQ((*ci)->SaltSize(), c.salt);
  }
  auto bad = Chacha20Poly1305(Bytes(16));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "key size error: need 32 bytes");
  ASSERT_NE(bad.error().As<KeySizeError>(), nullptr);
  // AES keys have 16, 24 or 32 bytes, so 20 has to be refused.
  EXPECT_FALSE(AESGCM(Bytes(20)));
  // The key length is acceptable here; the message has to show that the cipher itself is refused,
  // not the key size.
  auto c8 = Chacha8Poly1305(Bytes(32));
  ASSERT_FALSE(c8);
  EXPECT_NE(c8.error().Message().find("unsupported"), std::string::npos);
}

TEST(ShadowAeadTest, NonceIsLittleEndian) {
  Bytes n(12);
  // The first byte runs from 0 through 255 and wraps on the 256th step, carrying 1 into the second
  // byte. A big-endian counter would change the last bytes instead.
  for (int i = 0; i < 256; ++i) Increment(n);
  EXPECT_EQ(n[0], std::byte{0});
  EXPECT_EQ(n[1], std::byte{1});
  EXPECT_EQ(n[2], std::byte{0});
}

// Payload sizes of the chunks a Write produces, read back from the wire.
TEST(ShadowAeadTest, WriteSplitsIntoChunks) {
  struct Case {
    std::size_t n;
    std::vector<std::size_t> writes;
  };
  // A chunk holds at most 16383 payload bytes, so 16384 spills one byte into a second chunk and
  // 40000 is 2 * 16383 + 7234. A full chunk takes 2 + 16 + 16383 + 16 = 16417 bytes, and the
  // leading 16 is the salt in a write of its own.
  for (auto c : {Case{16383, {16, 2 + 16 + 16383 + 16}}, Case{16384, {16, 16417, 2 + 16 + 1 + 16}},
                 Case{40000, {16, 16417, 16417, 2 + 16 + 7234 + 16}}}) {
    auto mem = std::make_shared<MemConn>();
    Conn conn(mem, Aes128());
    auto data = Pattern(c.n);
    auto w = RunCo(conn.Write(data));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, c.n);
    EXPECT_EQ(mem->Sizes(), c.writes) << c.n;

    Conn back(std::make_shared<MemConn>(mem->All()), Aes128());
    Bytes got(c.n);
    ASSERT_TRUE(RunCo(net::ReadFull(back, got)));
    EXPECT_EQ(got, data);
    // The source now ends exactly between two chunks, which has to read as a plain EOF and not as
    // a truncated stream.
    Bytes more(10);
    auto end = RunCo(back.Read(more));
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(ErrEOF()));
  }
}

TEST(ShadowAeadTest, EmptyWriteIsZeroChunkAndStreamContinues) {
  auto mem = std::make_shared<MemConn>();
  Conn conn(mem, Aes128());
  EXPECT_EQ(RunCo(conn.Write({})).value(), 0u);
  // The empty write sends the salt and a sealed zero length, 2 + 16 = 18 bytes, with no payload
  // block behind it.
  EXPECT_EQ(mem->Sizes(), (std::vector<std::size_t>{16, 18}));
  ASSERT_TRUE(RunCo(conn.Write(B("abc"))));

  Conn back(std::make_shared<MemConn>(mem->All()), Aes128());
  Bytes buf(64);
  auto r = RunCo(back.Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrZeroChunk()));
  // The zero chunk used up a nonce on the writing side, so this read succeeds only if the reader
  // moved its own nonce on before reporting the error.
  r = RunCo(back.Read(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *r), B("abc"));
}

TEST(ShadowAeadTest, ReadFromEmptySourceSendsSaltAndLoneTagChunk) {
  auto mem = std::make_shared<MemConn>();
  Conn conn(mem, Aes128());
  MemConn src;
  auto n = RunCo(conn.ReadFrom(src));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // Here the end marker also carries a sealed empty payload, which is just a tag, so it is 34
  // bytes where the empty Write makes 18.
  EXPECT_EQ(mem->Sizes(), (std::vector<std::size_t>{16, 2 + 16 + 16}));
}

TEST(ShadowAeadTest, ReadFromAndWriteToRoundTrip) {
  // Three full chunks hold 49149 bytes, so this length needs at least four data chunks before the
  // end marker.
  auto data = Pattern(50000);
  auto mem = std::make_shared<MemConn>();
  Conn conn(mem, Aes128());
  MemConn src(data, 7000);
  EXPECT_EQ(RunCo(conn.ReadFrom(src)).value(), data.size());

  Conn back(std::make_shared<MemConn>(mem->All()), Aes128());
  MemConn sink;
  // The zero chunk that ends ReadFrom's stream stops the copy.
  auto r = RunCo(back.WriteTo(sink));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrZeroChunk()));
  // The copy ends in an error, yet the data ahead of the marker must already have reached the
  // sink.
  EXPECT_EQ(sink.All(), data);
}

TEST(ShadowAeadTest, SmallReadsServeOneChunkWithoutRereading) {
  auto mem = std::make_shared<MemConn>();
  Conn conn(mem, Aes128());
  auto data = Pattern(5000);
  ASSERT_TRUE(RunCo(conn.Write(data)));
  auto in = std::make_shared<MemConn>(mem->All());
  Conn back(in, Aes128());
  Bytes got;
  Bytes buf(100);
  // Fifty reads of 100 bytes drain the single 5000-byte chunk exactly. The first one fetches and
  // opens it; the other 49 have to be served from what is left of the plaintext, so the source's
  // read count stays at 3.
  for (int i = 0; i < 50; ++i) {
    auto r = RunCo(back.Read(buf));
    ASSERT_TRUE(r);
    ASSERT_EQ(*r, 100u);
    got.insert(got.end(), buf.begin(), buf.end());
    if (i == 0) {
      EXPECT_EQ(in->reads, 3);  // salt, length block, payload block
    }
  }
  EXPECT_EQ(in->reads, 3);
  EXPECT_EQ(got, data);
}

// Builds a stream with one chunk whose length field is given as is.
Bytes ChunkWithLengthField(const Cipher& c, std::uint8_t hi, std::uint8_t lo, const Bytes& payload) {
  Bytes salt(c.SaltSize(), std::byte{9});
  auto aead = c.Encrypter(salt).value();
  // Starts at zero and is incremented once, so the length is sealed under nonce 0 and the payload
  // under nonce 1, the order in which the reader opens them.
  Bytes nonce(12);
  Bytes len = {std::byte{hi}, std::byte{lo}};
  Bytes out = salt;
  Bytes block(2 + 16);
  EXPECT_TRUE(aead->Seal(block.data(), nonce, len));
  out.insert(out.end(), block.begin(), block.end());
  Increment(nonce);
  Bytes body(payload.size() + 16);
  EXPECT_TRUE(aead->Seal(body.data(), nonce, payload));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(ShadowAeadTest, LengthHighBitsAreIgnored) {
  auto c = Aes128();
  // 0xC005 without its top two bits is 5, the length of the payload. If those bits counted, the
  // reader would want 49157 bytes and run out of input.
  Conn back(std::make_shared<MemConn>(ChunkWithLengthField(*c, 0xC0, 0x05, B("hello"))), c);
  Bytes buf(32);
  auto r = RunCo(back.Read(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *r), B("hello"));
}

TEST(ShadowAeadTest, DamagedAndTruncatedStreams) {
  auto mem = std::make_shared<MemConn>();
  Conn conn(mem, Aes128());
  ASSERT_TRUE(RunCo(conn.Write(Pattern(300))));
  auto wire = mem->All();

  auto flipped = wire;
  // Offset 39 lies behind the 16-byte salt and the 18-byte length block, so the length still opens
  // and it is the payload's tag that fails.
  flipped[16 + 18 + 5] ^= std::byte{1};
  Conn bad(std::make_shared<MemConn>(flipped), Aes128());
  Bytes buf(20000);
  auto r = RunCo(bad.Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrOpen()));

  struct Case {
    std::size_t keep;
    const Error& want;
  };
  // Only a cut before the first byte or right after the salt is a clean end. Keeping 34 bytes also
  // stops between two blocks, but the length has by then promised a payload, so that counts as
  // truncated.
  for (auto c : {Case{0, ErrEOF()}, Case{10, ErrUnexpectedEOF()}, Case{16, ErrEOF()}, Case{20, ErrUnexpectedEOF()},
                 Case{16 + 18, ErrUnexpectedEOF()}, Case{16 + 18 + 100, ErrUnexpectedEOF()}}) {
    Conn cut(std::make_shared<MemConn>(Bytes(wire.begin(), wire.begin() + c.keep)), Aes128());
    auto rr = RunCo(cut.Read(buf));
    ASSERT_FALSE(rr) << c.keep;
    EXPECT_TRUE(rr.error().Is(c.want)) << c.keep << ": " << rr.error().Message();
  }
}

TEST(ShadowAeadTest, ChunkPathMakesNoHeapAllocations) {
  auto mem = std::make_shared<MemConn>();
  mem->keep = false;
  Conn conn(mem, Chacha20Poly1305(Bytes(32, std::byte{3})).value());
  auto data = Pattern(40000);
  net::asio::io_context io;
  // The start value is not zero, so a coroutine that never reaches the measurement fails the check
  // below.
  long during = -1;
  auto task = [&]() -> net::awaitable<void> {
    (void)co_await conn.Write(data);  // set-up and warm caches
    // Taken inside the coroutine after one full write, so that spawning the task, deriving the key
    // and sending the salt stay outside the measured span.
    long before = g_allocs.load();
    for (int i = 0; i < 20; ++i) (void)co_await conn.Write(data);
    during = g_allocs.load() - before;
  };
  net::asio::co_spawn(io, task(), net::asio::detached);
  io.run();
  EXPECT_EQ(during, 0);
  // Each of the 21 writes makes three chunks with 2 + 16 + 16 = 34 bytes of overhead apiece; the
  // 32-byte salt goes out once for the whole stream.
  EXPECT_EQ(mem->written, 32 + 21 * (40000 + 3 * 34));
}

TEST(ShadowAeadTest, PacketRoundTripAndLimits) {
  // With a 32-byte key all four ciphers use a 32-byte salt, so the fixed offset 32 below fits each
  // of them.
  for (auto ctor : {AESGCM, AESCCM, Chacha20Poly1305, XChacha20Poly1305}) {
    auto c = ctor(Bytes(32, std::byte{5})).value();
    Bytes dst(1000);
    auto pkt = Pack(dst, B("datagram"), *c);
    ASSERT_TRUE(pkt);
    EXPECT_EQ(pkt->size(), 32u + 8 + 16);
    Bytes wire(pkt->begin(), pkt->end());
    // The output starts where the ciphertext starts, which checks opening in place.
    auto pt = Unpack(std::span(wire).subspan(32), wire, *c);
    ASSERT_TRUE(pt);
    EXPECT_EQ(Bytes(pt->begin(), pt->end()), B("datagram"));
  }
  auto c = Aes128();
  Bytes dst(100);
  auto empty = Pack(dst, {}, *c).value();
  Bytes wire(empty.begin(), empty.end());
  // Salt and tag alone, 16 + 16 bytes, are the smallest datagram that can be opened.
  ASSERT_EQ(wire.size(), 32u);
  EXPECT_EQ(Unpack(std::span(wire).subspan(16), wire, *c).value().size(), 0u);
  // 31 bytes hold the salt but not a whole tag, while the 10 bytes tried next do not even hold the
  // salt; the two cases stop at different checks in Unpack.
  auto short_pkt = Unpack(dst, std::span(wire).first(31), *c);
  EXPECT_TRUE(short_pkt.error().Is(ErrShortPacket()));
  EXPECT_TRUE(Unpack(dst, std::span(wire).first(10), *c).error().Is(ErrShortPacket()));
  // There is room for the 16-byte salt, but one payload byte needs 16 + 1 + 16 = 33.
  Bytes tiny(20);
  EXPECT_TRUE(Pack(tiny, B("x"), *c).error().Is(ErrShortBuffer()));
  Bytes big(kMaxPacketSize);
  // The payload is 65505 bytes, one more than fits: with salt and tag it would take 65537.
  EXPECT_TRUE(Pack(big, Bytes(kMaxPacketSize - 16 - 16 + 1), *c).error().Is(ErrShortBuffer()));
}

TEST(ShadowAeadTest, PacketConnSealsAndOpens) {
  auto c = Aes128();
  auto raw = std::make_shared<MemPacketConn>();
  PacketConn pc(raw, c);
  auto to = Udp("127.0.0.1:8388");
  ASSERT_EQ(RunCo(pc.WriteTo(B("ping"), to)).value(), 4u);
  ASSERT_EQ(raw->out.size(), 1u);
  EXPECT_EQ(raw->out[0].data.size(), 16u + 4 + 16);

  // Two good datagrams and then two that are shorter than the salt, so that ReadFrom and
  // WaitReadFrom each meet one of both kinds.
  raw->in.push_back({raw->out[0].data, to});
  raw->in.push_back({raw->out[0].data, to});
  raw->in.push_back({Bytes(10), to});
  raw->in.push_back({Bytes(10), to});
  Bytes buf(2048);
  auto rd = RunCo(pc.ReadFrom(buf));
  ASSERT_TRUE(rd);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + rd->n), B("ping"));
  auto pd = RunCo(pc.WaitReadFrom());
  ASSERT_TRUE(pd);
  EXPECT_EQ(Bytes(pd->data.Bytes().begin(), pd->data.Bytes().end()), B("ping"));
  EXPECT_TRUE(RunCo(pc.ReadFrom(buf)).error().Is(ErrShortPacket()));
  EXPECT_TRUE(RunCo(pc.WaitReadFrom()).error().Is(ErrShortPacket()));
}

}  // namespace
}  // namespace bk::transport::shadowsocks::shadowaead
