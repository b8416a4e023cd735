// The contract of inbound listeners (implemented by the listener subsystem).
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"
#include "engine/common/net/conn.h"
#include "engine/constant/context.h"
#include "engine/constant/tunnel.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace bk::constant {

class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  // Same settings: on a reload, a running listener whose settings are equal
  // keeps running.
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};
using InboundConfigPtr = std::shared_ptr<const InboundConfig>;

class InboundListener {
 public:
  virtual ~InboundListener() = default;
  // The listening addresses, comma-separated when there are several.
  virtual std::string Address() const = 0;
  virtual Status Close() = 0;
  virtual InboundConfigPtr Config() const = 0;
  // Starts accepting and hands traffic to that dispatcher.
  virtual Status Listen(TunnelPtr tunnel) = 0;
  virtual std::string Name() const = 0;
  // The configured address.
  virtual std::string RawAddress() const = 0;
};
using InboundListenerPtr = std::shared_ptr<InboundListener>;

class InboundListenConfig {
 public:
  virtual ~InboundListenConfig() = default;
  virtual awaitable<Result<net::ListenerPtr>> Listen(ContextPtr ctx, std::string network, std::string address) = 0;
  virtual awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network,
                                                             std::string address) = 0;
};

class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<net::AddrPtr> AddrList() const = 0;
  virtual Status Close() = 0;
  // The server settings as JSON text.
  virtual std::string Config() const = 0;
};

}  // namespace bk::constant
