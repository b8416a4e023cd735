// Readers of the country and ASN databases (MaxMind DB format). A reader
// whose file could not be opened answers every lookup empty and keeps the
// open error, so a bad download never takes the process down.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct MMDB_s;

namespace bk::component::mmdb {

// The country database's record layout, from its database type text.
enum class DatabaseKind { MaxMind, Sing, Ivex };

// One open database file; closed when the last user lets go of it.
class Database {
 public:
  // Opens path; the error names the reason.
  static Result<std::shared_ptr<const Database>> Open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& Type() const { return type_; }
  MMDB_s* Raw() const { return db_.get(); }

 private:
  Database() = default;
  std::unique_ptr<MMDB_s> db_;
  std::string type_;
};
using DatabasePtr = std::shared_ptr<const Database>;

class IPReader {
 public:
  IPReader(DatabasePtr db, std::optional<Error> open_error);
  // Country codes of ip, possibly none.
  std::vector<std::string> LookupCode(const net::IpAddr& ip) const;
  DatabaseKind Kind() const { return kind_; }
  // Why the file could not be opened, if it could not.
  const std::optional<Error>& OpenError() const { return error_; }

 private:
  DatabasePtr db_;
  DatabaseKind kind_ = DatabaseKind::MaxMind;
  std::optional<Error> error_;
};

struct ASNResult {
  std::string number;  // decimal, no "AS" prefix
  std::string organization;
};

class ASNReader {
 public:
  ASNReader(DatabasePtr db, std::optional<Error> open_error);
  // Both empty when the database type is not a known ASN layout.
  ASNResult LookupASN(const net::IpAddr& ip) const;
  const std::optional<Error>& OpenError() const { return error_; }

 private:
  DatabasePtr db_;
  std::optional<Error> error_;
};

using IPReaderPtr = std::shared_ptr<const IPReader>;
using ASNReaderPtr = std::shared_ptr<const ASNReader>;

}  // namespace bk::component::mmdb
