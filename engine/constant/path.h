// The engine's home directory and the test that decides whether a path
// from configuration or a controller request may be touched.
#pragma once

#include "engine/common/errors/error.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bk::constant {

// Lexical "/" path helpers: Clean drops repeated separators, "." and ".."
// elements and a trailing separator; Join skips empty elements and cleans
// (all empty gives ""); Rel fails when one path is absolute and the other
// relative, or when base cannot be climbed out of.
std::string CleanPath(std::string_view p);
std::string JoinPath(std::initializer_list<std::string_view> elems);
std::optional<std::string> RelPath(std::string_view base, std::string_view target);

// What start-up reads from the process.
struct PathEnv {
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::string cwd;
  // Set-uid, set-gid or started with file capabilities: the environment
  // comes from a less trusted caller.
  bool privileged = false;

  static PathEnv FromProcess();
};

// The error for a refused path.
class ErrNotSafePath : public ErrorNode {
 public:
  ErrNotSafePath(std::string path, std::vector<std::string> safe_paths);
  const std::string Path;
  const std::vector<std::string> SafePaths;
};

class path {
 public:
  // The start-up record: default home directory, SKIP_SAFE_PATH_CHECK and
  // SAFE_PATHS read from env.
  explicit path(const PathEnv& env);
  // follow_links adds the symlink-resolving check to the lexical one.
  path(std::string home_dir, bool allow_unsafe_path, std::vector<std::string> safe_paths, bool follow_links);

  std::string HomeDir() const;
  void SetHomeDir(std::string dir);
  std::string Config() const { return configFile_; }
  std::string Cache() const;
  std::string GetAssetLocation(std::string_view file) const;
  // Absolute paths unchanged, others joined to the home directory.
  std::string Resolve(std::string_view p) const;
  bool IsSafePath(std::string_view p) const;
  // The home directory, then the extra safe directories.
  std::vector<std::string> SafePaths() const;
  Error ErrNotSafePath(std::string_view p) const;
  // home/sub/<md5 of key in hex>
  std::string GetPathByHash(std::string_view sub, std::string_view key) const;

  // Data files, found in the home directory under any letter case.
  std::string MMDB() const;
  std::string ASN() const;
  std::string BundleKRS() const;
  std::string GeoIP() const;
  std::string GeoSite() const;

  bool AllowUnsafePath() const { return allowUnsafePath_; }
  bool FollowLinks() const { return followLinks_; }

 private:
  std::shared_ptr<const std::string> Home() const { return homeDir_.load(std::memory_order_acquire); }

  std::atomic<std::shared_ptr<const std::string>> homeDir_;
  std::string configFile_ = "config.yaml";
  bool allowUnsafePath_ = false;
  std::vector<std::string> safePaths_;
  bool followLinks_ = false;
};

// The process-wide record, made on first use from the process environment.
path& Path();
// Sets the final home directory (the core control service does, at init).
void SetHomeDir(std::string dir);

// A process-wide file name that lookups update with the name found on disk.
class FileNameValue {
 public:
  explicit FileNameValue(std::string initial) : v_(std::make_shared<const std::string>(std::move(initial))) {}
  std::string Load() const { return *v_.load(std::memory_order_acquire); }
  void Store(std::string s) { v_.store(std::make_shared<const std::string>(std::move(s)), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<const std::string>> v_;
};

extern FileNameValue GeoIPFileName;
extern FileNameValue GeoSiteFileName;
extern FileNameValue ASNFileName;
extern FileNameValue BundleKRSFileName;

}  // namespace bk::constant
