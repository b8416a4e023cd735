// The city database "bkcity.bin": a compact file the app downloads and the
// core maps read-only, re-checked at most once a second and swapped for a
// newer file without a restart. A damaged replacement keeps the old data.
#pragma once

#include "engine/common/errors/error.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bk::core {

struct cityIndexEntry {
  std::uint64_t cell = 0;
  std::uint64_t offset = 0;
};

struct citySection {
  std::span<const std::uint8_t> runs;
  std::vector<cityIndexEntry> idx;

  // The dictionary index of the run covering key, if any.
  std::optional<std::uint32_t> lookup(std::uint64_t key) const;
};

struct CityTuple {
  std::string code;
  std::string region;
  std::string city;
};

// A parsed database over bytes it does not own.
struct cityDB {
  std::span<const std::uint8_t> data;
  std::function<void()> release;
  std::vector<std::uint32_t> dict;
  citySection v4;
  citySection v6;

  std::optional<CityTuple> tupleAt(std::uint32_t index) const;
  // A 4-byte or 16-byte address.
  std::optional<CityTuple> lookup(std::span<const std::uint8_t> addr) const;
};

// Rejects the whole file on any fault; every count and offset is bounded by
// the bytes present.
std::optional<cityDB> parseCityDB(std::span<const std::uint8_t> bytes);

// Maps a file read-only; the release function unmaps it.
struct MappedFile {
  std::span<const std::uint8_t> bytes;
  std::function<void()> release;
};
Result<MappedFile> acquireCityData(const std::string& path);

// The process-wide holder that keeps the database current.
class CityDatabase {
 public:
  // path() gives the file path, empty when there is no home directory.
  explicit CityDatabase(std::function<std::string()> path);
  ~CityDatabase();

  std::optional<CityTuple> lookupCity(std::span<const std::uint8_t> addr);

 private:
  const cityDB* loadCityDBLocked();
  void dropLocked();

  std::function<std::string()> path_;
  std::mutex cityDBMu;
  std::optional<cityDB> db_;
  std::optional<std::chrono::steady_clock::time_point> lastCheck_;
  std::int64_t mtimeNs_ = 0;
  std::int64_t size_ = -1;
};

// Writes a database file from plain records; for tests and tools.
struct CityRun {
  std::uint64_t start;
  std::uint64_t length;
  std::uint32_t value;
};
std::string writeCityDB(const std::vector<CityTuple>& dict, const std::vector<CityRun>& v4,
                        const std::vector<CityRun>& v6, std::size_t indexEvery = 1);

}  // namespace bk::core
