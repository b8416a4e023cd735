/*
 * Keeps the file access of a process that runs with root rights for an ordinary user within what
 * that user owns. isAllowedHomeDir must accept the home directory first: it stores an open
 * descriptor, and the output functions then resolve their paths beneath that descriptor. Without
 * such rights they use plain path calls. Inputs are judged after opening, by type and, under
 * raised rights, by owner. Separately, a background task waits for pokes and hands entries under
 * the home directory that have another owner back to the user.
 */
#include "core/guard.h"

#include "engine/common/async/channel.h"
#include "engine/common/clock/clock.h"
#include "engine/constant/path.h"
#include "engine/log/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace bk::core {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The accepted home directory: its descriptor and the path it was opened at.
struct HomeRoot {
  UniqueFd fd;
  std::string path;
};
// Empty until isAllowedHomeDir accepts a directory under raised rights. A loaded pointer keeps its
// descriptor open even when another home replaces it meanwhile.
std::atomic<std::shared_ptr<const HomeRoot>> g_homeRoot;

Error sysError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Opens rel without letting any part of it, be it .. or a symbolic link, lead out of dirfd; the
// kernel enforces this while it resolves the path, so a rename in between cannot get around it.
// Fails with -1 and errno, like open.
int openBeneath(int dirfd, const std::string& rel, std::uint64_t flags, mode_t mode) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // openat2 refuses a mode when no file is to be created, so it must be zero then.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long r;
  do {
    r = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  } while (r < 0 && errno == EINTR);
  return static_cast<int>(r);
}

std::string absolutePath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return constant::CleanPath(p);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return constant::CleanPath(constant::JoinPath({cwd.string(), p}));
}

// Accepts a/b and ..x, rejects ../x, .. and absolute paths. The home directory itself, ., is
// rejected too, since it names no entry that could be written or removed.
bool lexicallyLocal(const std::string& rel) {
  return !rel.empty() && rel != "." && rel[0] != '/' && rel != ".." && rel.rfind("../", 0) != 0;
}

// The path relative to the home root, or none when it is not beneath it.
std::optional<std::string> relativeToHome(const HomeRoot& root, const std::string& p) {
  auto rel = constant::RelPath(constant::CleanPath(root.path), absolutePath(p));
  if (!rel || !lexicallyLocal(*rel)) return std::nullopt;
  return rel;
}

struct Beneath {
  std::shared_ptr<const HomeRoot> root;
  std::string rel;
};

// A missing home root and a path outside it give the same error, so no output path resolves before
// a home is accepted. The result shares ownership of the root, which keeps the descriptor valid
// for the caller.
Result<Beneath> beneathHome(const std::string& p, std::string_view what) {
  auto root = g_homeRoot.load();
  std::optional<std::string> rel;
  if (root) rel = relativeToHome(*root, p);
  if (!rel) return std::unexpected(Error(fmt::format("unsafe {} path: {}", what, p)));
  return Beneath{std::move(root), std::move(*rel)};
}

std::pair<std::string, std::string> splitRel(const std::string& rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {".", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// The parent directory of a beneath-home path, as an O_PATH descriptor.
Result<std::pair<UniqueFd, std::string>> openParent(const Beneath& b, const std::string& shown) {
  // Only the directory part is resolved here. Callers then act on the last name within the
  // returned descriptor, so a link of that name is itself renamed or removed, not its target.
  auto [dir, base] = splitRel(b.rel);
  UniqueFd pfd(openBeneath(b.root->fd.get(), dir, O_PATH | O_DIRECTORY, 0));
  if (!pfd) return std::unexpected(sysError("open", shown, errno));
  return std::pair{std::move(pfd), base};
}

}  // namespace

// True for a set-user-ID root program started by an ordinary user. A process started by root
// itself has real ID 0 and takes the plain branches.
bool isPrivileged() { return ::geteuid() == 0 && ::getuid() != 0; }

bool isAllowedHomeDir(const std::string& dir) {
  if (dir.empty()) return false;
  if (!isPrivileged()) return true;
  auto& p = constant::Path();
  if (p.IsSafePath("/")) return false;
  auto want = constant::CleanPath(dir);
  // The first safe path is the home directory itself; the rest come from
  // SAFE_PATHS, and any entry other than this directory refuses it.
  auto safe = p.SafePaths();
  for (std::size_t i = 1; i < safe.size(); ++i) {
    if (constant::CleanPath(safe[i]) != want) return false;
  }
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  // The owner is read from the open descriptor, so the directory checked is the very one stored
  // below, whatever happens to its name.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::getuid()) return false;
  auto root = std::make_shared<HomeRoot>();
  root->fd = std::move(fd);
  root->path = absolutePath(dir);
  g_homeRoot.store(std::move(root));
  return true;
}

Result<UniqueFd> openInputFile(const std::string& path) {
  // Non-blocking so that a FIFO or device cannot stall the open; cleared
  // again once the file is known to be regular.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(sysError("open", path, errno));
  struct stat st {};
  bool statOk = ::fstat(fd.get(), &st) == 0;
  // Root rights would open files the user may not read, so the file must belong to the real user.
  // A failed fstat counts as a refusal here, while without raised rights it is let pass.
  if (isPrivileged()) {
    if (!statOk || st.st_uid != ::getuid() || !S_ISREG(st.st_mode)) {
      return std::unexpected(Error(fmt::format("unsafe input path: {}", path)));
    }
  } else if (statOk && !S_ISREG(st.st_mode)) {
    return std::unexpected(Error(fmt::format("not a regular file: {}", path)));
  }
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<UniqueFd> openOutputFile(const std::string& path, mode_t mode) {
  if (!isPrivileged()) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(sysError("open", path, errno));
    return fd;
  }
  auto b = beneathHome(path, "output");
  if (!b) return std::unexpected(b.error());
  // O_EXCL makes an existing name an error, unlike the truncating open above, so callers must
  // remove an old file first or write to a new name and use renameOutput.
  UniqueFd fd(openBeneath(b->root->fd.get(), b->rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
  if (!fd) return std::unexpected(sysError("open", path, errno));
  if (::fchown(fd.get(), ::getuid(), ::getgid()) != 0) return std::unexpected(sysError("chown", path, errno));
  return fd;
}

Result<std::string> readFile(const std::string& path) {
  BK_TRY(auto fd, openInputFile(path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("read", path, errno));
    }
    if (n == 0) break;
    // Checked before appending, so out never grows past the limit; a file of exactly kMaxInputFile
    // bytes still passes.
    if (out.size() + static_cast<std::size_t>(n) > kMaxInputFile) {
      return std::unexpected(Error(fmt::format("file exceeds maximum size: {}", path)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status makeOutputDirs(const std::string& dir, mode_t mode) {
  if (!isPrivileged()) {
    std::string abs = absolutePath(dir);
    std::string cur;
    std::size_t pos = 0;
    // For /a/b the prefixes are /a and then /a/b: next is 2, then 4, the length.
    while (pos < abs.size()) {
      auto next = abs.find('/', pos + 1);
      if (next == std::string::npos) next = abs.size();
      cur = abs.substr(0, next);
      pos = next;
      if (cur.empty() || cur == "/") continue;
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(sysError("mkdir", cur, errno));
    }
    // EEXIST above also covers a plain file of that name, so the end result is checked to be a
    // directory.
    struct stat st {};
    if (::stat(abs.c_str(), &st) != 0) return std::unexpected(sysError("mkdir", abs, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(sysError("mkdir", abs, ENOTDIR));
    return {};
  }
  auto root = g_homeRoot.load();
  if (!root) return std::unexpected(Error(fmt::format("unsafe output path: {}", dir)));
  auto abs = absolutePath(dir);
  auto rel = constant::RelPath(constant::CleanPath(root->path), abs);
  if (rel && *rel == ".") return {};
  if (!rel || !lexicallyLocal(*rel)) return std::unexpected(Error(fmt::format("unsafe output path: {}", dir)));
  std::string prefix;
  std::size_t pos = 0;
  // For x/y the first round opens or makes x in ., the second y in x. Each parent is looked up
  // anew from the home root, so a directory swapped for a link still cannot lead outside.
  while (pos <= rel->size()) {
    auto next = rel->find('/', pos);
    if (next == std::string::npos) next = rel->size();
    std::string comp = rel->substr(pos, next - pos);
    std::string parent = prefix.empty() ? "." : prefix;
    prefix = prefix.empty() ? comp : prefix + "/" + comp;
    pos = next + 1;
    UniqueFd existing(openBeneath(root->fd.get(), prefix, O_PATH | O_DIRECTORY, 0));
    if (existing) continue;
    if (errno != ENOENT) return std::unexpected(sysError("mkdir", dir, errno));
    UniqueFd pfd(openBeneath(root->fd.get(), parent, O_PATH | O_DIRECTORY, 0));
    if (!pfd) return std::unexpected(sysError("mkdir", dir, errno));
    if (::mkdirat(pfd.get(), comp.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile; checked on the next step
      return std::unexpected(sysError("mkdir", dir, errno));
    }
    // A real read descriptor is needed, as fchown refuses one opened with O_PATH. O_NOFOLLOW makes
    // a link put in place of the new directory an error.
    UniqueFd made(::openat(pfd.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made || ::fchown(made.get(), ::getuid(), ::getgid()) != 0) {
      return std::unexpected(sysError("chown", dir, errno));
    }
  }
  return {};
}

Status renameOutput(const std::string& from, const std::string& to) {
  if (!isPrivileged()) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(sysError("rename", from, errno));
    return {};
  }
  BK_TRY(auto bf, beneathHome(from, "output"));
  BK_TRY(auto bt, beneathHome(to, "output"));
  BK_TRY(auto pf, openParent(bf, from));
  BK_TRY(auto pt, openParent(bt, to));
  if (::renameat(pf.first.get(), pf.second.c_str(), pt.first.get(), pt.second.c_str()) != 0) {
    return std::unexpected(sysError("rename", from, errno));
  }
  return {};
}

Status removeOutput(const std::string& path) {
  if (!isPrivileged()) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(sysError("remove", path, errno));
    return {};
  }
  BK_TRY(auto b, beneathHome(path, "output"));
  BK_TRY(auto p, openParent(b, path));
  if (::unlinkat(p.first.get(), p.second.c_str(), 0) != 0) return std::unexpected(sysError("remove", path, errno));
  return {};
}

namespace {

constexpr int kMaxTreeDepth = 128;

// Empties the directory open at dirfd, by descriptor; links are removed,
// never followed.
bool clearDir(int dirfd, int depth) {
  if (depth > kMaxTreeDepth) return false;
  // closedir closes the descriptor it was given, so the stream gets a duplicate and dirfd stays
  // usable for the calls below.
  int dupfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return false;
  DIR* d = ::fdopendir(dupfd);
  if (!d) {
    ::close(dupfd);
    return false;
  }
  // Names are gathered first because deleting while reading the directory may make readdir skip
  // entries.
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  bool ok = true;
  for (const auto& n : names) {
    struct stat st {};
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub || !clearDir(sub.get(), depth + 1) || ::unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0) ok = false;
    } else if (::unlinkat(dirfd, n.c_str(), 0) != 0) {
      ok = false;
    }
  }
  return ok;
}

// Something already missing counts as removed. A link to a directory is not followed: it fails the
// directory test and is unlinked as a single entry.
Status removeAt(int parentfd, const std::string& base, const std::string& shown) {
  struct stat st {};
  if (::fstatat(parentfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(sysError("remove", shown, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    UniqueFd d(::openat(parentfd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d || !clearDir(d.get(), 0)) return std::unexpected(sysError("remove", shown, errno ? errno : EIO));
    if (::unlinkat(parentfd, base.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(sysError("remove", shown, errno));
    return {};
  }
  if (::unlinkat(parentfd, base.c_str(), 0) != 0) return std::unexpected(sysError("remove", shown, errno));
  return {};
}

}  // namespace

Status removeOutputTree(const std::string& path) {
  if (!isPrivileged()) {
    std::string abs = absolutePath(path);
    auto slash = abs.rfind('/');
    // /a gives slash 0 and the parent /; /a/b gives the parent /a and the name b.
    std::string parent = slash == 0 ? "/" : abs.substr(0, slash);
    UniqueFd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pfd) {
      if (errno == ENOENT) return {};
      return std::unexpected(sysError("remove", path, errno));
    }
    return removeAt(pfd.get(), abs.substr(slash + 1), path);
  }
  BK_TRY(auto b, beneathHome(path, "output"));
  auto p = openParent(b, path);
  if (!p) return {};  // no parent: nothing to remove
  return removeAt(p->first.get(), p->second, path);
}

bool outputExists(const std::string& path) {
  struct stat st {};
  // lstat, so a link whose target is missing still counts as existing.
  if (!isPrivileged()) return ::lstat(path.c_str(), &st) == 0;
  auto b = beneathHome(path, "output");
  if (!b) return false;
  auto p = openParent(*b, path);
  if (!p) return false;
  return ::fstatat(p->first.get(), p->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

constexpr int kMaxWalkDepth = 128;

// Walks beneath dirfd entry by entry through descriptors, never by path, so
// a rename under the walk cannot steer it elsewhere.
void walkDir(int dirfd, uid_t uid, gid_t gid, int depth, int& count) {
  if (depth > kMaxWalkDepth) return;
  int dupfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return;
  DIR* d = ::fdopendir(dupfd);
  if (!d) {
    ::close(dupfd);
    return;
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    struct stat pre {};
    if (::fstatat(dirfd, name.c_str(), &pre, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Links, devices, sockets and pipes are never opened or changed.
    if (!S_ISDIR(pre.st_mode) && !S_ISREG(pre.st_mode)) continue;
    UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!fd) continue;
    // The name may have been swapped since the first look, so type, owner and link count are taken
    // from the opened file.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) continue;
    bool isDir = S_ISDIR(st.st_mode);
    // A file with a second hard link may have a name outside this tree, and changing its owner
    // would reach that one too, so it is left alone.
    bool single = S_ISREG(st.st_mode) && st.st_nlink <= 1;
    if (st.st_uid != uid && (isDir || single)) {
      if (::fchown(fd.get(), uid, gid) == 0) ++count;
    }
    if (isDir) walkDir(fd.get(), uid, gid, depth + 1, count);
  }
}

}  // namespace

int syncDirectoryPermissions(const std::string& dir, uid_t uid, gid_t gid) {
  if (dir.empty() || !isPrivileged()) return 0;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return 0;
  struct stat st {};
  // The top directory must already belong to uid; it is neither changed nor counted.
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return 0;
  int count = 0;
  walkDir(fd.get(), uid, gid, 0, count);
  if (count > 0) log::Infoln("[PermGuard] synchronized permissions for {} entries in {}", count, dir);
  return count;
}

// State shared by the guard and its task, which may outlive the guard. stop clears owner under mu,
// and the task checks owner under the same lock before using it.
struct PermissionGuard::Shared {
  explicit Shared(async::Executor ex) : pokes(ex, 1) {}
  async::Channel<int> pokes;
  PermissionGuard* owner = nullptr;
  std::mutex mu;  // guards owner
};

PermissionGuard::~PermissionGuard() { stop(); }

void PermissionGuard::setDirectory(std::string dir) {
  std::lock_guard lk(mu_);
  dir_ = std::move(dir);
}

void PermissionGuard::start(async::Executor ex) {
  std::shared_ptr<Shared> s;
  {
    std::lock_guard lk(mu_);
    // While a task runs, a second start does nothing; after stop a new one begins with its own
    // Shared.
    if (shared_) return;
    shared_ = std::make_shared<Shared>(ex);
    shared_->owner = this;
    s = shared_;
  }
  async::Spawn(ex, run(std::move(s)));
}

void PermissionGuard::poke() {
  std::shared_ptr<Shared> s;
  {
    std::lock_guard lk(mu_);
    s = shared_;
  }
  if (s) s->pokes.TrySend(1);
}

void PermissionGuard::stop() {
  std::shared_ptr<Shared> s;
  {
    std::lock_guard lk(mu_);
    s = std::move(shared_);
  }
  if (!s) return;
  {
    // Waits for a pass in progress, as run holds this lock during it; pass_ must therefore not
    // call stop. mu_ is already released, since run takes mu_ while holding this one, and the
    // reverse order could deadlock.
    std::lock_guard lk(s->mu);
    s->owner = nullptr;
  }
  s->pokes.Close();
}

async::awaitable<void> PermissionGuard::run(std::shared_ptr<Shared> s) {
  for (;;) {
    auto poke = co_await s->pokes.Receive();
    if (!poke) co_return;
    // Gives a burst of changes time to settle before the pass. The directory is read only
    // afterwards, so a setDirectory made during the wait is used.
    co_await DefaultClock().Sleep(std::chrono::seconds(2));
    std::lock_guard lk(s->mu);
    if (!s->owner) co_return;
    std::string dir;
    {
      std::lock_guard dlk(s->owner->mu_);
      dir = s->owner->dir_;
    }
    s->owner->pass_(dir);
  }
}

namespace {

PermissionGuard& processGuard() {
  // Lives until the process ends, like its task.
  static PermissionGuard* g = new PermissionGuard([](const std::string& dir) {
    static const uid_t uid = ::getuid();
    static const gid_t gid = ::getgid();
    syncDirectoryPermissions(dir, uid, gid);
  });
  return *g;
}

}  // namespace

void initPermissionGuard(const std::string& dir) {
  if (!isPrivileged() || dir.empty()) return;
  auto& g = processGuard();
  // Set before the poke so that the pass finds it. A later call only swaps the directory and
  // pokes, as start then does nothing.
  g.setDirectory(dir);
  // The walk is file work: it runs on the blocking pool, not a worker.
  g.start(async::Runtime::Default().Blocking().get_executor());
  g.poke();
}

void pokePermissionGuard() {
  if (!isPrivileged()) return;
  processGuard().poke();
}

}  // namespace bk::core
