// Owner-safe file access for a set-uid core, and the permission guard that
// hands the home directory back to the desktop user.
//
// A set-uid core runs with effective user root on behalf of a real user who
// can also start it with action data of their own, so every path it is given
// is untrusted. When privileged, files are read only when the real user owns
// them, and files are created, renamed and removed only beneath the accepted
// home directory, through its descriptor (openat2 RESOLVE_BENEATH, no final
// symbolic links), then handed to the real user. When not privileged every
// operation here is the plain file operation.
#pragma once

#include "engine/common/async/runtime.h"
#include "engine/common/errors/error.h"

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace bk::core {

// Inputs larger than this are refused: a file the app names is a profile.
inline constexpr std::size_t kMaxInputFile = 64u << 20;

// An owned descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Effective user root and real user not root.
bool isPrivileged();

// Whether "initZelta" may use dir; on success the directory's descriptor
// becomes the home root through which privileged output is created.
bool isAllowedHomeDir(const std::string& dir);

// Opens a regular file for reading. When privileged, only a file the real
// user owns is handed out ("unsafe input path: %s" otherwise). Never blocks
// on a FIFO or device.
Result<UniqueFd> openInputFile(const std::string& path);
// Creates a file for writing, mode 0600. When privileged: only a new file
// beneath the home root, owned by the real user afterwards.
Result<UniqueFd> openOutputFile(const std::string& path, mode_t mode = 0600);
// The whole file through openInputFile, at most kMaxInputFile bytes.
Result<std::string> readFile(const std::string& path);

// Directory and rename operations on output paths; when privileged they go
// through the home root and refuse paths outside it. Directories created
// for an output are handed to the real user.
Status makeOutputDirs(const std::string& dir, mode_t mode);
Status renameOutput(const std::string& from, const std::string& to);
Status removeOutput(const std::string& path);
// Removes a file or a whole directory tree without following links.
Status removeOutputTree(const std::string& path);
// Whether the path names an existing entry (without following a final
// link); through the home root when privileged.
bool outputExists(const std::string& path);

// One guard pass; returns the number of entries handed to uid:gid.
int syncDirectoryPermissions(const std::string& dir, uid_t uid, gid_t gid);

// The guard task: waits for a poke, sleeps 2 s, runs one pass over the
// directory. Pokes that arrive meanwhile leave at most one pass pending.
class PermissionGuard {
 public:
  using Pass = std::function<void(const std::string& dir)>;
  explicit PermissionGuard(Pass pass) : pass_(std::move(pass)) {}
  ~PermissionGuard();

  void setDirectory(std::string dir);
  // Starts the task once on ex.
  void start(async::Executor ex);
  // Never blocks; dropped when a poke is pending or the task is not running.
  void poke();
  // Ends the task after its current wait.
  void stop();

 private:
  struct Shared;
  static async::awaitable<void> run(std::shared_ptr<Shared> s);
  Pass pass_;
  std::mutex mu_;
  std::string dir_;
  std::shared_ptr<Shared> shared_;
};

// Records the guard directory, starts the process-wide guard once and pokes
// it; nothing unless privileged and dir is not empty.
void initPermissionGuard(const std::string& dir);
// Pokes the process-wide guard (after an applied setup).
void pokePermissionGuard();

}  // namespace bk::core
