/*
 * Decides where the engine's files live and which paths may be touched. The rest builds on the
 * lexical helpers: IsSafePath resolves a path against the home directory, tests it against the
 * roots with RelPath, and when links are followed repeats the test on the locations found on disk.
 * The PathEnv constructor reads the environment once; afterwards only the home directory can
 * change, through an atomic shared pointer. The data file getters list the home directory on each
 * call and record the spelling found in process-wide values.
 */
#include "engine/constant/path.h"

#include "engine/common/utils/hash.h"
#include "engine/constant/version.h"

#include <dirent.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace bk::constant {

FileNameValue GeoIPFileName("GeoIP.dat");
FileNameValue GeoSiteFileName("GeoSite.dat");
FileNameValue ASNFileName("ASN.mmdb");
FileNameValue BundleKRSFileName("BundleKRS.7z");

// Builds the result in one pass. dotdot is the length of out that a ".." may not cut into: the
// leading "/" of a rooted path, or the ".." elements already kept. For "../../a/./b/..", out
// reaches "../.." with dotdot 5, grows to "../../a/b", and the last ".." cuts it back to
// "../../a".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const std::size_t n = p.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    // The order of these tests matters: the single-dot test takes a final ".", so the ".." test
    // can read p[r + 1] without passing the end.
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  // Returned before cleaning, since CleanPath would turn the empty text into ".".
  if (!any) return "";
  return CleanPath(joined);
}

std::optional<std::string> RelPath(std::string_view base_path, std::string_view target_path) {
  std::string base = CleanPath(base_path);
  const std::string targ = CleanPath(target_path);
  // Equal paths must leave here, because the loop below ends only at a difference.
  if (targ == base) return ".";
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return std::nullopt;
  // Move [b0, bi) and [t0, ti) to the first elements that differ.
  const std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // Whole elements are compared, not characters, so going from "/a/b" to "/a/bc" gives "../bc"
    // and not "c".
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The text does not say which directory a ".." in base came from, so the way back down cannot be
  // written.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // Base elements are left: climb out of them before going down.
    const auto seps = std::count(base.begin() + static_cast<std::ptrdiff_t>(b0), base.end(), '/');
    // From "/a/b/c" to "/a/x" the walk stops at "b" and "x". The rest of base, "b/c", holds one
    // separator, so the result is "../../x".
    std::string out = "..";
    for (long i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) out += "/" + targ.substr(t0);
    return out;
  }
  return targ.substr(t0);
}

namespace {

// A "." passes, so a root lies within itself. Only ".." as a whole element is refused; a name such
// as "..x" passes.
bool IsLocal(const std::string& rel) {
  if (rel.empty() || rel[0] == '/') return false;
  const std::string c = CleanPath(rel);
  return c != ".." && !c.starts_with("../");
}

bool Within(std::string_view root, std::string_view p) {
  const auto rel = RelPath(root, p);
  return rel && IsLocal(*rel);
}

// The path the kernel reaches through p (absolute, not cleaned first, so
// "link/.." climbs out of the link's target as it would on open). Missing
// trailing elements are kept lexically. nullopt when it cannot be told.
std::optional<std::string> ResolveLinks(std::string p) {
  int hops = 0;
  std::string cur = "/";
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    if (i >= p.size()) break;
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    const std::string elem = p.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      // cur holds no links, so dropping its last element lexically matches what the kernel does.
      // At "/" it stays "/".
      cur = CleanPath(cur + "/..");
      continue;
    }
    const std::string next = cur == "/" ? "/" + elem : cur + "/" + elem;
    struct stat st {};
    if (lstat(next.c_str(), &st) != 0) {
      // Other failures, such as missing permission or a file used as a directory, leave the real
      // location unknown, which IsSafePath treats as no match.
      if (errno != ENOENT) return std::nullopt;
      // Nothing exists below here, so no further links can be met.
      return CleanPath(next + "/" + p.substr(i));
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = next;
      continue;
    }
    // Ends link loops: a link to itself is met again after each restart until the count passes 40,
    // the limit Linux itself applies.
    if (++hops > 40) return std::nullopt;
    // The extra byte reveals a target that grew after lstat: readlink then fills the whole buffer
    // and the path is given up. Links that report size 0, as those in /proc do, get 256.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t len = readlink(next.c_str(), target.data(), target.size());
    if (len < 0 || static_cast<std::size_t>(len) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(len));
    // Continue with the link's target in place of the link.
    p = (target.starts_with("/") ? target : cur + "/" + target) + p.substr(i);
    cur = "/";
    i = 0;
  }
  return cur;
}

// Does not clean the path, because ResolveLinks must still see each ".." in place. Without a
// readable working directory the path is taken from "/".
std::string Absolute(const std::string& p) {
  if (p.starts_with("/")) return p;
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return "/" + p;
  return std::string(buf) + "/" + p;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first non-directory entry of dir, in byte order, that equals one of
// the wanted names ignoring case; "" (with *listed false) when dir cannot
// be listed.
std::optional<std::string> FindFile(const std::string& dir, std::initializer_list<std::string_view> wanted,
                                    bool* listed) {
  *listed = false;
  // Both early returns and a plain miss give nullopt; listed is what tells them apart.
  if (dir.empty()) return std::nullopt;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  *listed = true;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Some file systems leave d_type unknown, so lstat decides for them. A symbolic link counts as
    // a file either way, even one leading to a directory.
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) names.push_back(name);
  }
  closedir(d);
  // readdir promises no order, so sorting makes the choice repeatable. Upper case sorts first, and
  // the order of the wanted names plays no part.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    for (auto w : wanted) {
      if (EqualFoldAscii(name, w)) return name;
    }
  }
  return std::nullopt;
}

std::string Lookup(const std::string& home, std::initializer_list<std::string_view> wanted, FileNameValue& value,
                   const std::string& fallback) {
  bool listed = false;
  const auto found = FindFile(home, wanted, &listed);
  if (!listed) return "";
  if (found) {
    value.Store(*found);
    return JoinPath({home, *found});
  }
  return JoinPath({home, fallback});
}

bool TruthText(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

std::string TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string Bracketed(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(' ');
    out += v[i];
  }
  return out + "]";
}

}  // namespace

PathEnv PathEnv::FromProcess() {
  PathEnv env;
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  char buf[4096];
  if (getcwd(buf, sizeof buf) != nullptr) env.cwd = buf;
  // AT_SECURE covers set-uid, set-gid and file capabilities gained at exec.
  env.privileged = getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid();
  return env;
}

// The base class is initialised before the members, so the message is built while p and safe_paths
// still hold their values; the moves come after.
ErrNotSafePath::ErrNotSafePath(std::string p, std::vector<std::string> safe_paths)
    : ErrorNode("path is not subpath of home directory or SAFE_PATHS: " + p + " \n allowed paths: " +
                    Bracketed(safe_paths),
                nullptr),
      Path(std::move(p)),
      SafePaths(std::move(safe_paths)) {}

path::path(std::string home_dir, bool allow_unsafe_path, std::vector<std::string> safe_paths, bool follow_links)
    : homeDir_(std::make_shared<const std::string>(std::move(home_dir))),
      allowUnsafePath_(allow_unsafe_path),
      safePaths_(std::move(safe_paths)),
      followLinks_(follow_links) {}

path::path(const PathEnv& env) : followLinks_(env.privileged) {
  auto get = [&](const char* name) { return env.getenv ? env.getenv(name) : std::nullopt; };
  std::string user_home = get("HOME").value_or("");
  if (user_home.empty()) user_home = env.cwd;
  std::string home = JoinPath({user_home, ".config", EngineName});
  struct stat st {};
  if (stat(home.c_str(), &st) != 0) {
    // A variable that is set but empty still counts: JoinPath skips it, and the home directory
    // becomes the bare engine name, a relative path.
    if (auto xdg = get("XDG_CONFIG_HOME")) home = JoinPath({*xdg, EngineName});
  }
  // homeDir_ is null until this store, and the accessors dereference it unchecked, so none may be
  // called earlier.
  homeDir_.store(std::make_shared<const std::string>(std::move(home)));

  // A privileged process must not let its caller's environment widen what
  // it may touch: no switch-off, and only absolute extra directories.
  allowUnsafePath_ = !env.privileged && TruthText(get("SKIP_SAFE_PATH_CHECK").value_or(""));
  const std::string list = get("SAFE_PATHS").value_or("");
  std::size_t start = 0;
  // The last piece moves start past the end, which stops the loop. "/a : : /b" yields "/a" and
  // "/b", as blank pieces are dropped.
  while (!list.empty() && start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string piece = TrimSpace(std::string_view(list).substr(start, end - start));
    if (!piece.empty() && (!env.privileged || piece.starts_with("/"))) safePaths_.push_back(std::move(piece));
    start = end + 1;
  }
}

std::string path::HomeDir() const { return *Home(); }

// Swaps in a new string instead of editing the old one, so a reader that already loaded the
// pointer keeps a complete value.
void path::SetHomeDir(std::string dir) {
  homeDir_.store(std::make_shared<const std::string>(std::move(dir)), std::memory_order_release);
}

std::string path::Cache() const { return JoinPath({*Home(), "cache.db"}); }

std::string path::GetAssetLocation(std::string_view file) const { return JoinPath({*Home(), file}); }

std::string path::Resolve(std::string_view p) const {
  if (p.starts_with("/")) return std::string(p);
  return JoinPath({*Home(), p});
}

std::vector<std::string> path::SafePaths() const {
  std::vector<std::string> out;
  out.reserve(safePaths_.size() + 1);
  out.push_back(*Home());
  out.insert(out.end(), safePaths_.begin(), safePaths_.end());
  return out;
}

bool path::IsSafePath(std::string_view p) const {
  if (allowUnsafePath_) return true;
  const std::string resolved = Resolve(p);
  const auto roots = SafePaths();
  const bool lexical = std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return Within(r, resolved); });
  if (!lexical || !followLinks_) return lexical;
  // Where the path really leads, links followed, must lie under a root's
  // real location too.
  const std::string raw = p.starts_with("/") ? std::string(p) : *Home() + "/" + std::string(p);
  // raw is joined by hand because JoinPath would clean it: "deep/../secret" would become
  // home/secret, although the kernel goes through the target of deep first.
  const auto real = ResolveLinks(Absolute(raw));
  if (!real) return false;
  return std::any_of(roots.begin(), roots.end(), [&](const auto& r) {
    // Roots are resolved too, or a home directory that is itself a link would not contain its own
    // files.
    const auto real_root = ResolveLinks(Absolute(r));
    return real_root && Within(*real_root, *real);
  });
}

// Inside this class the plain name means this method, so the error type needs its namespace.
Error path::ErrNotSafePath(std::string_view p) const {
  return Error(std::make_shared<constant::ErrNotSafePath>(std::string(p), SafePaths()));
}

std::string path::GetPathByHash(std::string_view sub, std::string_view key) const {
  return JoinPath({*Home(), sub, utils::MakeHash(key).String()});
}

std::string path::MMDB() const {
  return Lookup(*Home(), {"Country.mmdb", "geoip.db", "geoip.ivexdb"}, GeoIPFileName, "geoip.ivexdb");
}
// The fallback is the name stored by an earlier hit, so the path keeps that spelling after the
// file is removed.
std::string path::ASN() const { return Lookup(*Home(), {"ASN.mmdb"}, ASNFileName, ASNFileName.Load()); }
std::string path::BundleKRS() const {
  return Lookup(*Home(), {"BundleKRS.7z"}, BundleKRSFileName, BundleKRSFileName.Load());
}
std::string path::GeoIP() const { return Lookup(*Home(), {"GeoIP.dat"}, GeoIPFileName, "GeoIP.dat"); }
std::string path::GeoSite() const { return Lookup(*Home(), {"GeoSite.dat"}, GeoSiteFileName, "GeoSite.dat"); }

// Initialised once, even when threads race for the first call; later changes to the environment
// have no effect.
path& Path() {
  static path p(PathEnv::FromProcess());
  return p;
}

void SetHomeDir(std::string dir) { Path().SetHomeDir(std::move(dir)); }

}  // namespace bk::constant
