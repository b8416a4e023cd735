// Names the host of a UDP flow that starts a QUIC connection. It wraps the
// flow's sender: every datagram passes through unchanged, and the client's
// Initial packets are decrypted with the keys derived from their
// Destination Connection ID until the CRYPTO stream holds a ClientHello.
#pragma once

#include "engine/common/pool/pool.h"
#include "engine/component/sniffer/base_sniffer.h"
#include "engine/component/sniffer/bitmap.h"
#include "engine/constant/tunnel.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace bk::component::sniffer {

// One accepted QUIC version.
struct quicStructure {
  std::uint32_t ver;
  std::uint8_t typeInitial;
  std::uint8_t typeRetry;
  std::array<std::uint8_t, 20> initialSalt;
  const char* labelPrefix;
};

struct quicLabels {
  std::array<std::uint8_t, 16> hp;
  std::array<std::uint8_t, 16> key;
  std::array<std::uint8_t, 12> iv;
};

// RFC 9001 section 5.2 (RFC 9369 for version 2) with SHA-256.
quicLabels expandLabels(std::span<const std::uint8_t> dcid, const quicStructure& s);
// The version table row, or nullptr.
const quicStructure* findQUICStructure(std::uint32_t version);

class QUICSniffer final : public constant::sniffer::Sniffer, public constant::sniffer::MultiPacketSniffer {
 public:
  explicit QUICSniffer(std::shared_ptr<BaseSniffer> base) : base_(std::move(base)) {}
  std::string Protocol() const override { return "quic"; }
  Result<std::string> SniffData(std::span<const std::byte>) override { return Fail(ErrorUnsupportedSniffer()); }
  constant::NetWork SupportNetwork() const override { return constant::NetWork::UDP; }
  bool SupportPort(std::uint16_t port) const override { return base_->SupportPort(port); }
  constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender,
                                          constant::sniffer::ReplaceDomain replace) override;

 private:
  std::shared_ptr<BaseSniffer> base_;
};

class quicPacketSender final : public constant::PacketSender {
 public:
  // wait: how long DoSniff waits for the name.
  quicPacketSender(constant::PacketSenderPtr sender, constant::sniffer::ReplaceDomain replace,
                   std::chrono::milliseconds wait = std::chrono::seconds(3));

  void Send(constant::PacketAdapterPtr packet) override;
  Status DoSniff(constant::MetadataPtr metadata) override;
  void Close() override;
  void AddMapping(constant::MetadataPtr origin, constant::MetadataPtr resolved) override {
    sender_->AddMapping(std::move(origin), std::move(resolved));
  }
  net::awaitable<void> Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr wb) override {
    return sender_->Process(std::move(conn), std::move(wb));
  }
  net::IpAddr RestoreReadFrom(const net::IpAddr& ip) const override { return sender_->RestoreReadFrom(ip); }

  // One datagram through the sniffing steps; an error ends sniffing.
  Status readQUICData(Bytes datagram);
  std::string Result() const;
  bool Closed() const;

 private:
  struct quicInitialKey {
    std::vector<std::uint8_t> destConnID;
    quicLabels labels;
    std::int64_t largestPacketNumber = -1;
  };
  struct Decrypted {
    Bytes plaintext;
    std::int64_t packetNumber;
  };

  void close();
  ::bk::Result<std::size_t> readQUICPacket(Bytes p, bool first);
  ::bk::Result<const quicStructure*> getQUICStructure(std::uint32_t version);
  ::bk::Result<Bytes> decryptQUICInitialPacket(Bytes p, std::size_t pn_offset, std::size_t end, Bytes dcid,
                                               const quicStructure& st, pool::Block& scratch);
  static ::bk::Result<Decrypted> decryptWith(Bytes p, std::size_t pn_offset, std::size_t end, const quicLabels& l,
                                             std::int64_t largest, pool::Block& scratch);
  Status readQUICFrames(Bytes plaintext);
  Status addCryptoData(std::uint64_t offset, Bytes data);
  ::bk::Result<std::string> tryAssemble() const;

  const quicStructure* structure_ = nullptr;
  mutable std::shared_mutex lock_;
  std::vector<quicInitialKey> initialKeys_;
  pool::Block buffer_;
  bitmap receivedCryptoData_;
  std::uint64_t contiguousCryptoEnd_ = 0;
  std::string result_;
  constant::sniffer::ReplaceDomain replaceDomain_;
  constant::PacketSenderPtr sender_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
  bool closed_ = false;
  std::chrono::milliseconds wait_;
};

}  // namespace bk::component::sniffer
