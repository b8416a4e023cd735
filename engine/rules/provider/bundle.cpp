/*
 * Reads one file out of a 7z archive into memory, along with its modification time. OpenBundle and
 * the closures from MakeBundleFile both end in OpenBundleAt, which opens the archive, walks its
 * headers in order and copies the first entry whose name equals the path. Only the size limit
 * lasts between calls, so each call scans the archive afresh.
 */
#include "engine/rules/provider/bundle.h"

#include "engine/constant/path.h"

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <memory>

namespace bk::rules::provider {
namespace {

// 256 MiB. Atomic, so it can be changed while another thread reads an entry.
std::atomic<std::uint64_t> g_entry_limit{256ull << 20};

// Checks each element between slashes; "geo//cn.krs" fails on the empty one in the middle.
bool ValidPath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = p.find('/', start);
    const std::string_view el = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (el.empty() || el == "." || el == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Entry names as stored, without a "./" prefix.
std::string_view Clean(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  return name;
}

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

}  // namespace

void SetBundleEntryLimit(std::uint64_t bytes) { g_entry_limit.store(bytes); }

BundleFile MakeBundleFile(std::string path) {
  if (path.empty()) return nullptr;
  // The closure owns its path, so it may outlive the caller's string.
  return [path = std::move(path)] { return OpenBundle(path); };
}

Result<BundleEntry> OpenBundle(std::string_view path) { return OpenBundleAt(constant::Path().BundleKRS(), path); }

Result<BundleEntry> OpenBundleAt(const std::string& file, std::string_view path) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_7zip(a.get());
  archive_read_support_filter_all(a.get());
  if (archive_read_open_filename(a.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const Error cause(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open archive");
    return Fail(Error::Wrap("open bundle file error", cause));
  }
  const auto entry_error = [](const Error& cause) { return Fail(Error::Wrap("open path in bundle file error", cause)); };
  // Comes after the archive is opened, so a missing archive is reported first even when the path
  // is bad too.
  if (!ValidPath(path)) return entry_error(Error(fmt::format("open {}: invalid argument", path)));
  archive_entry* e = nullptr;
  while (true) {
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return entry_error(Error(fmt::format("open {}: file does not exist", path)));
    // A warning still leaves a usable header, so the walk goes on.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return entry_error(Error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "broken archive"));
    }
    const char* name = archive_entry_pathname(e);
    if (name == nullptr || Clean(name) != path) continue;
    if (archive_entry_filetype(e) != AE_IFREG) {
      return entry_error(Error(fmt::format("open {}: not a regular file", path)));
    }
    const std::uint64_t limit = g_entry_limit.load();
    // Refuses by the declared size before unpacking anything.
    if (archive_entry_size_is_set(e) && static_cast<std::uint64_t>(archive_entry_size(e)) > limit) {
      return entry_error(Error(fmt::format("{}: larger than {} bytes", path, limit)));
    }
    BundleEntry out;
    out.mod_time = SysTime(std::chrono::seconds(archive_entry_mtime(e))) +
                   std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(archive_entry_mtime_nsec(e)));
    char buf[64 * 1024];
    while (true) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return entry_error(Error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "read error"));
      if (n == 0) break;
      // Counts the real bytes as well, since the declared size may be absent or wrong.
      if (out.data.size() + static_cast<std::size_t>(n) > limit) {
        return entry_error(Error(fmt::format("{}: larger than {} bytes", path, limit)));
      }
      out.data.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
}

}  // namespace bk::rules::provider
