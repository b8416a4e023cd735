// The handler through which protocol servers and the TUN inbound hand
// decoded streams and datagrams to the dispatcher with complete records.
#pragma once

#include "engine/adapter/inbound/addition.h"
#include "engine/common/utils/uuid.h"
#include "engine/constant/context.h"
#include "engine/constant/tunnel.h"
#include "engine/transport/socks5/socks5.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace bk::listener::handler {

using net::awaitable;

struct BrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};

struct MuxOption {
  bool Padding = false;
  BrutalOption Brutal;
};

struct ListenerConfig {
  constant::TunnelPtr Tunnel;
  constant::Type Type = constant::Type::TUN;
  adapter::inbound::Additions Additions;
  std::chrono::nanoseconds UDPTimeout{0};
  handler::MuxOption MuxOption;
};

// The address record the protocol decoders report with each stream or
// datagram session.
struct Metadata {
  std::string Protocol;
  net::SocketAddr Source;
  net::SocketAddr Destination;
};

// Context keys protocol servers fill for one connection.
const void* AdditionsKey();  // value: adapter::inbound::Additions
const void* InAddrKey();     // value: net::AddrPtr
const void* UserKey();       // value: std::string, the authenticated user
ContextPtr WithAdditions(ContextPtr ctx, adapter::inbound::Additions additions);
ContextPtr WithInAddr(ContextPtr ctx, net::AddrPtr addr);
ContextPtr WithUser(ContextPtr ctx, std::string user);

// Sends replies of a connectionless server's datagrams back to a client.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  virtual awaitable<Result<std::size_t>> WritePacket(std::span<const std::byte> b, net::AddrPtr from) = 0;
  // The inbound address the datagrams arrived on, or nullptr.
  virtual net::AddrPtr LocalAddr() const { return nullptr; }
};
using PacketWriterPtr = std::shared_ptr<PacketWriter>;

const Error& ErrNotSpecialFqdn();        // "not special fqdn"
const Error& ErrWriteBackClosed();       // "writeBack to closed connection"

class ListenerHandler {
 public:
  explicit ListenerHandler(ListenerConfig config);

  // A copy reporting another inbound kind.
  ListenerHandler TypeMutation(constant::Type t) const;

  // One stream; the dispatcher owns the connection afterwards.
  Status NewConnection(ContextPtr ctx, net::ConnPtr conn, const Metadata& m) const;
  // One datagram of a connectionless server; key names its sender.
  void NewPacket(ContextPtr ctx, const std::string& key, buf::Buffer data, PacketWriterPtr writer,
                 const Metadata& m, std::function<awaitable<Status>()> rejecter = {}) const;
  // For servers that decode the target themselves.
  void HandleSocket(transport::socks5::AddrView target, net::ConnPtr conn,
                    const adapter::inbound::Additions& additions) const;
  void NewError(const Error& e) const;

  const ListenerConfig& Config() const { return config_; }
  const utils::UUID& HandlerID() const { return handler_id_; }

 private:
  constant::MetadataPtr Record(const ContextPtr& ctx, const Metadata& m, constant::NetWork network,
                               const net::AddrPtr& in_addr) const;

  ListenerConfig config_;
  utils::UUID handler_id_;
};

// Multiplexing and UDP-over-TCP session names.
bool IsSpecialFqdn(std::string_view name);
Metadata ConvertMetadata(const constant::Metadata& m);
bool ShouldIgnorePacketError(const Error& e);

}  // namespace bk::listener::handler
