// Geo list loaders: read one named list out of GeoIP.dat or GeoSite.dat.
//
//   standard         reads and decodes the whole file, then picks the entry
//   memconservative  streams through the file, seeking over other entries,
//                    and decodes only the wanted one; falls back to a full
//                    decode when the file does not have the usual layout
#pragma once

#include "engine/common/errors/error.h"
#include "engine/component/geodata/router/config_pb.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bk::component::geodata {

class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  virtual Result<std::vector<router::CIDR>> LoadIPByBytes(std::string_view contents, std::string_view code) = 0;
  // file: a name in the home directory.
  virtual Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view file, std::string_view code) = 0;
  virtual Result<std::vector<router::Domain>> LoadSiteByBytes(std::string_view contents, std::string_view list) = 0;
  virtual Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view file, std::string_view list) = 0;
};

// What callers get: the four methods plus the two that read the current
// list files of the home directory.
class Loader {
 public:
  explicit Loader(std::unique_ptr<LoaderImplementation> impl) : impl_(std::move(impl)) {}
  Result<std::vector<router::CIDR>> LoadGeoIP(std::string_view code);
  Result<std::vector<router::Domain>> LoadGeoSite(std::string_view list);
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::string_view contents, std::string_view code) {
    return impl_->LoadIPByBytes(contents, code);
  }
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view file, std::string_view code) {
    return impl_->LoadIPByPath(file, code);
  }
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::string_view contents, std::string_view list) {
    return impl_->LoadSiteByBytes(contents, list);
  }
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view file, std::string_view list) {
    return impl_->LoadSiteByPath(file, list);
  }

 private:
  std::unique_ptr<LoaderImplementation> impl_;
};

using LoaderCreator = std::function<std::unique_ptr<LoaderImplementation>()>;

// "standard" and "memconservative" are always registered.
void RegisterGeoDataLoaderImplementationCreator(std::string name, LoaderCreator creator);
Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name);

std::unique_ptr<LoaderImplementation> NewStandardLoader();
std::unique_ptr<LoaderImplementation> NewMemConservativeLoader();

// The streaming search: the bytes of the entry whose code equals code
// (ASCII case ignored) in the list file at path. Its errors are the values
// below, or the open error.
Result<std::string> Decode(const std::string& path, std::string_view code);
const Error& ErrCodeNotFound();      // "code not found"
const Error& ErrFailedToReadBytes();  // "failed to read bytes"
const Error& ErrFailedToReadExpectedLenBytes();  // "failed to read expected length of bytes"
const Error& ErrInvalidGeodataFile();  // "invalid geodata file"
const Error& ErrInvalidGeodataVarInt();  // "invalid geodata varint length"

// "open <path>: <reason>" for a failed open or read.
Error FileError(std::string_view op, const std::string& path, int err);

}  // namespace bk::component::geodata
