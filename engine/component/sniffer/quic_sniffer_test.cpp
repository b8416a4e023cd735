/*
 * Checks the QUIC sniffer from key derivation up to whole flows. The helpers seal real Initial
 * packets with the keys from expandLabels, so the code under test has to undo header protection
 * and AEAD just as for live traffic. Flow joins a quicPacketSender to a FakeSender that records
 * what is forwarded, and the tests then compare the name found, the closed state and the forwarded
 * bytes. The cases cover split and reordered hellos, foreign packets, connection ID changes,
 * coalesced packets and the timeout.
 */
#include "engine/component/sniffer/quic_sniffer.h"

#include "engine/common/crypto/aead.h"
#include "engine/component/sniffer/test_util.h"
#include "engine/constant/packet_adapter.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

namespace bk::component::sniffer {
namespace {

using namespace testing;

Buf Hex(std::string_view h) {
  Buf out;
  // Takes two digits per byte, so "8394" gives 0x83 and 0x94; an unpaired last digit is dropped.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

template <std::size_t N>
Buf B(const std::array<std::uint8_t, N>& a) {
  return Buf(a.begin(), a.end());
}

Buf AesEcb(const std::array<std::uint8_t, 16>& key, const std::uint8_t* in) {
  // Gives the cipher more room than one block needs; the result is cut to 16 bytes below.
  Buf out(32);
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in, 16);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}

// Initial keys depend only on the version and this ID, so the tests that share it can send several
// packets under one key set.
const Buf kDcid = Hex("8394c8f03e515708");

Buf Head(const Buf& b, std::size_t n) { return Buf(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// The key schedule and header-protection masks of the published examples.
TEST(QUICKeys, MatchPublishedVectors) {
  const auto v1 = expandLabels(kDcid, *findQUICStructure(1));
  EXPECT_EQ(B(v1.key), Hex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(B(v1.iv), Hex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(B(v1.hp), Hex("9f50449e04a0e810283a1e9933adedd2"));
  const Buf sample1 = Hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  // Header protection uses only the first five mask bytes: one for the first header byte and up to
  // four for the packet number.
  EXPECT_EQ(Head(AesEcb(v1.hp, sample1.data()), 5), Hex("437b9aec36"));

  const auto v2 = expandLabels(kDcid, *findQUICStructure(0x6b3343cf));
  EXPECT_EQ(B(v2.key), Hex("8b1a0bc121284290a29e0971b5cd045d"));
  EXPECT_EQ(B(v2.iv), Hex("91f73e2351d8fa91660e909f"));
  EXPECT_EQ(B(v2.hp), Hex("45b95e15235d6f45a6b19cbcb0294ba9"));
  const Buf sample2 = Hex("ffe67b6abcdb4298b485dd04de806071");
  EXPECT_EQ(Head(AesEcb(v2.hp, sample2.data()), 5), Hex("94a0c95e80"));
  EXPECT_EQ(findQUICStructure(2), nullptr);
}

// The client Initial of the published examples: the CRYPTO frame with
// their ClientHello for example.com, padded to 1162 bytes, packet number 2.
const Buf kExampleCrypto = Hex(
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c00000413011302010000c000000010"
    "000e00000b6578616d706c652e636f6dff01000100000a00080006001d0017001800100007000504616c706e00050005010000000000330026"
    "0024001d00209370b2c9caa47fbabaf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b0003020304000d0010000e040305030603"
    "0203080408050806002d00020101001c00024001003900320408ffffffffffffffff05048000ffff07048000ffff08011001048000753009011"
    "00f088394c8f03e51570806048000ffff");

// Seals the example's header and payload; gives the packet and the sample.
std::pair<Buf, Buf> SealExample(std::uint32_t version, const Buf& header) {
  const auto l = expandLabels(kDcid, *findQUICStructure(version));
  Buf payload = kExampleCrypto;
  payload.resize(1162, 0);
  std::array<std::uint8_t, 12> nonce = l.iv;
  // Packet number 2 xored into the right end of the IV touches only the last byte.
  nonce[11] ^= 2;
  auto sealed = crypto::Aead::Create(crypto::Aead::Kind::kAes128Gcm, l.key)->Seal(nonce, payload, header);
  Buf packet = header;
  packet.insert(packet.end(), sealed.begin(), sealed.end());
  // The header ends in a 4-byte packet number, so for the 22-byte headers used here it starts at
  // 18 and the sample covers bytes 22 to 37.
  const std::size_t pn_offset = header.size() - 4;
  const Buf sample(packet.begin() + static_cast<std::ptrdiff_t>(pn_offset + 4),
                   packet.begin() + static_cast<std::ptrdiff_t>(pn_offset + 20));
  // The mask comes from ciphertext, so the header can be protected only after sealing. The AEAD in
  // turn must see the header before it is masked.
  const Buf mask = AesEcb(l.hp, sample.data());
  packet[0] ^= mask[0] & 0x0f;
  for (std::size_t i = 0; i < 4; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return {packet, sample};
}

TEST(QUICSniffer, PublishedInitialPackets) {
  struct Case {
    std::uint32_t version;
    std::string header, sample, protected_header;
  } cases[] = {
      {1, "c300000001088394c8f03e5157080000449e00000002", "d1b1c98dd7689fb8ec11d242b123dc9b",
       "c000000001088394c8f03e5157080000449e7b9aec34"},
      {0x6b3343cf, "d36b3343cf088394c8f03e5157080000449e00000002", "ffe67b6abcdb4298b485dd04de806071",
       "d76b3343cf088394c8f03e5157080000449ea0c95e82"},
  };
  // Four bytes of frame header, 06 00 40 f1, plus the 0xf1 = 241 bytes of hello they announce.
  ASSERT_EQ(kExampleCrypto.size(), 245u);
  for (const auto& c : cases) {
    auto [packet, sample] = SealExample(c.version, Hex(c.header));
    // 22 bytes of header, 1162 of payload and a 16-byte tag.
    EXPECT_EQ(packet.size(), 1200u);
    EXPECT_EQ(sample, Hex(c.sample)) << std::hex << c.version;
    EXPECT_EQ(Head(packet, 22), Hex(c.protected_header)) << std::hex << c.version;
    // Null arguments work because readQUICData touches neither the inner sender nor the callback;
    // Send and DoSniff would use the sender.
    quicPacketSender s(nullptr, nullptr);
    ASSERT_TRUE(s.readQUICData(packet));
    EXPECT_EQ(s.Result(), "example.com");
  }
}

// A client Initial packet: long header, 4-byte packet number, the frames
// padded with zeros to pad_to bytes in all.
Buf SealInitial(std::uint32_t version, const Buf& dcid, std::uint64_t pn, Buf frames, std::size_t pad_to = 1200) {
  const quicStructure& st = *findQUICStructure(version);
  const auto l = expandLabels(dcid, st);
  const std::size_t pn_len = 4;
  // The low two bits hold the packet number length minus one. With typeInitial 0 the byte is 0xc3,
  // with typeInitial 1 it is 0xd3.
  Buf header{static_cast<std::uint8_t>(0xc0 | (st.typeInitial << 4) | (pn_len - 1)), static_cast<std::uint8_t>(version >> 24),
             static_cast<std::uint8_t>(version >> 16), static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)};
  header.push_back(static_cast<std::uint8_t>(dcid.size()));
  header.insert(header.end(), dcid.begin(), dcid.end());
  header.push_back(0);  // no source connection id
  header.push_back(0);  // no token
  // Counts all but the frames: the header so far, two bytes of length, the packet number and the
  // tag. For an 8-byte ID that is 16 + 2 + 4 + 16 = 38, so the frames grow to 1162 bytes. Zero
  // bytes read as PADDING frames, and a pad_to of 0 adds none.
  const std::size_t fixed = header.size() + 2 + pn_len + 16;
  if (frames.size() + fixed < pad_to) frames.resize(pad_to - fixed, 0);
  const std::size_t length = pn_len + frames.size() + 16;
  // The length is written as a two-byte varint whatever its size, which holds for values below
  // 16384: 1182 = 0x49e becomes 44 9e.
  header.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
  header.push_back(static_cast<std::uint8_t>(length));
  const std::size_t pn_offset = header.size();
  for (std::size_t i = 0; i < pn_len; ++i) header.push_back(static_cast<std::uint8_t>(pn >> (8 * (pn_len - 1 - i))));
  std::array<std::uint8_t, 12> nonce = l.iv;
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(pn >> (56 - 8 * i));
  auto aead = crypto::Aead::Create(crypto::Aead::Kind::kAes128Gcm, l.key);
  auto sealed = aead->Seal(nonce, frames, header);
  Buf packet = header;
  packet.insert(packet.end(), sealed.begin(), sealed.end());
  const Buf mask = AesEcb(l.hp, packet.data() + pn_offset + 4);
  packet[0] ^= mask[0] & 0x0f;
  for (std::size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return packet;
}

// Builds one CRYPTO frame: type, offset, length, data. The two numbers take the shortest of the 1,
// 2 and 4-byte varint forms, so offset 65536 is written 80 01 00 00.
Buf Crypto(std::uint64_t offset, const Buf& data) {
  Buf f{0x06};
  auto varint = [&](std::uint64_t v) {
    if (v < 64) {
      f.push_back(static_cast<std::uint8_t>(v));
    } else if (v < 16384) {
      f.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
      f.push_back(static_cast<std::uint8_t>(v));
    } else {
      for (int i = 3; i >= 0; --i) f.push_back(static_cast<std::uint8_t>((i == 3 ? 0x80 : 0) | ((v >> (8 * i)) & 0xff)));
    }
  };
  varint(offset);
  varint(data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

Buf Cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Owns its bytes, so the span from Data() stays valid as long as the packet does.
class FakePacket final : public constant::UDPPacket {
 public:
  explicit FakePacket(Buf d) : data_(std::move(d)) {}
  std::span<const std::byte> Data() const override { return std::as_bytes(std::span(data_)); }
  void Drop() override {}
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::awaitable<Result<std::size_t>> WriteBack(std::span<const std::byte> b, net::AddrPtr) override { co_return b.size(); }

 private:
  Buf data_;
};

class FakeSender final : public constant::PacketSender {
 public:
  void AddMapping(constant::MetadataPtr, constant::MetadataPtr) override {}
  void Close() override { closed = true; }
  Status DoSniff(constant::MetadataPtr) override {
    ++sniffs;
    return Ok();
  }
  net::awaitable<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  net::IpAddr RestoreReadFrom(const net::IpAddr& ip) const override { return ip; }
  void Send(constant::PacketAdapterPtr p) override {
    auto d = p->Data();
    // Copies the bytes, because the packet may be gone by the time a test looks at them.
    sent.emplace_back(reinterpret_cast<const std::uint8_t*>(d.data()), reinterpret_cast<const std::uint8_t*>(d.data()) + d.size());
  }
  std::vector<Buf> sent;
  int sniffs = 0;
  bool closed = false;
};

// One sniffed flow with its recorder. The callback captures this, so a Flow must stay where it was
// built.
struct Flow {
  explicit Flow(std::chrono::milliseconds wait = std::chrono::seconds(3))
      : inner(std::make_shared<FakeSender>()),
        sender(std::make_shared<quicPacketSender>(
            inner, [this](constant::MetadataPtr, const std::string& host) { found.push_back(host); }, wait)),
        md(std::make_shared<constant::Metadata>()) {}
  void Send(const Buf& datagram) { sender->Send(constant::NewPacketAdapter(std::make_shared<FakePacket>(datagram), md)); }

  // Members are initialised in this order, whatever the constructor's list says: inner has to come
  // before sender, which is built from it. found comes first and so outlives the callback that
  // fills it.
  std::vector<std::string> found;
  std::shared_ptr<FakeSender> inner;
  std::shared_ptr<quicPacketSender> sender;
  constant::MetadataPtr md;
};

const Buf kHello = ClientHello({ServerName("example.com")});

TEST(QUICSniffer, OneInitialPerVersion) {
  for (std::uint32_t version : {0x00000001u, 0x6b3343cfu, 0xff00001du}) {
    Flow f;
    const Buf datagram = SealInitial(version, kDcid, 2, Crypto(0, kHello));
    f.Send(datagram);
    EXPECT_TRUE(f.sender->Closed()) << std::hex << version;
    // Sniffing is already closed here, so this returns without using up the wait.
    ASSERT_TRUE(f.sender->DoSniff(f.md));
    EXPECT_EQ(f.found, std::vector<std::string>{"example.com"}) << std::hex << version;
    ASSERT_EQ(f.inner->sent.size(), 1u);
    EXPECT_EQ(f.inner->sent[0], datagram);
    EXPECT_EQ(f.inner->sniffs, 1);
  }
}

// The second half arrives first and leaves the contiguous end at 0, so nothing is assembled yet.
// The first half then joins both. The ACK in front of it carries one extra range, so the range
// loop runs too.
TEST(QUICSniffer, HelloAcrossDatagramsOutOfOrder) {
  Flow f;
  const std::size_t half = kHello.size() / 2;
  const Buf first(kHello.begin(), kHello.begin() + static_cast<std::ptrdiff_t>(half));
  const Buf second(kHello.begin() + static_cast<std::ptrdiff_t>(half), kHello.end());
  f.Send(SealInitial(1, kDcid, 0, Crypto(half, second)));
  EXPECT_FALSE(f.sender->Closed());
  // PING and ACK before the frame, padding after it.
  f.Send(SealInitial(1, kDcid, 1, Cat({Buf{0x01}, Buf{0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, Crypto(0, first)})));
  EXPECT_EQ(f.sender->Result(), "example.com");
  EXPECT_EQ(f.inner->sent.size(), 2u);
}

// Each datagram fails at a different step: the header form, the version lookup, the CRYPTO offset
// limit, the handshake type and the frame type. All must close sniffing, find no name and still
// forward the datagram.
TEST(QUICSniffer, EndsOnForeignPackets) {
  struct Case {
    std::string name;
    Buf datagram;
  } cases[] = {
      {"short header", Cat({Buf{0x40}, Buf(40, 0x11)})},
      {"unknown version", Cat({Buf{0xc0, 0, 0, 0, 2, 8}, kDcid, Buf(40, 0)})},
      {"crypto beyond 64 KiB", SealInitial(1, kDcid, 0, Crypto(65536, Buf{1}))},
      {"not a client hello", SealInitial(1, kDcid, 0, Crypto(0, Buf{2, 0, 0, 4, 1, 1, 1, 1}))},
      {"unknown frame", SealInitial(1, kDcid, 0, Buf{0x1f, 1, 2})},
  };
  for (const auto& c : cases) {
    Flow f;
    f.Send(c.datagram);
    EXPECT_TRUE(f.sender->Closed()) << c.name;
    ASSERT_TRUE(f.sender->DoSniff(f.md));
    EXPECT_TRUE(f.found.empty()) << c.name;
    EXPECT_EQ(f.inner->sent.size(), 1u) << c.name;  // passed on all the same
    // Later datagrams are only passed on.
    f.Send(SealInitial(1, kDcid, 1, Crypto(0, kHello)));
    EXPECT_EQ(f.sender->Result(), "") << c.name;
    EXPECT_EQ(f.inner->sent.size(), 2u);
  }
}

// A broken tag and a Retry must both leave sniffing open. The hello is then split over two
// connection IDs: the second packet does not open with the first ID's keys, so new ones are
// derived from its own ID, while the CRYPTO bytes already gathered are kept.
TEST(QUICSniffer, SkipsUndecryptableAndFollowsNewConnectionId) {
  Flow f;
  Buf bad = SealInitial(1, kDcid, 0, Crypto(0, Buf(kHello.begin(), kHello.begin() + 20)));
  bad[bad.size() - 1] ^= 1;  // tag broken
  f.Send(bad);
  EXPECT_FALSE(f.sender->Closed());
  // A Retry packet takes the rest of its datagram.
  f.Send(Cat({Buf{0xf0, 0, 0, 0, 1, 8}, kDcid, Buf{0}, Buf(30, 0xee)}));
  EXPECT_FALSE(f.sender->Closed());
  const Buf other = Hex("0011223344556677");
  const std::size_t half = kHello.size() / 2;
  f.Send(SealInitial(1, kDcid, 1, Crypto(0, Buf(kHello.begin(), kHello.begin() + static_cast<std::ptrdiff_t>(half)))));
  f.Send(SealInitial(1, other, 2, Crypto(half, Buf(kHello.begin() + static_cast<std::ptrdiff_t>(half), kHello.end()))));
  EXPECT_EQ(f.sender->Result(), "example.com");
}

// Chromium's ClientHello spans two Initial datagrams, its CRYPTO frames
// split and shuffled among PING and PADDING frames.
TEST(QUICSniffer, ChromiumInitialDatagrams) {
  const Buf first = Fixture("chromium_quic_initial_0.bin");
  const Buf second = Fixture("chromium_quic_initial_1.bin");
  ASSERT_GT(first.size(), 1000u);
  ASSERT_GT(second.size(), 1000u);
  Flow f;
  f.Send(first);
  // The first datagram alone must not yield a name, nor may it be taken for an error.
  EXPECT_FALSE(f.sender->Closed());
  f.Send(second);
  EXPECT_EQ(f.sender->Result(), "quic.test");
  ASSERT_TRUE(f.sender->DoSniff(f.md));
  EXPECT_EQ(f.found, std::vector<std::string>{"quic.test"});
  EXPECT_EQ(f.inner->sent, (std::vector<Buf>{first, second}));
}

TEST(QUICSniffer, CoalescedPacketsInOneDatagram) {
  Flow f;
  // An Initial followed by a Handshake packet that is skipped undecrypted.
  Buf handshake = Cat({Buf{0xe0, 0, 0, 0, 1, 8}, kDcid, Buf{0, 0x40, 30}, Buf(30, 0x55)});
  // A pad_to of 0 keeps the Initial free of padding. Its length field marks where the Handshake
  // packet begins, and that one's length of 30 lets it be stepped over. The name is assembled only
  // after both were walked.
  f.Send(Cat({SealInitial(1, kDcid, 0, Crypto(0, kHello), 0), handshake}));
  EXPECT_EQ(f.sender->Result(), "example.com");
}

// Thirty bytes are an incomplete hello, so sniffing stays open until the 20 ms run out. DoSniff
// then closes it and still succeeds without calling the callback.
TEST(QUICSniffer, DoSniffGivesUpAfterItsWait) {
  Flow f(std::chrono::milliseconds(20));
  f.Send(SealInitial(1, kDcid, 0, Crypto(0, Buf(kHello.begin(), kHello.begin() + 30))));
  EXPECT_FALSE(f.sender->Closed());
  ASSERT_TRUE(f.sender->DoSniff(f.md));
  EXPECT_TRUE(f.sender->Closed());
  EXPECT_TRUE(f.found.empty());
  // Close from another thread wakes a waiting DoSniff at once.
  Flow g;
  // Either order of the two threads passes: a Close that runs first leaves done_ set, and a later
  // one wakes the waiter.
  std::thread t([&] { g.sender->Close(); });
  ASSERT_TRUE(g.sender->DoSniff(g.md));
  t.join();
  EXPECT_TRUE(g.inner->closed);
}

}  // namespace
}  // namespace bk::component::sniffer
