/*
 * Builds the counting wrappers around outbound connections and carries payload through them. A
 * factory fills one shared record from the connection, its metadata and the matched rule, wraps
 * the connection, and joins the tracker to the manager's table. Data calls await the wrapped
 * connection first, then add the byte count to the record and, if the tracker pushes, to the
 * manager as well. Close takes the tracker out of the table once, yet reaches the wrapped
 * connection on each call.
 */
#include "engine/tunnel/statistic/tracker.h"

namespace bk::statistic {

namespace {

TrackerInfoPtr MakeInfo(const constant::Connection& conn, Manager* manager, const constant::MetadataPtr& metadata,
                        const constant::RulePtr& rule, std::int64_t up, std::int64_t down, bool push) {
  // This writes to the caller's own metadata object, which the record then shares, so the caller
  // sees the change too.
  metadata->RemoteDst = conn.RemoteDestination();
  auto info = std::make_shared<TrackerInfo>();
  info->Chain = conn.Chains();
  // Directness is decided once, before any count is pushed, and later chain changes do not alter
  // it. The tests expect a chain of {"DiReCt", "group"} to be direct, so the front entry is the
  // one that decides.
  info->IsDirect = IsDirectOutbound(info->Chain.Last());
  info->UUID = utils::NewUUIDV4();
  info->Start = DefaultClock().Now();
  info->ProviderChain = conn.ProviderChains();
  info->Metadata = metadata;
  info->UploadTotal.store(up, std::memory_order_relaxed);
  info->DownloadTotal.store(down, std::memory_order_relaxed);
  if (push) {
    // Only positive starting counts reach the manager, while the record keeps them as given: -3 up
    // and 7 down push just the 7.
    if (up > 0) manager->PushUploaded(up, info->IsDirect);
    if (down > 0) manager->PushDownloaded(down, info->IsDirect);
  }
  // Without a rule, both strings stay empty.
  if (rule) {
    info->Rule = std::string(constant::String(rule->RuleType()));
    info->RulePayload = rule->Payload();
  }
  return info;
}

}  // namespace

Status tcpTracker::Close() {
  // The atomic exchange lets one caller through even when closes race. shared_from_this needs the
  // tracker to be owned by a shared_ptr, which the factories provide.
  if (!closed_.exchange(true)) manager_->Leave(shared_from_this());
  return conn_->Close();
}

awaitable<Result<std::size_t>> tcpTracker::Read(std::span<std::byte> b) {
  auto r = co_await conn_->Read(b);
  // A failed read adds nothing.
  if (r) Downloaded(static_cast<std::int64_t>(*r));
  co_return r;
}

awaitable<Result<std::size_t>> tcpTracker::Write(std::span<const std::byte> b) {
  auto r = co_await conn_->Write(b);
  if (r) Uploaded(static_cast<std::int64_t>(*r));
  co_return r;
}

awaitable<Status> tcpTracker::ReadBuffer(buf::Buffer& b) {
  std::size_t before = b.Len();
  auto r = co_await conn_->ReadBuffer(b);
  // The buffer may already hold data, so only the growth counts: 10 bytes before and 25 after add
  // 15. This runs before the result is looked at, so bytes that came with an error count too.
  Downloaded(static_cast<std::int64_t>(b.Len() - before));
  co_return r;
}

awaitable<Status> tcpTracker::WriteBuffer(buf::Buffer b) {
  // The length is taken before the buffer is moved away. It is counted whatever the result, so a
  // failed 1000-byte write still adds 1000.
  auto n = static_cast<std::int64_t>(b.Len());
  auto r = co_await conn_->WriteBuffer(std::move(b));
  Uploaded(n);
  co_return r;
}

Status udpTracker::Close() {
  if (!closed_.exchange(true)) manager_->Leave(shared_from_this());
  return conn_->Close();
}

awaitable<Result<net::PacketRead>> udpTracker::ReadFrom(std::span<std::byte> b) {
  auto r = co_await conn_->ReadFrom(b);
  if (r) {
    auto n = static_cast<std::int64_t>(r->n);
    if (push_) manager_->PushDownloaded(n, info_->IsDirect);
    info_->DownloadTotal.fetch_add(n, std::memory_order_relaxed);
  }
  co_return r;
}

awaitable<Result<net::PacketData>> udpTracker::WaitReadFrom() {
  auto r = co_await conn_->WaitReadFrom();
  if (r) {
    auto n = static_cast<std::int64_t>(r->data.Len());
    if (push_) manager_->PushDownloaded(n, info_->IsDirect);
    info_->DownloadTotal.fetch_add(n, std::memory_order_relaxed);
  }
  co_return r;
}

awaitable<Result<std::size_t>> udpTracker::WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) {
  auto r = co_await conn_->WriteTo(b, to);
  if (r) {
    auto n = static_cast<std::int64_t>(*r);
    if (push_) manager_->PushUploaded(n, info_->IsDirect);
    info_->UploadTotal.fetch_add(n, std::memory_order_relaxed);
  }
  co_return r;
}

std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr conn, Manager* manager, constant::MetadataPtr metadata,
                                          const constant::RulePtr& rule, std::int64_t uploadTotal,
                                          std::int64_t downloadTotal, bool pushToManager) {
  // The record has to be built first, because the next statement moves conn away.
  auto info = MakeInfo(*conn, manager, metadata, rule, uploadTotal, downloadTotal, pushToManager);
  auto t = std::make_shared<tcpTracker>(std::move(conn), manager, std::move(info), pushToManager);
  manager->Join(t);
  return t;
}

std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager* manager,
                                          constant::MetadataPtr metadata, const constant::RulePtr& rule,
                                          std::int64_t uploadTotal, std::int64_t downloadTotal, bool pushToManager) {
  auto info = MakeInfo(*conn, manager, metadata, rule, uploadTotal, downloadTotal, pushToManager);
  auto t = std::make_shared<udpTracker>(std::move(conn), manager, std::move(info), pushToManager);
  manager->Join(t);
  return t;
}

}  // namespace bk::statistic
