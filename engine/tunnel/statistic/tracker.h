// Trackers wrap the outbound side of every relayed connection: they count
// bytes into their own record and, when asked, into the manager, and they
// stay in the manager's table while open.
#pragma once

#include "engine/common/net/copy_counter.h"
#include "engine/constant/adapters.h"
#include "engine/constant/rule.h"
#include "engine/tunnel/statistic/manager.h"

#include <memory>

namespace bk::statistic {

using constant::awaitable;

// Bytes are counted on one of two paths: through the tracker's own reads and writes, or through
// CountRead and CountWrite when a copy loop works on the connection beneath. Both end in
// Downloaded and Uploaded, so reporting the same bytes on both paths would count them twice.
// Instances must be owned by a shared_ptr, because Close calls shared_from_this.
class tcpTracker final : public constant::Conn,
                         public Tracker,
                         public net::CopyCounter,
                         public std::enable_shared_from_this<tcpTracker> {
 public:
  // The constructor does not join the manager's table; the New functions do that. The manager is
  // held as a raw pointer and must outlive the tracker.
  tcpTracker(constant::ConnPtr conn, Manager* manager, TrackerInfoPtr info, bool push)
      : conn_(std::move(conn)), manager_(manager), info_(std::move(info)), push_(push) {}

  // Tracker
  std::string ID() const override { return info_->UUID.String(); }
  // Hands out the live record rather than a copy, so its counters keep moving while the caller
  // holds it.
  TrackerInfoPtr Info() const override { return info_; }
  Status Close() override;
  // Asks the wrapped connection each time, whereas the record keeps the chain as it was when the
  // tracker was built.
  constant::Chain Chains() const override { return conn_->Chains(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
  // Extends the wrapped connection's chain only; the record's Chain and IsDirect stay as they
  // were.
  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }

  // Conn
  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override;
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override;
  awaitable<Status> ReadBuffer(buf::Buffer& b) override;
  awaitable<Status> WriteBuffer(buf::Buffer b) override;
  net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Status SetDeadline(net::Time t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Time t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return conn_->SetWriteDeadline(t); }
  std::optional<Status> CloseWrite() override { return conn_->CloseWrite(); }
  // Borrowed pointer, valid while conn_ holds the connection.
  Unwrappable* Upstream() const override { return conn_.get(); }
  // Copy loops may go around the tracker; they report what they moved.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  bool NeedHandshake() const override { return conn_->NeedHandshake(); }

  // CopyCounter: the fast-copy counting functions.
  void CountRead(std::uint64_t n) override { Downloaded(static_cast<std::int64_t>(n)); }
  // A write goes towards the outbound side, so it counts as upload, just as a read counts as
  // download.
  void CountWrite(std::uint64_t n) override { Uploaded(static_cast<std::int64_t>(n)); }

  // Traffic sent straight through the returned connection goes uncounted unless it is reported
  // with CountRead or CountWrite.
  constant::ConnPtr Wrapped() const { return conn_; }

 private:
  // The manager and the record are updated by separate relaxed adds, so a concurrent reader may
  // briefly see one ahead of the other.
  void Downloaded(std::int64_t n) {
    if (push_) manager_->PushDownloaded(n, info_->IsDirect);
    info_->DownloadTotal.fetch_add(n, std::memory_order_relaxed);
  }
  void Uploaded(std::int64_t n) {
    if (push_) manager_->PushUploaded(n, info_->IsDirect);
    info_->UploadTotal.fetch_add(n, std::memory_order_relaxed);
  }

  constant::ConnPtr conn_;
  // Not owned.
  Manager* manager_;
  TrackerInfoPtr info_;
  // When false, bytes go to the record alone and the manager's totals do not move.
  bool push_;
  // Set by the first Close, so that Leave, and with it the closed hook, runs once per tracker.
  std::atomic<bool> closed_{false};
};

// The datagram counterpart. It has no CopyCounter side, so bytes are counted only in ReadFrom,
// WaitReadFrom and WriteTo, and there only on success. It needs shared_ptr ownership for the same
// reason as tcpTracker.
class udpTracker final : public constant::PacketConn,
                         public Tracker,
                         public std::enable_shared_from_this<udpTracker> {
 public:
  udpTracker(constant::PacketConnPtr conn, Manager* manager, TrackerInfoPtr info, bool push)
      : conn_(std::move(conn)), manager_(manager), info_(std::move(info)), push_(push) {}

  std::string ID() const override { return info_->UUID.String(); }
  TrackerInfoPtr Info() const override { return info_; }
  Status Close() override;
  constant::Chain Chains() const override { return conn_->Chains(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }

  awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte> b) override;
  awaitable<Result<net::PacketData>> WaitReadFrom() override;
  awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) override;
  net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  Status SetDeadline(net::Time t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Time t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return conn_->SetWriteDeadline(t); }
  awaitable<Status> ResolveUDP(ContextPtr ctx, constant::MetadataPtr metadata) override {
    return conn_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
  Unwrappable* Upstream() const override { return conn_.get(); }

  constant::PacketConnPtr Wrapped() const { return conn_; }

 private:
  constant::PacketConnPtr conn_;
  Manager* manager_;
  TrackerInfoPtr info_;
  bool push_;
  std::atomic<bool> closed_{false};
};

// The two totals are bytes moved before the tracker existed; the TCP path passes the early data it
// sent while dialling. They seed the record and, when pushToManager is set, positive values are
// added to the manager. conn and metadata are dereferenced and must not be null, while rule may
// be.
std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr conn, Manager* manager, constant::MetadataPtr metadata,
                                          const constant::RulePtr& rule, std::int64_t uploadTotal,
                                          std::int64_t downloadTotal, bool pushToManager);
// Follows the same rules as NewTCPTracker, for a datagram connection.
std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager* manager,
                                          constant::MetadataPtr metadata, const constant::RulePtr& rule,
                                          std::int64_t uploadTotal, std::int64_t downloadTotal, bool pushToManager);

}  // namespace bk::statistic
