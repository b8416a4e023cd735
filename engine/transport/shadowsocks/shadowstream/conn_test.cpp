/*
 * Checks the stream ciphers first on their own, against published vectors and against themselves,
 * and then inside the stream and datagram wrappers. The wrapper tests run over in-memory
 * connections: what one Conn writes is recorded, joined and given to a second Conn as input, so
 * framing and decryption are tested as a pair. Failures are checked by the kind of error, since
 * callers tell a clean end from a cut one that way. The datagram tests feed a queue with mixed
 * senders and look at which entries come out.
 */
#include "engine/transport/shadowsocks/shadowstream/conn.h"

#include "engine/transport/shadowsocks/test_conn.h"

#include <gtest/gtest.h>

namespace bk::transport::shadowsocks::shadowstream {
namespace {

using namespace sstest;

// Makes a new cipher stream on each call, so the keystream starts from the beginning for the given
// IV. The direction matters for CFB, where the feedback is taken from the ciphertext; for the pure
// keystream ciphers both directions do the same XOR.
Bytes Xor(const Cipher& c, const Bytes& iv, const Bytes& in, bool enc = true) {
  Bytes out(in.size());
  auto s = enc ? c.Encrypter(iv) : c.Decrypter(iv);
  s->XORKeyStream(out.data(), in.data(), in.size());
  return out;
}

TEST(ShadowStreamTest, PublishedVectors) {
  auto key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  auto pt = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  // NIST SP 800-38A F.5.1 (CTR) and F.3.13 (CFB128).
  auto ctr = AESCTR(key).value();
  EXPECT_EQ(Xor(*ctr, Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), pt),
            Hex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"));
  auto cfb = AESCFB(key).value();
  auto iv = Hex("000102030405060708090a0b0c0d0e0f");
  auto ct = Hex("3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b");
  EXPECT_EQ(Xor(*cfb, iv, pt), ct);
  EXPECT_EQ(Xor(*cfb, iv, ct, false), pt);
  // RFC 8439 A.1 #1: zero key and nonce, block 0; the 8-byte-nonce form
  // gives the same first block.
  auto ks = Hex("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
  // The input is 64 zero bytes, and XOR with zero changes nothing, so the output is the bare
  // keystream and can be compared with ks directly.
  EXPECT_EQ(Xor(*Chacha20IETF(Bytes(32)).value(), Bytes(12), Bytes(64)), ks);
  EXPECT_EQ(Xor(*ChaCha20(Bytes(32)).value(), Bytes(8), Bytes(64)), ks);
}

TEST(ShadowStreamTest, Rc4Md5KeysWithKeyAndIv) {
  auto c = RC4MD5(B("k")).value();
  Bytes iv1(16, std::byte{1}), iv2(16, std::byte{2});
  // Equal key and equal zero input, so a difference can come only from the IV.
  EXPECT_NE(Xor(*c, iv1, Bytes(32)), Xor(*c, iv2, Bytes(32)));
  // RC4 XORs a keystream, so encrypting twice with the same key and IV gives the text back.
  EXPECT_EQ(Xor(*c, iv1, Xor(*c, iv1, B("secret"))), B("secret"));
}

TEST(ShadowStreamTest, KeystreamContinuesAcrossUnevenPieces) {
  std::vector<CipherPtr> all = {AESCTR(Bytes(24)).value(),        AESCFB(Bytes(32)).value(),
                                RC4MD5(Bytes(16)).value(),        ChaCha20(Bytes(32, std::byte{1})).value(),
                                Chacha20IETF(Bytes(32, std::byte{2})).value(), Xchacha20(Bytes(32, std::byte{3})).value()};
  auto data = Pattern(1000);
  for (auto& c : all) {
    Bytes iv(c->IVSize(), std::byte{4});
    auto whole = Xor(*c, iv, data);
    Bytes pieces(data.size());
    auto s = c->Encrypter(iv);
    std::size_t off = 0;
    // The pieces add up to 1000 and end at offsets 1, 64, 129, 257, 457, 464 and 1000. Some ends
    // fall on a 16- or 64-byte block edge and others inside a block, so a cipher that lost its
    // place in a half-used block would differ from the one-call result.
    for (std::size_t n : {1, 63, 65, 128, 200, 7, 536}) {
      s->XORKeyStream(pieces.data() + off, data.data() + off, n);
      off += n;
    }
    ASSERT_EQ(off, data.size());
    EXPECT_EQ(pieces, whole) << c->IVSize();
    EXPECT_EQ(Xor(*c, iv, whole, false), data);
  }
}

TEST(ShadowStreamTest, ConstructorsRefuseKeyLengths) {
  auto e = Xchacha20(Bytes(16));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "key size error: need 32 bytes");
  EXPECT_NE(e.error().As<KeySizeError>(), nullptr);
  EXPECT_FALSE(AESCTR(Bytes(17)));
  EXPECT_FALSE(AESCFB(Bytes(8)));
  // A 3-byte key is accepted here because RC4MD5 hashes key and IV into the real RC4 key, so the
  // length is free.
  EXPECT_TRUE(RC4MD5(Bytes(3)));
}

TEST(ShadowStreamTest, ConnWritesIvThenPiecesOf2048) {
  auto c = AESCTR(Bytes(16)).value();
  auto mem = std::make_shared<MemConn>();
  Conn conn(mem, c);
  auto iv = conn.ObtainWriteIV().value();
  Bytes first(iv.begin(), iv.end());
  // Asking again must give the same IV; a new draw would no longer match the one sent to the peer.
  EXPECT_EQ(Bytes(conn.ObtainWriteIV().value().begin(), conn.ObtainWriteIV().value().end()), first);
  auto data = Pattern(5000);
  ASSERT_EQ(RunCo(conn.Write(data)).value(), 5000u);
  // The IV goes out as a write of its own, 16 bytes, and then 5000 bytes are cut as 2048 + 2048 +
  // 904.
  EXPECT_EQ(mem->Sizes(), (std::vector<std::size_t>{16, 2048, 2048, 904}));
  EXPECT_EQ(mem->writes[0], first);

  // The recorded writes are joined into one input, so the reading side has to find the IV by its
  // length and not by write boundaries.
  Conn back(std::make_shared<MemConn>(mem->All()), c);
  Bytes got(5000);
  ASSERT_TRUE(RunCo(net::ReadFull(back, got)));
  EXPECT_EQ(got, data);
}

TEST(ShadowStreamTest, ReadIvCutShortStoresNothing) {
  auto c = AESCFB(Bytes(16)).value();
  // Ten bytes where the IV needs 16: the read begins but cannot finish, which is ErrUnexpectedEOF.
  // Those ten bytes are then used up, so the Read below starts at the end of the input and gets a
  // plain ErrEOF.
  Conn conn(std::make_shared<MemConn>(Bytes(10)), c);
  auto r = RunCo(conn.ObtainReadIV());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnexpectedEOF()));
  Bytes buf(8);
  EXPECT_TRUE(RunCo(conn.Read(buf)).error().Is(ErrEOF()));
}

TEST(ShadowStreamTest, ReadFromEmptySourceSendsOnlyIv) {
  auto mem = std::make_shared<MemConn>();
  Conn conn(mem, Chacha20IETF(Bytes(32)).value());
  MemConn src;
  // The end of the source counts as success with 0 bytes copied, not as an error, and the 12-byte
  // IV has still been sent.
  EXPECT_EQ(RunCo(conn.ReadFrom(src)).value(), 0u);
  EXPECT_EQ(mem->Sizes(), (std::vector<std::size_t>{12}));
}

TEST(ShadowStreamTest, Datagrams) {
  auto c = Chacha20IETF(Bytes(32, std::byte{8})).value();
  Bytes dst(100);
  auto pkt = Pack(dst, B("hello"), *c).value();
  Bytes wire(pkt.begin(), pkt.end());
  ASSERT_EQ(wire.size(), 17u);
  // Unpacking overwrites its input, so it works on a copy and wire keeps the packed form.
  Bytes again = wire;
  auto pt = UnpackInplace(again, *c).value();
  EXPECT_EQ(Bytes(pt.begin(), pt.end()), B("hello"));
  Bytes exact(12);
  EXPECT_EQ(UnpackInplace(exact, *c).value().size(), 0u);
  Bytes shorter(11);
  EXPECT_TRUE(UnpackInplace(shorter, *c).error().Is(ErrShortPacket()));
  Bytes tiny(10);
  EXPECT_TRUE(Pack(tiny, B("hello"), *c).error().Is(ErrShortBuffer()));
}

TEST(ShadowStreamTest, PacketConnDropsDatagramsFromOtherSenders) {
  auto c = AESCFB(Bytes(16)).value();
  Bytes dst(100);
  auto good = Pack(dst, B("from server"), *c).value();
  // Copied out before the next Pack, which reuses dst and overwrites this packet.
  Bytes good_b(good.begin(), good.end());
  auto forged = Pack(dst, B("forged"), *c).value();
  Bytes forged_b(forged.begin(), forged.end());

  auto raw = std::make_shared<MemPacketConn>();
  auto server = Udp("127.0.0.1:8388");
  // The order matters: ReadFrom has to pass over the wrong port and return the second entry, then
  // WaitReadFrom has to pass over the wrong host and return the fourth, whose address is the
  // server's in IPv4-mapped form.
  raw->in.push_back({forged_b, Udp("127.0.0.1:9999")});
  raw->in.push_back({good_b, Udp("127.0.0.1:8388")});
  raw->in.push_back({forged_b, Udp("127.0.0.2:8388")});
  raw->in.push_back({good_b, Udp("[::ffff:127.0.0.1]:8388")});
  PacketConn pc(raw, c, server);
  Bytes buf(2048);
  auto rd = RunCo(pc.ReadFrom(buf));
  ASSERT_TRUE(rd);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + rd->n), B("from server"));
  auto pd = RunCo(pc.WaitReadFrom());
  ASSERT_TRUE(pd);
  EXPECT_EQ(Bytes(pd->data.Bytes().begin(), pd->data.Bytes().end()), B("from server"));
  // An empty queue shows that the dropped datagrams were consumed and not left for a later read.
  EXPECT_TRUE(raw->in.empty());

  // Without a server address every sender is taken.
  raw->in.push_back({forged_b, Udp("127.0.0.1:9999")});
  PacketConn open(raw, c);
  rd = RunCo(open.ReadFrom(buf));
  ASSERT_TRUE(rd);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + rd->n), B("forged"));
}

}  // namespace
}  // namespace bk::transport::shadowsocks::shadowstream
