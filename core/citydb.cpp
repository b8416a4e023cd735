/*
 * Looks up the city of an IP address in a compact, memory-mapped file, and can also write that
 * file. CityDatabase maps the file, parseCityDB checks its structure once, and lookups then decode
 * records straight from the mapped bytes. An address becomes a network key, the key finds a run in
 * the IPv4 or IPv6 section, and the run's value selects a dictionary entry. The parsed database
 * holds views into the mapping, so cityDBMu is held from loading through lookup, and the mapping
 * is released only when the database is replaced or dropped.
 */
#include "core/citydb.h"

#include "engine/common/clock/clock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace bk::core {

namespace {

constexpr char kMagic[8] = {'B', 'K', 'C', 'I', 'T', 'Y', '0', '1'};

// Reads an unsigned LEB128 number; false when it is cut off or too long.
bool readUvarint(std::span<const std::uint8_t> b, std::size_t& off, std::uint64_t& out) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (off >= b.size()) return false;
    std::uint8_t c = b[off++];
    // Nine bytes already supply 63 bits, so the tenth may add only the top one.
    if (i == 9 && c > 1) return false;
    v |= static_cast<std::uint64_t>(c & 0x7f) << (7 * i);
    if (!(c & 0x80)) {
      out = v;
      return true;
    }
  }
  return false;
}

bool skip(std::span<const std::uint8_t> b, std::size_t& off, std::uint64_t n) {
  // Compares with what is left instead of adding n to off, which could overflow. off must not be
  // past the end.
  if (n > b.size() - off) return false;
  off += static_cast<std::size_t>(n);
  return true;
}

bool readSection(std::span<const std::uint8_t> b, std::size_t& off, std::uint64_t runs, citySection& s) {
  // A run record takes at least 3 bytes, an index entry at least 2.
  if (runs > (b.size() - off) / 3) return false;
  std::size_t start = off;
  // The numbers are decoded only to find where the runs end; lookup reads them again. The check
  // above also keeps runs * 3 from overflowing.
  for (std::uint64_t i = 0; i < runs * 3; ++i) {
    std::uint64_t ignored;
    if (!readUvarint(b, off, ignored)) return false;
  }
  // A view into b, not a copy, so b must outlive the section.
  s.runs = b.subspan(start, off - start);
  std::uint64_t n;
  if (!readUvarint(b, off, n)) return false;
  // Bounds the allocation below by the bytes really present.
  if (n > (b.size() - off) / 2) return false;
  s.idx.resize(static_cast<std::size_t>(n));
  for (auto& e : s.idx) {
    if (!readUvarint(b, off, e.cell) || !readUvarint(b, off, e.offset)) return false;
  }
  return true;
}

// Writes seven bits per byte, lowest first, with the high bit set on all but the last. 300 becomes
// 0xAC 0x02: 300 & 0x7f is 0x2C, plus 0x80, and 300 >> 7 is 2.
void putUvarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Stores each start as the gap from the end of the run before. Runs starting at 10 with length 5
// and at 20 with length 2 get gaps 10 and 5. Runs must be sorted and must not overlap, or the
// subtraction wraps.
void writeSection(std::string& out, const std::vector<CityRun>& runs, std::size_t every) {
  std::string area;
  std::vector<cityIndexEntry> idx;
  std::uint64_t prevEnd = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // The offset is noted before the record is appended, so it points at the record's first byte.
    // With every at 0 no index is written, and lookup then finds nothing.
    if (every && i % every == 0) idx.push_back({runs[i].start, area.size()});
    putUvarint(area, runs[i].start - prevEnd);
    putUvarint(area, runs[i].length);
    putUvarint(area, runs[i].value);
    prevEnd = runs[i].start + runs[i].length;
  }
  out += area;
  putUvarint(out, idx.size());
  for (const auto& e : idx) {
    putUvarint(out, e.cell);
    putUvarint(out, e.offset);
  }
}

}  // namespace

// Finds the last index entry at or below key by binary search, then scans runs from there. With an
// entry {10, 0} and runs 10-14 and 20-21, key 21 skips the first run and hits the second, while
// key 17 ends in the gap before 20.
std::optional<std::uint32_t> citySection::lookup(std::uint64_t key) const {
  if (idx.empty()) return std::nullopt;
  auto it = std::upper_bound(idx.begin(), idx.end(), key,
                             [](std::uint64_t k, const cityIndexEntry& e) { return k < e.cell; });
  if (it == idx.begin()) return std::nullopt;
  --it;
  // An offset beyond the runs is clamped to their end, so the scan does not start.
  std::size_t off = it->offset < runs.size() ? static_cast<std::size_t>(it->offset) : runs.size();
  std::uint64_t start = it->cell;
  std::uint64_t prevEnd = 0;
  bool first = true;
  while (off < runs.size()) {
    std::uint64_t gap, length, value;
    if (!readUvarint(runs, off, gap) || !readUvarint(runs, off, length) || !readUvarint(runs, off, value)) {
      return std::nullopt;
    }
    // The first record's start comes from the index, because its gap counts from a run this scan
    // has not read.
    if (!first) start = prevEnd + gap;
    first = false;
    if (key < start) return std::nullopt;
    // key is at least start here, so the subtraction cannot wrap, whereas start + length might.
    if (key - start < length) return static_cast<std::uint32_t>(value);
    prevEnd = start + length;
  }
  return std::nullopt;
}

std::optional<CityTuple> cityDB::tupleAt(std::uint32_t index) const {
  // The index comes from a run's value, which parsing does not compare with the dictionary size.
  if (index >= dict.size()) return std::nullopt;
  std::size_t off = dict[index];
  if (data.size() - off < 2) return std::nullopt;
  CityTuple t;
  t.code.assign(reinterpret_cast<const char*>(data.data() + off), 2);
  off += 2;
  for (std::string* s : {&t.region, &t.city}) {
    std::uint64_t len;
    if (!readUvarint(data, off, len) || len > data.size() - off) return std::nullopt;
    s->assign(reinterpret_cast<const char*>(data.data() + off), static_cast<std::size_t>(len));
    off += static_cast<std::size_t>(len);
  }
  return t;
}

std::optional<CityTuple> cityDB::lookup(std::span<const std::uint8_t> a) const {
  std::optional<std::uint32_t> v;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4 address in IPv6-mapped form is searched in the IPv4 section.
  if (a.size() == 4 || (a.size() == 16 && std::memcmp(a.data(), kMapped, 12) == 0)) {
    const std::uint8_t* p = a.data() + (a.size() == 16 ? 12 : 0);
    std::uint64_t key = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[1]} << 8) | p[2];
    v = v4.lookup(key);
  } else if (a.size() == 16) {
    std::uint64_t key = 0;
    // IPv6 uses the first 48 bits as its key.
    for (int i = 0; i < 6; ++i) key = (key << 8) | a[i];
    v = v6.lookup(key);
  }
  if (!v) return std::nullopt;
  return tupleAt(*v);
}

std::optional<cityDB> parseCityDB(std::span<const std::uint8_t> b) {
  if (b.size() < 8 || std::memcmp(b.data(), kMagic, 8) != 0) return std::nullopt;
  std::size_t off = 8;
  std::uint64_t d, r4, r6;
  if (!readUvarint(b, off, d) || !readUvarint(b, off, r4) || !readUvarint(b, off, r6)) return std::nullopt;
  // An entry takes at least 4 bytes; offsets are held as 32 bits.
  if (d > (b.size() - off) / 4) return std::nullopt;
  cityDB db;
  db.data = b;
  db.dict.reserve(static_cast<std::size_t>(d));
  // Records where each entry starts and checks its lengths; the strings are built later, in
  // tupleAt.
  for (std::uint64_t i = 0; i < d; ++i) {
    if (b.size() - off < 2 || off > UINT32_MAX) return std::nullopt;
    db.dict.push_back(static_cast<std::uint32_t>(off));
    off += 2;
    for (int k = 0; k < 2; ++k) {
      std::uint64_t len;
      if (!readUvarint(b, off, len) || !skip(b, off, len)) return std::nullopt;
    }
  }
  if (!readSection(b, off, r4, db.v4) || !readSection(b, off, r6, db.v6)) return std::nullopt;
  return db;
}

Result<MappedFile> acquireCityData(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // close() may change errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return Failf("stat {}: {}", path, std::strerror(e));
  }
  // mmap rejects a length of zero, so an empty file gets its own message.
  if (st.st_size <= 0) {
    ::close(fd);
    return Fail("city database is empty");
  }
  auto size = static_cast<std::size_t>(st.st_size);
  // The mapping stays valid after the descriptor is closed. The caller must call release to unmap
  // it.
  void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return Failf("mmap {}: {}", path, std::strerror(errno));
  return MappedFile{{static_cast<const std::uint8_t*>(p), size}, [p, size] { munmap(p, size); }};
}

CityDatabase::CityDatabase(std::function<std::string()> path) : path_(std::move(path)) {}

CityDatabase::~CityDatabase() {
  std::lock_guard lk(cityDBMu);
  dropLocked();
}

// The caller holds cityDBMu. A size of -1 matches no real file, so the next load reads afresh.
void CityDatabase::dropLocked() {
  if (db_ && db_->release) db_->release();
  db_.reset();
  mtimeNs_ = 0;
  size_ = -1;
}

// The returned pointer is good only while cityDBMu is held, since a later load may unmap the data
// behind it.
const cityDB* CityDatabase::loadCityDBLocked() {
  std::string path = path_();
  if (path.empty()) return nullptr;
  auto now = DefaultClock().Steady();
  // While a database is loaded, the file is checked at most once a second.
  if (db_ && lastCheck_ && now - *lastCheck_ < std::chrono::seconds(1)) return &*db_;
  lastCheck_ = now;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    dropLocked();
    return nullptr;
  }
  std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (db_ && mtime == mtimeNs_ && st.st_size == size_) return &*db_;
  auto mapped = acquireCityData(path);
  // If the new file cannot be mapped or parsed, the old database stays in use. The stored time and
  // size are left alone, so a later check tries again.
  if (!mapped) return db_ ? &*db_ : nullptr;
  auto parsed = parseCityDB(mapped->bytes);
  if (!parsed) {
    mapped->release();
    return db_ ? &*db_ : nullptr;
  }
  parsed->release = std::move(mapped->release);
  // The old mapping is released only once its replacement has been parsed.
  if (db_ && db_->release) db_->release();
  db_ = std::move(parsed);
  mtimeNs_ = mtime;
  size_ = st.st_size;
  return &*db_;
}

std::optional<CityTuple> CityDatabase::lookupCity(std::span<const std::uint8_t> addr) {
  std::lock_guard lk(cityDBMu);
  const cityDB* db = loadCityDBLocked();
  if (!db) return std::nullopt;
  // The tuple holds copied strings, so it stays valid after the lock is released.
  return db->lookup(addr);
}

// Writes the layout parseCityDB reads, so the order of counts, dictionary and sections must match
// there. A run's value is an index into dict.
std::string writeCityDB(const std::vector<CityTuple>& dict, const std::vector<CityRun>& v4,
                        const std::vector<CityRun>& v6, std::size_t indexEvery) {
  std::string out(kMagic, 8);
  putUvarint(out, dict.size());
  putUvarint(out, v4.size());
  putUvarint(out, v6.size());
  for (const auto& t : dict) {
    // The code takes exactly two bytes: "USA" is cut to "US" and "A" is padded with a space.
    out += t.code.substr(0, 2);
    out.append(2 - std::min<std::size_t>(2, t.code.size()), ' ');
    putUvarint(out, t.region.size());
    out += t.region;
    putUvarint(out, t.city.size());
    out += t.city;
  }
  writeSection(out, v4, indexEvery);
  writeSection(out, v6, indexEvery);
  return out;
}

}  // namespace bk::core
