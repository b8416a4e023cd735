/*
 * Hands out geo loaders by name from a mutex-guarded table of creators, which starts with the two
 * built-in ones. The Loader methods here fetch the current list file name on each call, so a
 * changed name takes effect on loaders already handed out.
 */
#include "engine/component/geodata/loader.h"

#include "engine/constant/path.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace bk::component::geodata {

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, LoaderCreator> creators;
};

Registry& TheRegistry() {
  // Never deleted, so it can still be used while other statics are destroyed at exit.
  static Registry* r = [] {
    auto* reg = new Registry();
    reg->creators["memconservative"] = NewMemConservativeLoader;
    reg->creators["standard"] = NewStandardLoader;
    return reg;
  }();
  return *r;
}

}  // namespace

Error FileError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // Lower-cases the first letter unless a second capital follows, as in an acronym: "No such file"
  // becomes "no such file".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] + 32);
  }
  return Error(fmt::format("{} {}: {}", op, path, reason));
}

void RegisterGeoDataLoaderImplementationCreator(std::string name, LoaderCreator creator) {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  // An existing name gets the new creator.
  r.creators[std::move(name)] = std::move(creator);
}

Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name) {
  auto& r = TheRegistry();
  LoaderCreator creator;
  {
    std::lock_guard lock(r.mu);
    auto it = r.creators.find(std::string(name));
    if (it == r.creators.end()) return Failf("unable to locate GeoData loader {}", name);
    // Copied so that the creator runs unlocked; one that registers a loader itself would otherwise
    // deadlock.
    creator = it->second;
  }
  return std::make_unique<Loader>(creator());
}

Result<std::vector<router::CIDR>> Loader::LoadGeoIP(std::string_view code) {
  return impl_->LoadIPByPath(constant::GeoIPFileName.Load(), code);
}

Result<std::vector<router::Domain>> Loader::LoadGeoSite(std::string_view list) {
  return impl_->LoadSiteByPath(constant::GeoSiteFileName.Load(), list);
}

}  // namespace bk::component::geodata
