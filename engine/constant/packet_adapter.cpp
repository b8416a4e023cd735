/*
 * Pairs a UDP packet with its metadata and a key fixed at construction, and passes the packet
 * calls on to the wrapped packet.
 */
#include "engine/constant/packet_adapter.h"

namespace bk::constant {

namespace {

class packetAdapter final : public PacketAdapter, public PacketRejector {
 public:
  packetAdapter(UDPPacketPtr packet, MetadataPtr metadata)
      : packet_(std::move(packet)), metadata_(std::move(metadata)) {
    // A null address leaves the key empty, so packets without one all share the same key.
    if (auto local = packet_->LocalAddr()) key_ = local->String();
  }

  std::span<const std::byte> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  net::AddrPtr LocalAddr() const override { return packet_->LocalAddr(); }
  awaitable<Result<std::size_t>> WriteBack(std::span<const std::byte> b, net::AddrPtr addr) override {
    return packet_->WriteBack(b, std::move(addr));
  }
  const std::string& Key() const override { return key_; }
  MetadataPtr Metadata() const override { return metadata_; }

  awaitable<Status> Reject() override {
    // The cast is a run-time lookup because a UDPPacket need not offer Reject. A failure from the
    // packet's own Reject is passed on unchanged.
    if (auto* r = dynamic_cast<PacketRejector*>(packet_.get())) co_return co_await r->Reject();
    co_return Ok();
  }

 private:
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
};

}  // namespace

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  return std::make_shared<packetAdapter>(std::move(packet), std::move(metadata));
}

}  // namespace bk::constant
