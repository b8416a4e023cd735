/*
 * Keeps one shared country reader and one shared ASN reader, each in a slot with its own mutex.
 * Get fills an empty slot by opening the file and then returns the same reader until a reload
 * empties the slot.
 */
#include "engine/component/mmdb/mmdb.h"

#include "engine/constant/path.h"
#include "engine/log/log.h"

#include <mutex>

namespace bk::component::mmdb {

namespace {

template <class Reader>
struct Instance {
  std::mutex mu;
  std::shared_ptr<const Reader> reader;
};

Instance<IPReader>& IP() {
  static Instance<IPReader> i;
  return i;
}
Instance<ASNReader>& ASN() {
  static Instance<ASNReader> i;
  return i;
}

template <class Reader>
std::shared_ptr<const Reader> Get(Instance<Reader>& inst, std::string (constant::path::*where)() const,
                                  const char* load_line, const char* fail_line) {
  // Held during the open as well, so simultaneous first callers share one reader instead of each
  // opening the file.
  std::lock_guard lock(inst.mu);
  if (inst.reader) return inst.reader;
  const std::string path = (constant::Path().*where)();
  log::Infoln(fmt::runtime(load_line), path);
  auto db = Database::Open(path);
  if (!db) {
    log::Errorln(fmt::runtime(fail_line), db.error().Message());
    // The failed reader is stored too, so later calls neither retry the open nor log the error
    // again before a reload.
    inst.reader = std::make_shared<const Reader>(nullptr, db.error());
  } else {
    inst.reader = std::make_shared<const Reader>(*db, std::nullopt);
  }
  return inst.reader;
}

}  // namespace

bool Verify(const std::string& path) { return Database::Open(path).has_value(); }

IPReaderPtr IPInstance() { return Get(IP(), &constant::path::MMDB, "Load MMDB file: {}", "Can't load MMDB: {}"); }

ASNReaderPtr ASNInstance() { return Get(ASN(), &constant::path::ASN, "Load ASN file: {}", "Can't load ASN: {}"); }

void ReloadIP() {
  std::lock_guard lock(IP().mu);
  IP().reader.reset();
}

void ReloadASN() {
  std::lock_guard lock(ASN().mu);
  ASN().reader.reset();
}

}  // namespace bk::component::mmdb
