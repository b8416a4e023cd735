/*
 * Installs a web UI by downloading an archive, unpacking it into a temporary folder and moving the
 * result to the UI folder. UIUpdater::New settles and checks that folder once; AutoDownloadUI and
 * DownloadUI then take the mutex and share DownloadLocked. The old UI is removed only after the
 * new archive has unpacked completely, so a bad download leaves it in place. Extraction is bounded
 * by two process-wide limits on unpacked bytes and entries. The current updater is a shared
 * pointer reached through atomic load and store.
 */
#include "engine/component/updater/ui_updater.h"

#include "engine/component/updater/download.h"
#include "engine/constant/path.h"
#include "engine/log/log.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace bk::component::updater {
namespace fs = std::filesystem;
namespace {

std::atomic<std::uint64_t> g_max_bytes{ExtractLimits{}.max_bytes};
std::atomic<std::uint64_t> g_max_entries{ExtractLimits{}.max_entries};

// Decides by the leading bytes, not by a file name or content type. Zip must start with a local
// file header, so an empty zip, which starts with PK 05 06, is unknown. Any gzip stream is taken
// for a tar.gz.
CompressionType Detect(std::string_view d) {
  if (d.size() >= 4 && d.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return CompressionType::Zip;
  if (d.size() >= 4 && static_cast<unsigned char>(d[0]) == 0x1F && static_cast<unsigned char>(d[1]) == 0x8B) {
    return CompressionType::TarGz;
  }
  return CompressionType::Unknown;
}

// dest joined with name when it stays inside dest; an absolute name, or one
// that climbs out, is refused.
std::optional<fs::path> InDest(const std::string& name, const fs::path& dest) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  // Normalising works on the text alone and doesn't look at the disk: "a/../b.txt" becomes "b.txt"
  // and is accepted, while "a/../../x" becomes "../x" and is refused.
  const fs::path rel = fs::path(name).lexically_normal();
  if (rel.empty() || rel.is_absolute()) return std::nullopt;
  const std::string s = rel.generic_string();
  // Tests for the whole component "..", so an ordinary name such as "..notes" still passes.
  if (s == ".." || s.starts_with("../")) return std::nullopt;
  return (dest / rel).lexically_normal();
}

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Writes the data of the archive's current entry to path. total is shared by all entries of one
// extraction, so max_bytes bounds the sum and not each file. On failure a partly written file
// stays behind for the caller to remove.
Status WriteEntry(archive* a, const fs::path& path, unsigned mode, std::uint64_t& total, std::uint64_t max_bytes) {
  std::error_code ec;
  // Archives may list a file without listing its folder first, so the parent is created here.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", path.parent_path().string(), ec.message()));
  // O_NOFOLLOW: a link planted under the folder is never written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (fd < 0) return Fail(SysError("open", path.string(), errno));
  char buf[64 * 1024];
  while (true) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return Fail(archive_error_string(a) ? archive_error_string(a) : "archive read error");
    }
    if (n == 0) break;
    // Counts the bytes really unpacked, before they are written, so a size declared in the archive
    // plays no part in the limit.
    total += static_cast<std::uint64_t>(n);
    if (total > max_bytes) {
      ::close(fd);
      return Failf("archive unpacks to more than {} bytes", max_bytes);
    }
    // write may accept fewer bytes than offered, so the loop goes on from off until the block is
    // done; EINTR just repeats the call.
    for (la_ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(fd, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        // close can change errno, so the cause is saved first.
        const int err = errno;
        ::close(fd);
        return Fail(SysError("write", path.string(), err));
      }
      off += w;
    }
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return Fail(SysError("close", path.string(), errno));
  return Ok();
}

Status ExtractWith(std::string_view data, const fs::path& dest, CompressionType kind) {
  // The deleter frees the reader on every return below. The reader works directly on data, which
  // must stay valid until then.
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (kind == CompressionType::Zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return Fail(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot read archive");
  }
  // Read once, so a SetExtractLimits call during an extraction affects only later ones.
  const std::uint64_t max_bytes = g_max_bytes.load();
  const std::uint64_t max_entries = g_max_entries.load();
  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  archive_entry* e = nullptr;
  while (true) {
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return Ok();
    // A warning still leaves a usable entry, so only worse results end the extraction.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return Fail(archive_error_string(a.get()) ? archive_error_string(a.get()) : "broken archive");
    }
    // Folders and skipped links count as well. With a limit of 2, the third header fails.
    if (++entries > max_entries) return Failf("archive holds more than {} entries", max_entries);
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    const auto path = InDest(name, dest);
    // A name outside dest fails the whole archive instead of being skipped. An entry without a
    // name arrives here as an empty string and is refused the same way.
    if (!path) return Failf("invalid file path: {}", (dest / name).lexically_normal().string());
    // Links are never created: they could point anywhere.
    if (archive_entry_hardlink(e) != nullptr) continue;
    const auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      std::error_code ec;
      fs::create_directories(*path, ec);
      // For zip a failed mkdir is passed over here; a file inside that folder then fails in
      // WriteEntry.
      if (ec && kind == CompressionType::TarGz) return Fail(fmt::format("mkdir {}: {}", path->string(), ec.message()));
      continue;
    }
    // Only regular files are written. Symbolic links, devices and the like are passed over, and
    // the next header call skips their data.
    if (type != AE_IFREG) continue;
    BK_CHECK(WriteEntry(a.get(), *path, archive_entry_perm(e), total, max_bytes));
  }
}

// Empties the folder but keeps the folder itself. It stops at the first entry it can't remove, so
// a failure may leave the folder half emptied.
Status Cleanup(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Fail(Error(fmt::format("open {}: {}", folder.string(), ec.message())));
  for (const auto& entry : it) {
    fs::remove_all(entry.path(), ec);
    if (ec) return Fail(fmt::format("remove {}: {}", entry.path().string(), ec.message()));
  }
  return Ok();
}

// Recursive copy, used by MoveDir when a rename would cross file systems. Links are recreated as
// links, and file types other than link, folder and regular file are an error.
Status CopyAll(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  const auto st = fs::symlink_status(src, ec);
  if (ec) return Fail(fmt::format("stat {}: {}", src.string(), ec.message()));
  if (fs::is_symlink(st)) {
    fs::create_symlink(fs::read_symlink(src), dst, ec);
  } else if (fs::is_directory(st)) {
    fs::create_directories(dst, ec);
    if (!ec) fs::permissions(dst, st.permissions(), ec);
    if (ec) return Fail(fmt::format("mkdir {}: {}", dst.string(), ec.message()));
    std::vector<fs::path> children;
    for (const auto& c : fs::directory_iterator(src, ec)) children.push_back(c.path());
    if (ec) return Fail(fmt::format("open {}: {}", src.string(), ec.message()));
    // Directory iteration has no defined order; sorting makes the copy order, and so the first
    // error reported, repeatable.
    std::sort(children.begin(), children.end());
    for (const auto& c : children) BK_CHECK(CopyAll(c, dst / c.filename()));
    return Ok();
  } else if (fs::is_regular_file(st)) {
    // With no options set, an existing target is an error and is not overwritten.
    fs::copy_file(src, dst, fs::copy_options::none, ec);
    if (ec) return Fail(fmt::format("Copy {}: {}", dst.string(), ec.message()));
    return Ok();
  } else {
    return Fail(fmt::format("CopyFS {}: invalid argument", src.string()));
  }
  if (ec) return Fail(fmt::format("symlink {}: {}", dst.string(), ec.message()));
  return Ok();
}

Status MoveDir(fs::path src, const fs::path& dst) {
  std::error_code ec;
  auto list = [&ec](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : fs::directory_iterator(p, ec)) out.push_back(c.path());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto entries = list(src);
  if (ec) return Fail(fmt::format("open {}: {}", src.string(), ec.message()));
  // Many archives wrap everything in one folder. If "dist" is the sole entry, its children are
  // moved, giving dst/index.html and not dst/dist/index.html. Only one level is unwrapped, and a
  // link to a folder doesn't count as one.
  if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0]))) {
    log::Debugln("match the singleRoot: {}", entries[0].string());
    src = entries[0];
    entries = list(src);
    if (ec) return Fail(fmt::format("open {}: {}", src.string(), ec.message()));
  }
  for (const auto& e : entries) {
    const fs::path target = dst / e.filename();
    if (::rename(e.c_str(), target.c_str()) == 0) continue;
    // EXDEV means source and target lie on different file systems, where rename can't work; only
    // then is the slower copy and delete used.
    if (errno != EXDEV) return Fail(SysError("rename", e.string(), errno));
    Status copied = CopyAll(e, target);
    fs::remove_all(e, ec);
    if (!copied) return copied;
  }
  return Ok();
}

}  // namespace

std::string_view String(CompressionType t) {
  switch (t) {
    case CompressionType::Zip:
      return "zip";
    case CompressionType::TarGz:
      return "tar.gz";
    default:
      return "unknown";
  }
}

void SetExtractLimits(ExtractLimits limits) {
  g_max_bytes.store(limits.max_bytes);
  g_max_entries.store(limits.max_entries);
}

Status Extract(std::string_view data, const std::string& dest) {
  const CompressionType kind = Detect(data);
  log::Debugln("compression Type: {}", String(kind));
  if (kind == CompressionType::Unknown) return Fail("unknown or unsupported file type");
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", dest, ec.message()));
  return ExtractWith(data, fs::path(dest).lexically_normal(), kind);
}

// Works out the UI folder and refuses unusable ones, without touching the disk itself. With home
// /h and only the name "x" given, the folder is /h/ui/x. Setting either the path or the name turns
// automatic download on; with neither, the folder is /h/ui and it stays off.
Result<std::unique_ptr<UIUpdater>> UIUpdater::New(std::string_view external_ui, std::string_view external_ui_url,
                                                  std::string_view external_ui_name) {
  const auto& paths = constant::Path();
  std::unique_ptr<UIUpdater> u(new UIUpdater());
  const fs::path home = fs::path(paths.HomeDir()).lexically_normal();
  fs::path folder = home / "ui";
  if (!external_ui.empty()) {
    u->auto_download_ui_ = true;
    folder = fs::path(paths.Resolve(external_ui)).lexically_normal();
  }
  if (!external_ui_name.empty()) {
    // The name must be a single path component. Any ".." inside it is refused, so "a..b" is
    // invalid too.
    const std::string n(external_ui_name);
    if (n.find('/') != std::string::npos || n.find('\\') != std::string::npos || n == "." ||
        n.find("..") != std::string::npos) {
      return Failf("external-ui-name is invalid: {}", n);
    }
    u->auto_download_ui_ = true;
    folder /= n;
  }
  folder = folder.lexically_normal();
  if (!paths.IsSafePath(folder.string())) return Fail(paths.ErrNotSafePath(folder.string()));
  // Compares paths without their trailing slashes, so /h/ui/ equals /h/ui; the size test keeps the
  // root "/" from becoming empty.
  const auto same = [](const fs::path& a, const fs::path& b) {
    std::string x = a.string(), y = b.string();
    while (x.size() > 1 && x.back() == '/') x.pop_back();
    while (y.size() > 1 && y.back() == '/') y.pop_back();
    return x == y;
  };
  // DownloadLocked empties the UI folder before filling it, which would wipe the whole home
  // directory.
  if (same(folder, home)) return Fail("external-ui can't be the home directory");
  u->external_ui_path_ = folder.string();
  u->external_ui_url_ = std::string(external_ui_url);
  return u;
}

void UIUpdater::AutoDownloadUI() {
  std::lock_guard lock(mutex_);
  if (!auto_download_ui_) return;
  std::error_code ec;
  // Different from the end iterator means at least one entry exists. A missing folder sets ec and
  // yields the end iterator, so it counts as empty and leads to a download.
  if (fs::directory_iterator(external_ui_path_, ec) != fs::directory_iterator()) {
    log::Infoln("UI already exists, skip downloading");
    return;
  }
  log::Infoln("External UI downloading ...");
  if (auto st = DownloadLocked(); !st) log::Errorln("Error downloading UI: {}", st.error().Message());
}

// Runs on request: unlike AutoDownloadUI it ignores the automatic setting, replaces an existing UI
// and returns the error to the caller.
Status UIUpdater::DownloadUI() {
  std::lock_guard lock(mutex_);
  return DownloadLocked();
}

// The caller must hold mutex_, as both callers do, because the temporary folder and the UI folder
// are reused by each run.
Status UIUpdater::DownloadLocked() {
  auto data = DownloadForBytes(external_ui_url_);
  if (!data) return Fail(Error::Wrap("can't download file", data.error()));
  const std::string tmp = constant::Path().Resolve("downloadUI.tmp");
  std::error_code ec;
  // Clears what an interrupted earlier run may have left, which would otherwise be moved into the
  // UI folder with the new files.
  fs::remove_all(tmp, ec);
  // Removes the temporary folder on every return. It refers to tmp, which is declared earlier and
  // so outlives it.
  struct Remove {
    const std::string& p;
    ~Remove() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } remove{tmp};
  log::Debugln("extractedFolder: {}", tmp);
  // The HTTP status isn't checked on the way here, so an HTML error page ends at this point as an
  // unknown file type, before the old UI is touched.
  if (auto st = Extract(*data, tmp); !st) return Fail(Error::Wrap("can't extract compressed file", st.error()));
  log::Debugln("cleanupFolder: {}", external_ui_path_);
  if (fs::exists(external_ui_path_)) {
    if (auto st = Cleanup(external_ui_path_); !st) return Fail(Error::Wrap("cleanup exist file error", st.error()));
  } else {
    log::Infoln("dir {} does not exist, creating", external_ui_path_);
    fs::create_directories(external_ui_path_, ec);
    if (ec) log::Warnln("create dir {} error: {}", external_ui_path_, ec.message());
  }
  log::Debugln("moveFolder from {} to {}", tmp, external_ui_path_);
  if (auto st = MoveDir(tmp, external_ui_path_); !st) return Fail(Error::Wrap("move UI folder failed", st.error()));
  return Ok();
}

namespace {
// A function-local static is created on first use, so its setup doesn't depend on the order of
// other globals.
std::shared_ptr<UIUpdater>& currentUIUpdater() {
  static std::shared_ptr<UIUpdater> u;
  return u;
}
}  // namespace

// Pairs with the atomic load below. Access that bypassed these two functions would race with them.
// A caller that has loaded the old updater keeps it alive until it lets go of its pointer.
void SetCurrentUIUpdater(std::shared_ptr<UIUpdater> u) { std::atomic_store(&currentUIUpdater(), std::move(u)); }
std::shared_ptr<UIUpdater> CurrentUIUpdater() { return std::atomic_load(&currentUIUpdater()); }

}  // namespace bk::component::updater
