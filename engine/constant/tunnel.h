// The dispatcher side: how listeners hand connections and datagrams to the
// dispatcher (Tunnel), the NAT table of UDP flows, the per-flow sender, and
// the datagram records that travel between them. Implementations are
// called from many connection tasks at once.
#pragma once

#include "engine/common/async/mutex.h"
#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"
#include "engine/common/net/conn.h"
#include "engine/constant/adapters.h"
#include "engine/constant/metadata.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace bk::constant {

// Sends replies towards the client of a flow (the write-back interface;
// a class cannot share its operation's name here).
class WriteBacker {
 public:
  virtual ~WriteBacker() = default;
  // addr is the source the client is to see.
  virtual awaitable<Result<std::size_t>> WriteBack(std::span<const std::byte> b, net::AddrPtr addr) = 0;
};
using WriteBackPtr = std::shared_ptr<WriteBacker>;

// A write-back whose target can be replaced for later replies.
class WriteBackProxy : public WriteBacker {
 public:
  virtual void UpdateWriteBack(WriteBackPtr wb) = 0;
};
using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

// One datagram as an inbound received it.
class UDPPacket : public WriteBacker {
 public:
  // The payload; valid until Drop.
  virtual std::span<const std::byte> Data() const = 0;
  // Releases the packet's buffer.
  virtual void Drop() = 0;
  // The client side of the flow.
  virtual net::AddrPtr LocalAddr() const = 0;
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

// Offered by inbound packets that know the inbound socket's address; the
// inbound-packet constructor uses it to fill InIP and InPort.
class UDPPacketInAddr {
 public:
  virtual ~UDPPacketInAddr() = default;
  virtual net::AddrPtr InAddr() const = 0;
};

// Offered by inbound packets whose protocol can refuse a datagram towards
// its sender.
class PacketRejector {
 public:
  virtual ~PacketRejector() = default;
  virtual awaitable<Status> Reject() = 0;
};

// A datagram with its flow's metadata and NAT key (see packet_adapter.h).
class PacketAdapter : public UDPPacket {
 public:
  // The NAT key: the text of the client-side address.
  virtual const std::string& Key() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// The per-flow sender of the dispatcher.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  // Replies from the resolved destination are to be shown as coming from
  // the destination the client addressed.
  virtual void AddMapping(MetadataPtr origin, MetadataPtr resolved) = 0;
  virtual void Close() = 0;
  // Sniffs the flow's first datagrams when sniffing is configured.
  virtual Status DoSniff(MetadataPtr metadata) = 0;
  // The sending loop towards the outbound connection; replies go back
  // through wb.
  virtual awaitable<void> Process(PacketConnPtr conn, WriteBackProxyPtr wb) = 0;
  // The address the client addressed, or ip itself when no mapping exists.
  virtual net::IpAddr RestoreReadFrom(const net::IpAddr& ip) const = 0;
  // Queues one datagram.
  virtual void Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

// Held while the socket of one local connection is being made.
using LocalConnLock = std::shared_ptr<async::AsyncMutex>;

// UDP flows by packet-adapter key; each entry holds one sender and, per
// local-connection key, a socket and a lock.
class NatTable {
 public:
  virtual ~NatTable() = default;
  // False when the entry does not exist.
  virtual bool AddForLocalConn(const std::string& key, const std::string& local_key, net::PacketConnPtr conn) = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual void DeleteForLocalConn(const std::string& key, const std::string& local_key) = 0;
  virtual void DeleteLockForLocalConn(const std::string& key, const std::string& local_key) = 0;
  virtual net::PacketConnPtr GetForLocalConn(const std::string& key, const std::string& local_key) = 0;
  // The existing sender (true), or the one make returned, stored (false).
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(const std::string& key,
                                                       const std::function<PacketSenderPtr()>& make) = 0;
  // nullptr when the entry does not exist; true when the lock existed.
  virtual std::pair<LocalConnLock, bool> GetOrCreateLockForLocalConn(const std::string& key,
                                                                     const std::string& local_key) = 0;
  // Visits the entry's sockets until f returns false.
  virtual void RangeForLocalConn(const std::string& key,
                                 const std::function<bool(const std::string&, const net::PacketConnPtr&)>& f) = 0;
};
using NatTablePtr = std::shared_ptr<NatTable>;

// The dispatcher, as listeners see it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Takes over an accepted connection; the listener does not touch it again.
  virtual void HandleTCPConn(net::ConnPtr conn, MetadataPtr metadata) = 0;
  // Takes over one datagram; dropped when its worker queue is full.
  virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) = 0;
  virtual NatTablePtr NatTable() const = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

}  // namespace bk::constant
