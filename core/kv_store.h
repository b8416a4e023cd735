// The app's small persistent key-value store: fixed spaces, each one store
// file under the home directory, loaded lazily, written back 2 s after a
// change and dropped from memory after 180 s without use.
#pragma once

#include "engine/common/async/runtime.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bk::core {

struct kvSpace {
  std::string file;
  std::chrono::milliseconds ttl;  // 0: entries never expire
  int limit;                      // 0: no limit
};

struct kvEntry {
  std::int64_t Time = 0;  // ms since the Unix epoch
  std::string Data;       // the value's JSON text as it arrived
};

class kvStore : public std::enable_shared_from_this<kvStore> {
 public:
  kvStore(std::string name, kvSpace space) : name_(std::move(name)), space_(std::move(space)) {}

  void init(const std::string& home);
  std::string get(const std::string& key);
  bool set(const std::string& key, std::string data, std::int64_t time);
  std::string list();
  void flush();
  void release();
  void clear();

  // For tests: whether the space is in memory now.
  bool loaded();

 private:
  bool loadLocked();
  bool expiredLocked(const kvEntry& e, std::int64_t nowMs) const;
  void armWriteBackLocked();
  void startIdleTimerLocked(std::chrono::milliseconds after);

  std::string name_;
  kvSpace space_;
  std::mutex mu;
  std::mutex writeMu;
  std::string path_;
  std::optional<std::map<std::string, kvEntry>> entries_;
  bool dirty_ = false;
  std::chrono::steady_clock::time_point lastAccess_{};
  std::uint64_t flushTimer_ = 0;  // generation of the pending timer; 0 when none
  std::uint64_t idleTimer_ = 0;
  std::uint64_t nextTimer_ = 0;
};

// The fixed spaces: "ip", "speedTest", "toolbox".
const std::map<std::string, kvSpace>& kvSpaces();

// Points every space at the home directory (creating the stores once).
void InitKvStore(const std::string& home);
void FlushKvStore();
// The timers run on this executor; the runtime's default otherwise.
void setKvTimerExecutor(async::Executor ex);

std::string HandleStoreGet(const std::string& data);
bool HandleStoreSet(const std::string& data);
std::string HandleStoreList(const std::string& data);
bool HandleStoreClear(const std::string& data);

std::shared_ptr<kvStore> kvStoreOf(const std::string& name);
void installStoreHandlers();

// Forgets every store, pending timers included; for tests only.
void resetKvStoresForTest();

}  // namespace bk::core
