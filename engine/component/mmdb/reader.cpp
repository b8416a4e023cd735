/*
 * Opens MaxMind DB files through libmaxminddb and turns their records into country codes or AS
 * numbers. Database owns the open file, and the readers share it and pick a record layout from its
 * type text. A lookup first finds the entry for the address with LookupEntry, then mostly reads
 * fields through StringAt and UintAt, which answer nullopt for a field that is absent or of
 * another type.
 */
#include "engine/component/mmdb/reader.h"

#include "engine/log/log.h"

#include <maxminddb.h>
#include <netinet/in.h>

#include <cstring>

namespace bk::component::mmdb {

namespace {

// Looks ip up; false when the database has no record for it.
bool LookupEntry(const Database& db, const net::IpAddr& ip, MMDB_lookup_result_s& out) {
  if (!ip.IsValid()) return false;
  int gai = 0, err = MMDB_SUCCESS;
  if (ip.Is4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    auto b = ip.As4();
    // sin_addr holds network byte order, so the address bytes are copied as they are, without a
    // swap.
    std::memcpy(&sa.sin_addr, b.data(), 4);
    out = MMDB_lookup_sockaddr(db.Raw(), reinterpret_cast<const sockaddr*>(&sa), &err);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    auto b = ip.As16();
    std::memcpy(&sa.sin6_addr, b.data(), 16);
    out = MMDB_lookup_sockaddr(db.Raw(), reinterpret_cast<const sockaddr*>(&sa), &err);
  }
  (void)gai;
  // Both conditions count: a lookup can succeed without finding an entry for the address, and the
  // entry may be read only when one was found.
  return err == MMDB_SUCCESS && out.found_entry;
}

std::optional<std::string> StringAt(MMDB_entry_s& entry, const char* const* path) {
  MMDB_entry_data_s data{};
  // path is a list of map keys or array indexes ended by a null pointer. A list with nothing but
  // the null selects the entry's top value.
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data) return std::nullopt;
  if (data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  // The text points into the database and has no terminating zero, so its length must come from
  // data_size.
  return std::string(data.utf8_string, data.data_size);
}

std::optional<std::uint64_t> UintAt(MMDB_entry_s& entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data) return std::nullopt;
  // Each integer width sits in its own union member, so the type decides which one may be read. A
  // negative int32 is refused because the cast would turn -1 into 18446744073709551615.
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16:
      return data.uint16;
    case MMDB_DATA_TYPE_UINT32:
      return data.uint32;
    case MMDB_DATA_TYPE_UINT64:
      return data.uint64;
    case MMDB_DATA_TYPE_INT32:
      return data.int32 < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(data.int32));
    default:
      return std::nullopt;
  }
}

}  // namespace

Result<DatabasePtr> Database::Open(const std::string& path) {
  // The constructor is private, which std::make_shared cannot call.
  auto db = std::shared_ptr<Database>(new Database());
  db->db_ = std::make_unique<MMDB_s>();
  std::memset(db->db_.get(), 0, sizeof(MMDB_s));
  int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db->db_.get());
  if (status != MMDB_SUCCESS) {
    // Leaves db_ null so that the destructor does not call MMDB_close on a database that never
    // opened.
    db->db_.reset();
    std::string reason = MMDB_strerror(status);
    if (status == MMDB_IO_ERROR && errno != 0) reason = std::strerror(errno);
    return Failf("open {}: {}", path, reason);
  }
  if (db->db_->metadata.database_type != nullptr) db->type_ = db->db_->metadata.database_type;
  return DatabasePtr(db);
}

Database::~Database() {
  if (db_) MMDB_close(db_.get());
}

IPReader::IPReader(DatabasePtr db, std::optional<Error> open_error) : db_(std::move(db)), error_(std::move(open_error)) {
  if (!db_) return;
  // A type text other than these two keeps the default MaxMind layout, so an unfamiliar database
  // is searched for country and iso_code.
  if (db_->Type() == "sing-geoip") {
    kind_ = DatabaseKind::Sing;
  } else if (db_->Type() == "Ivex-geoip0") {
    kind_ = DatabaseKind::Ivex;
  }
}

std::vector<std::string> IPReader::LookupCode(const net::IpAddr& ip) const {
  std::vector<std::string> codes;
  MMDB_lookup_result_s res{};
  if (!db_ || !LookupEntry(*db_, ip, res)) return codes;
  switch (kind_) {
    case DatabaseKind::MaxMind: {
      static const char* const path[] = {"country", "iso_code", nullptr};
      if (auto code = StringAt(res.entry, path); code && !code->empty()) {
        for (char& c : *code) {
          // Upper and lower case ASCII letters lie 32 apart: 'U' is 85 and 'u' is 117.
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        codes.push_back(std::move(*code));
      }
      break;
    }
    case DatabaseKind::Sing: {
      static const char* const path[] = {nullptr};
      if (auto code = StringAt(res.entry, path); code && !code->empty()) codes.push_back(std::move(*code));
      break;
    }
    case DatabaseKind::Ivex: {
      MMDB_entry_data_s top{};
      static const char* const root[] = {nullptr};
      if (MMDB_aget_value(&res.entry, &top, root) != MMDB_SUCCESS || !top.has_data) break;
      if (top.type == MMDB_DATA_TYPE_UTF8_STRING) {
        codes.emplace_back(top.utf8_string, top.data_size);
      } else if (top.type == MMDB_DATA_TYPE_ARRAY) {
        for (std::uint32_t i = 0; i < top.data_size; ++i) {
          // The library takes array indexes as decimal text. path keeps a pointer into this
          // string, so it must outlive the StringAt call.
          const std::string index = std::to_string(i);
          const char* const path[] = {index.c_str(), nullptr};
          // Elements that are not texts are left out.
          if (auto code = StringAt(res.entry, path)) codes.push_back(std::move(*code));
        }
      }
      break;
    }
  }
  return codes;
}

ASNReader::ASNReader(DatabasePtr db, std::optional<Error> open_error) : db_(std::move(db)), error_(std::move(open_error)) {}

ASNResult ASNReader::LookupASN(const net::IpAddr& ip) const {
  if (!db_) return {};
  const std::string& type = db_->Type();
  const bool geolite = type == "GeoLite2-ASN" || type == "DBIP-ASN-Lite (compat=GeoLite2-ASN)";
  const bool ipinfo = type == "ipinfo generic_asn_free.mmdb";
  // Tested before the lookup, so an unsupported type logs a warning on every call, whether or not
  // the address has a record.
  if (!geolite && !ipinfo) {
    log::Warnln("Unsupported ASN type: {}", type);
    return {};
  }
  MMDB_lookup_result_s res{};
  const bool found = LookupEntry(*db_, ip, res);
  ASNResult out;
  if (geolite) {
    std::uint64_t number = 0;
    if (found) {
      static const char* const num[] = {"autonomous_system_number", nullptr};
      static const char* const org[] = {"autonomous_system_organization", nullptr};
      number = UintAt(res.entry, num).value_or(0);
      out.organization = StringAt(res.entry, org).value_or("");
    }
    // A missing record and a record without a usable number both end up as "0" in this layout.
    out.number = std::to_string(number);
    return out;
  }
  if (!found) return out;
  static const char* const asn[] = {"asn", nullptr};
  static const char* const name[] = {"name", nullptr};
  const std::string text = StringAt(res.entry, asn).value_or("");
  // The size test keeps substr(2) in range, as it throws on a shorter text. "AS13335" gives
  // "13335", and a bare "AS" gives an empty number.
  if (text.size() >= 2) out.number = text.substr(2);
  out.organization = StringAt(res.entry, name).value_or("");
  return out;
}

}  // namespace bk::component::mmdb
