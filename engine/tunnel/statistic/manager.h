// Engine-wide traffic counters and the table of open connections. Counters
// are relaxed atomics bumped on every relayed read and write; nothing on
// that path takes a lock or allocates.
#pragma once

#include "engine/common/async/runtime.h"
#include "engine/common/clock/clock.h"
#include "engine/common/utils/uuid.h"
#include "engine/common/xsync/map.h"
#include "engine/constant/chain.h"
#include "engine/constant/metadata.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bk::text {
class JsonWriter;
}

namespace bk::statistic {

// The record of one tracked connection. The counters are atomics shared
// with the tracker; a copy loads them once.
struct TrackerInfo {
  utils::UUID UUID;
  constant::MetadataPtr Metadata;
  std::atomic<std::int64_t> UploadTotal{0};
  std::atomic<std::int64_t> DownloadTotal{0};
  SysTime Start;
  constant::Chain Chain;
  constant::Chain ProviderChain;
  std::string Rule;
  std::string RulePayload;
  bool IsDirect = false;

  TrackerInfo() = default;
  TrackerInfo(const TrackerInfo& o);
  TrackerInfo& operator=(const TrackerInfo& o);

  // {"id", "metadata", "upload", "download", "start", "chains",
  // "providerChains", "rule", "rulePayload"} in that order.
  void AppendJSON(text::JsonWriter& w) const;
  std::string Json() const;
};
using TrackerInfoPtr = std::shared_ptr<TrackerInfo>;

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual std::string ID() const = 0;
  virtual TrackerInfoPtr Info() const = 0;
  virtual Status Close() = 0;
  virtual constant::Chain Chains() const = 0;
  virtual constant::Chain ProviderChains() const = 0;
  virtual std::string RemoteDestination() const = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

struct Snapshot {
  std::int64_t DownloadTotal = 0;
  std::int64_t UploadTotal = 0;
  std::vector<TrackerInfo> Connections;
  std::uint64_t Memory = 0;

  // {"downloadTotal", "uploadTotal", "connections", "memory"}.
  std::string Json() const;
};

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Join(const TrackerPtr& t);
  // Calls the connection-closed hook even when t was not in the table.
  void Leave(const TrackerPtr& t);
  TrackerPtr Get(const std::string& id);
  void Range(const std::function<bool(const TrackerPtr&)>& f);
  void ResetStatistic();
  Snapshot GetSnapshot();
  // Heap in use plus stack in use, in bytes.
  static std::uint64_t Memory();

  // Turns the running counters into per-second rates; the ticker calls it
  // every second.
  void Tick();
  // Runs Tick every second on ex for the life of the process.
  void StartTicker(async::Executor ex);

  // Hot path: one relaxed add per counter.
  void PushUploaded(std::int64_t n, bool direct) {
    if (!direct) {
      proxyUploadTemp_.fetch_add(n, std::memory_order_relaxed);
      proxyUploadTotal_.fetch_add(n, std::memory_order_relaxed);
    }
    uploadTemp_.fetch_add(n, std::memory_order_relaxed);
    uploadTotal_.fetch_add(n, std::memory_order_relaxed);
  }
  void PushDownloaded(std::int64_t n, bool direct) {
    if (!direct) {
      proxyDownloadTemp_.fetch_add(n, std::memory_order_relaxed);
      proxyDownloadTotal_.fetch_add(n, std::memory_order_relaxed);
    }
    downloadTemp_.fetch_add(n, std::memory_order_relaxed);
    downloadTotal_.fetch_add(n, std::memory_order_relaxed);
  }

  // Rates (bytes in the last full second) and totals.
  std::pair<std::int64_t, std::int64_t> Now() const { return {Load(uploadBlip_), Load(downloadBlip_)}; }
  std::pair<std::int64_t, std::int64_t> Total() const { return {Load(uploadTotal_), Load(downloadTotal_)}; }
  std::pair<std::int64_t, std::int64_t> ProxyNow() const {
    return {Load(proxyUploadBlip_), Load(proxyDownloadBlip_)};
  }
  std::pair<std::int64_t, std::int64_t> ProxyTotal() const {
    return {Load(proxyUploadTotal_), Load(proxyDownloadTotal_)};
  }
  std::int64_t Connections() { return connections_.Size(); }

 private:
  static std::int64_t Load(const std::atomic<std::int64_t>& a) { return a.load(std::memory_order_relaxed); }

  xsync::Map<std::string, TrackerPtr> connections_;
  alignas(64) std::atomic<std::int64_t> uploadTemp_{0};
  std::atomic<std::int64_t> downloadTemp_{0};
  std::atomic<std::int64_t> uploadBlip_{0};
  std::atomic<std::int64_t> downloadBlip_{0};
  std::atomic<std::int64_t> uploadTotal_{0};
  std::atomic<std::int64_t> downloadTotal_{0};
  alignas(64) std::atomic<std::int64_t> proxyUploadTemp_{0};
  std::atomic<std::int64_t> proxyDownloadTemp_{0};
  std::atomic<std::int64_t> proxyUploadBlip_{0};
  std::atomic<std::int64_t> proxyDownloadBlip_{0};
  std::atomic<std::int64_t> proxyUploadTotal_{0};
  std::atomic<std::int64_t> proxyDownloadTotal_{0};
  std::atomic<bool> ticking_{false};
};

// The process-wide manager; its ticker starts with it, on the default
// runtime and the system clock.
Manager& DefaultManager();

// Engine-wide hooks, empty until set; safe to set while connections run.
using ConnectionClosedHook = std::function<void(const TrackerPtr&)>;
void SetConnectionClosedHook(ConnectionClosedHook hook);
using DirectOutboundHook = std::function<bool(const std::string& name)>;
void SetDirectOutboundHook(DirectOutboundHook hook);
// The direct check of a connection whose chain starts with name.
bool IsDirectOutbound(const std::string& name);

}  // namespace bk::statistic
