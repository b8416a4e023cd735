/*
 * Replaces a file in one step: the bytes go into a fresh temporary in the target's own folder, are
 * flushed to disk, and a rename then puts them in place. When the write, sync, close or rename
 * fails, the temporary is unlinked and the old file stays as it was. Each error number is saved
 * before the clean-up calls, which could overwrite errno.
 */
#include "engine/component/resource/safe_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace bk::component::resource {
namespace {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace

Status SafeWrite(const std::string& path, std::string_view data, unsigned mode, bool create_dirs) {
  const std::filesystem::path p(path);
  // A bare name such as rules.txt has no parent part, so "." stands for its folder.
  const std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  if (create_dirs) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(fmt::format("mkdir {}: {}", dir, ec.message()));
    ::chmod(dir.c_str(), 0755);
  }
  // rename works only within one filesystem, hence a sibling: a/b.txt gets a/.b.txt.XXXXXX, whose
  // X's mkstemp fills in place.
  std::string tmp = dir + "/." + p.filename().string() + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(SysError("open", tmp, errno));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, static_cast<mode_t>(mode) & ~mask);
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(SysError("write", tmp, err));
    }
    // write may take fewer bytes than offered, so the loop goes on from off.
    off += static_cast<std::size_t>(n);
  }
  // close runs even after a failed fsync so that the descriptor is released; the fsync error is
  // the one reported.
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (synced != 0 || closed != 0) {
    const int err = synced != 0 ? synced : closed;
    ::unlink(tmp.c_str());
    return Fail(SysError("write", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename", path, err));
  }
  return Ok();
}

}  // namespace bk::component::resource
