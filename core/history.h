// Bounded histories of log lines and finished connections, so a screen
// opened late can fetch what happened before, and their pushes.
#pragma once

#include "engine/log/level.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace bk::core {

inline constexpr std::size_t kLogHistoryLimit = 512;
inline constexpr std::size_t kRequestHistoryLimit = 1024;

extern std::atomic<bool> logPushEnabled;
extern std::atomic<bool> trackRequests;

// A finished connection as the request history keeps it: the record is
// shared, not copied, and encoded only when the app asks.
class RequestRecord {
 public:
  virtual ~RequestRecord() = default;
  virtual std::string Json() const = 0;
};

// Subscribes to the engine's log and starts the reading task, unless a
// subscription exists.
void ensureLogSubscriber();
// Ends the subscription ("shutdown"); the next ensureLogSubscriber makes a new one.
void endLogSubscriber();

void recordLogHistory(log::LogLevel level, std::string payload, std::int64_t timeMs);
std::string handleGetLogs();
bool handleClearLogs();

// The connection-closed hook's part: append and, while tracking, push.
void recordRequestHistory(std::shared_ptr<const RequestRecord> record);
std::string handleGetRequests();
bool handleClearRequests();

void installHistoryHandlers();

}  // namespace bk::core
