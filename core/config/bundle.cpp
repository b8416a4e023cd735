/*
 * Unpacks rule sets from the bundled 7z archive to the paths their providers read, and later
 * deletes files that no provider refers to. bundledRuleSetTargets maps cleaned archive names to
 * the destinations still lacking a file, and preloadBundledRuleSets makes one pass over the
 * archive to fill them. reclaimUnreferencedBundledRuleSets works the other way, from the
 * directories in use to the files in them. Both sides derive a provider's file through
 * ProviderPath, so they agree on where it lives. Errors are logged or passed over, not returned,
 * so the bundle cannot stop a profile from being applied.
 */
#include "core/config/bundle.h"

#include "engine/component/resource/safe_write.h"

#include "engine/constant/path.h"
#include "engine/log/log.h"
#include "engine/common/text/duration_format.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>

namespace bk::core::config {
namespace {

namespace fs = std::filesystem;
using structure::Value;

// Null when the entry is no map, lacks the key or holds something other than a string. The pointer
// leads into entry and is valid only as long as that is unchanged.
const std::string* Text(const Value& entry, const char* key) {
  const Value* v = entry.IsMap() ? entry.Find(key) : nullptr;
  return v && v->IsString() ? &v->AsString() : nullptr;
}

// The provider's file path before resolution; empty when it has none.
std::string ProviderPath(const Value& entry) {
  const std::string* type = Text(entry, "type");
  if (!type) return "";
  const std::string* path = Text(entry, "path");
  if (*type == "file") return path ? *path : "";
  if (*type != "http") return "";
  if (path && !path->empty()) return *path;
  const std::string* url = Text(entry, "url");
  if (!url) return "";
  // An http provider without a path is stored under a name hashed from its URL, so the same URL
  // gives the same file again.
  return constant::Path().GetPathByHash("rules", *url);
}

// Slash-separated clean as a path library gives it ("." for empty).
std::string CleanName(std::string_view name) {
  // Applied to the configured name and to the archive's, so that "./a.krs" and "a.krs" meet under
  // one key.
  std::string s = fs::path(std::string(name)).lexically_normal().generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) return ".";
  return s;
}

std::string Elapsed(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return text::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(ms));
}

bool Exists(const std::string& p) {
  struct stat st{};
  // lstat looks at the link itself, so a dangling symlink counts as existing and is not written
  // over.
  return ::lstat(p.c_str(), &st) == 0;
}

// Frees the handle on every way out. It is handed on by reference or pointer, since a copy would
// free the same handle twice.
struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};

Result<ArchiveReader*> OpenBundle(ArchiveReader& r, const std::string& path) {
  archive_read_support_format_7zip(r.a);
  archive_read_support_filter_all(r.a);
  // The empty path is refused first because libarchive would read standard input for it.
  if (path.empty() || archive_read_open_filename(r.a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const char* e = archive_error_string(r.a);
    return Failf("open {}: {}", path, e ? e : "cannot open");
  }
  return &r;
}

// The shape of the hashed names: exactly 32 lower-case hex digits, so upper case or an extension
// does not match.
bool IsHashName(std::string_view n) {
  if (n.size() != 32) return false;
  for (char c : n) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::map<std::string, std::vector<std::string>> bundledRuleSetTargets(const ::bk::config::RawConfig& raw) {
  std::map<std::string, std::vector<std::string>> out;
  auto& paths = constant::Path();
  for (const auto& [name, entry] : raw.rule_providers) {
    const std::string* in_bundle = Text(entry, "path-in-bundle");
    if (!in_bundle || in_bundle->empty()) continue;
    std::string p = ProviderPath(entry);
    if (p.empty()) continue;
    std::string dest = paths.Resolve(p);
    // A destination that exists is left out, which keeps downloaded or edited files and makes a
    // second preload do nothing for them.
    if (!paths.IsSafePath(dest) || Exists(dest)) continue;
    out[CleanName(*in_bundle)].push_back(dest);
  }
  return out;
}

Status writeBundledRuleSet(const std::string& dest, std::string_view bytes) {
  return component::resource::SafeWrite(dest, bytes, 0644, true);
}

void preloadBundledRuleSets(const ::bk::config::RawConfig& raw) {
  auto targets = bundledRuleSetTargets(raw);
  // With nothing to fill, the archive is not opened at all.
  if (targets.empty()) return;
  auto start = std::chrono::steady_clock::now();
  ArchiveReader reader;
  if (auto st = OpenBundle(reader, constant::Path().BundleKRS()); !st) {
    log::Warnln("[APP] open bundle file error: {}", st.error().Message());
    return;
  }
  // Each file is read once and written to every destination that wants it.
  constexpr la_int64_t kMaxEntry = la_int64_t{256} << 20;
  int count = 0;
  archive_entry* entry = nullptr;
  while (archive_read_next_header(reader.a, &entry) == ARCHIVE_OK) {
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = CleanName(raw_name ? raw_name : "");
    auto it = targets.find(name);
    if (it == targets.end()) continue;
    // The declared size lets an oversized entry be skipped before reading. An archive need not
    // state it, so the read loop checks the running total against the same limit of 256 << 20 =
    // 268435456 bytes.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > kMaxEntry) {
      log::Warnln("[APP] read {} in bundle file error: {}", name, "file too large");
      continue;
    }
    std::string data;
    char buf[64 * 1024];
    bool failed = false;
    while (true) {
      la_ssize_t n = archive_read_data(reader.a, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0 || static_cast<la_int64_t>(data.size()) + n > kMaxEntry) {
        const char* e = archive_error_string(reader.a);
        log::Warnln("[APP] read {} in bundle file error: {}", name, n < 0 && e ? e : "file too large");
        failed = true;
        break;
      }
      data.append(buf, static_cast<std::size_t>(n));
    }
    // Data read only in part is not written; the loop moves on to the next header.
    if (failed) continue;
    for (const auto& dest : it->second) {
      if (auto st = writeBundledRuleSet(dest, data); !st) {
        log::Warnln("[APP] write bundled rule set {} error: {}", dest, st.error().Message());
      } else {
        // Counts destinations written, so one archive entry wanted by two providers adds 2.
        ++count;
      }
    }
  }
  log::Infoln("[APP] preload bundled rule sets: {} files in {}", count, Elapsed(start));
}

void reclaimUnreferencedBundledRuleSets(const ::bk::config::RawConfig& raw) {
  auto& paths = constant::Path();
  std::set<std::string> referenced;
  std::set<std::string> dirs;
  for (const auto& [name, entry] : raw.rule_providers) {
    std::string p = ProviderPath(entry);
    if (p.empty()) continue;
    // Normalised like the scanned paths further down, because the two are compared as plain
    // strings.
    std::string dest = fs::path(paths.Resolve(p)).lexically_normal().string();
    if (!paths.IsSafePath(dest)) continue;
    referenced.insert(dest);
    dirs.insert(fs::path(dest).parent_path().string());
  }
  std::set<std::string> archive_names;
  {
    ArchiveReader reader;
    // If the archive does not open, archive_names stays empty and only hash-named files under the
    // home directory's rules can be deleted.
    if (OpenBundle(reader, paths.BundleKRS())) {
      archive_entry* entry = nullptr;
      while (archive_read_next_header(reader.a, &entry) == ARCHIVE_OK) {
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        const char* n = archive_entry_pathname(entry);
        // Only the last component is kept: "sub/b.krs" is remembered as "b.krs", since providers
        // choose their own directories.
        if (n) archive_names.insert(fs::path(n).filename().string());
      }
    }
  }
  std::string home_rules = fs::path(paths.HomeDir()).append("rules").lexically_normal().string();
  // Scanned even when no provider points there, as that is where files of dropped URLs remain.
  dirs.insert(home_rules);
  int deleted = 0;
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A directory that does not exist yet ends up here and is skipped.
    if (ec) continue;
    for (const auto& e : it) {
      std::error_code sec;
      if (e.is_directory(sec)) continue;
      std::string full = e.path().lexically_normal().string();
      if (referenced.count(full)) continue;
      std::string base = e.path().filename().string();
      // A file goes if its name occurs in the archive, or if it has a hashed name directly in the
      // home rules directory. Any other unreferenced file is taken for the user's and stays.
      // Contents are not compared.
      bool stale = archive_names.count(base) > 0 || (dir == home_rules && IsHashName(base));
      if (stale && ::unlink(full.c_str()) == 0) ++deleted;
    }
  }
  if (deleted > 0) log::Infoln("[APP] reclaimed {} unreferenced rule set files", deleted);
}

}  // namespace bk::core::config
