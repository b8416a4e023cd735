/*
 * Turns setup parameters into a ready config: it reads a profile or a one-time scripted file,
 * decodes it and applies the patch when there is one. loadPatchedConfig drives that path, and
 * handleGetConfig reuses the profile half to return a config as JSON. Reading files and disabling
 * groups can be replaced through hooks, which share one mutex. Parsing holds a second mutex,
 * because the age keys it needs are global to the process.
 */
#include "core/config/profile.h"

#include "core/config/json_value.h"
#include "engine/component/age/age.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace bk::core::config {
namespace {

using nlohmann::json;
using structure::Value;

// 64 << 20 is 67108864 bytes, or 64 MiB. Both the reported size and the bytes actually read are
// checked against it.
constexpr off_t kMaxFileSize = off_t{64} << 20;

// Guards both hooks below. They are copied under the lock and called after it is released, so a
// hook may take long or install another hook without a deadlock.
std::mutex g_hooks_mu;
FileReader g_reader;
DisableGroupsFunc g_disable_groups;

// Sole owner of a descriptor, closed on every return path. Copying is disabled because two owners
// would close the same number twice; a negative value means nothing to close.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Takes the error number as an argument so that a later call cannot overwrite it. The first letter
// is lowered to fit behind a prefix: "No such file" becomes "no such file".
std::string Errno(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Reads an open regular file whole, up to the cap.
Result<std::string> ReadOpen(int fd, const std::string& path, struct stat* out) {
  // Checks the open descriptor rather than the path, so type and size belong to the very file that
  // is read.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Failf("stat {}: {}", path, Errno(errno));
  if (!S_ISREG(st.st_mode)) return Failf("open {}: not a regular file", path);
  if (st.st_size > kMaxFileSize) return Failf("open {}: file too large", path);
  std::string data;
  // The size is only a starting guess, since the file may grow or shrink while it is read.
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (true) {
    // A full buffer does not prove the end of the file; only a read that returns 0 does. For a
    // 100-byte file the first read fills the buffer, it grows to 4196, and the next read reports
    // the end.
    if (got == data.size()) {
      if (data.size() >= static_cast<std::size_t>(kMaxFileSize)) break;
      // Growth may go one byte past the cap, so that the check after the loop can notice a file
      // that became too large.
      data.resize(std::min<std::size_t>(data.size() + 4096, kMaxFileSize + 1));
    }
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return Failf("read {}: {}", path, Errno(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > static_cast<std::size_t>(kMaxFileSize)) return Failf("read {}: file too large", path);
  // Cuts off the unused rest of the buffer, which would otherwise end the text with zero bytes.
  data.resize(got);
  if (out) *out = st;
  return data;
}

Result<std::string> DefaultReadFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer; ReadOpen then rejects it as
  // not regular. O_NOCTTY stops a terminal from becoming the controlling one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return Failf("open {}: {}", path, Errno(errno));
  return ReadOpen(fd.get(), path, nullptr);
}

bool IsSpaceChar(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }
// The cast is needed because isxdigit is undefined for negative values, which a plain char can
// hold for non-ASCII bytes.
bool IsHexChar(char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; }

// Quotes bare hexadecimal short ids: the text form of the multi-line
// pattern (short-id\s*:\s*)([0-9a-fA-F]+)(\s*(?:$|[,\s#\}])), scanned by
// hand so that large profiles cost one pass.
std::string QuoteShortIdsImpl(std::string_view in) {
  // Quoting has to happen before YAML parsing, because a bare id can read as a number: 0012 could
  // lose its zeros and 1e5 could become a float. The text short-id: 0012, turns into short-id:
  // "0012", and everything else is copied unchanged.
  static constexpr std::string_view kKey = "short-id";
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t at = in.find(kKey, pos);
    if (at == std::string_view::npos) break;
    std::size_t i = at + kKey.size();
    while (i < in.size() && IsSpaceChar(in[i])) ++i;
    if (i >= in.size() || in[i] != ':') {
      // No match here: copy up to and including the first byte of the key and search on from the
      // next byte, so no input is lost or copied twice.
      out.append(in.substr(pos, at + 1 - pos));
      pos = at + 1;
      continue;
    }
    ++i;
    while (i < in.size() && IsSpaceChar(in[i])) ++i;
    std::size_t hex = i;
    while (i < in.size() && IsHexChar(in[i])) ++i;
    // The run of hex digits must end at a separator or at the end of input. A value such as 12xy
    // stays as it is, and so does one already in quotes, since the quote gives an empty run.
    bool ends = i == in.size() || IsSpaceChar(in[i]) || in[i] == ',' || in[i] == '#' || in[i] == '}';
    if (i == hex || !ends) {
      out.append(in.substr(pos, at + 1 - pos));
      pos = at + 1;
      continue;
    }
    out.append(in.substr(pos, hex - pos));
    out.push_back('"');
    out.append(in.substr(hex, i - hex));
    out.push_back('"');
    pos = i;
  }
  out.append(in.substr(pos));
  return out;
}

void NormalizeEach(std::vector<engcfg::OptionMap>& list) {
  for (auto& v : list) normalizeJsonNumbers(v);
}

}  // namespace

// A missing or null key leaves the field in out as it was; a wrong type is an error. Fields
// decoded before the error keep their new values, so out should be dropped on failure.
Status DecodeSetupParams(const json& j, SetupParams& out) {
  if (!j.is_object()) return Fail("setup params: expected an object");
  auto text = [&](const char* key, std::string& dst) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Failf("{}: expected a string", key);
    dst = it->get<std::string>();
    return Ok();
  };
  BK_CHECK(text("test-url", out.test_url));
  BK_CHECK(text("profile-path", out.profile_path));
  BK_CHECK(text("age-secret-key", out.age_secret_key));
  BK_CHECK(text("scripted-config", out.scripted_config));
  if (auto it = j.find("selected-map"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("selected-map: expected an object");
    // A map that is present replaces the old one instead of merging into it.
    out.selected_map.clear();
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (!e->is_string()) return Fail("selected-map: expected string values");
      out.selected_map[e.key()] = e->get<std::string>();
    }
  }
  if (auto it = j.find("patch"); it != j.end() && !it->is_null()) {
    BK_TRY(PatchParams p, DecodePatchParams(*it));
    out.patch = std::move(p);
  }
  return Ok();
}

void SetFileReader(FileReader reader) {
  std::lock_guard lk(g_hooks_mu);
  g_reader = std::move(reader);
}

Result<std::string> readFile(const std::string& path) {
  FileReader r;
  {
    std::lock_guard lk(g_hooks_mu);
    r = g_reader;
  }
  if (r) return r(path);
  return DefaultReadFile(path);
}

// Reads the file and then removes its name, so a scripted config is consumed by one load. It
// bypasses the file reader hook. A failed read or a wrong owner returns before the removal and
// leaves the file in place; files owned by root are accepted as well.
Result<std::string> readScriptedOnce(const std::string& path) {
  std::filesystem::path p(path);
  std::string base = p.filename().string();
  std::string parent = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  // A path ending in a slash has an empty file name, and the dot names are directories, so none of
  // them can be a file to consume.
  if (base.empty() || base == "." || base == "..") return Failf("open {}: not a regular file", path);
  // Open, check and removal all go through this directory descriptor, so they act on the same
  // directory even if its path is renamed in between.
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Failf("open {}: {}", path, Errno(errno));
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
  Fd fd(::openat(dir.get(), base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return Failf("open {}: {}", path, Errno(errno));
  struct stat st{};
  auto data = ReadOpen(fd.get(), path, &st);
  if (!data) return data;
  // A file of another user is neither used nor removed.
  if (st.st_uid != ::getuid() && st.st_uid != 0) return Failf("open {}: not owned by the current user", path);
  // Removes the name only while it still refers to the file that was read, compared by device and
  // inode. If another file has taken its place, that one stays. A failed removal is ignored and
  // the data is still returned.
  struct stat now{};
  if (::fstatat(dir.get(), base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
      now.st_ino == st.st_ino) {
    ::unlinkat(dir.get(), base.c_str(), 0);
  }
  return data;
}

// Created on first use, so it works during static initialisation too. It is not recursive, and
// parseProfile takes it, so a caller holding it must not call parseProfile.
std::mutex& ProfileParseMutex() {
  static std::mutex mu;
  return mu;
}

std::string QuoteShortIds(std::string_view bytes) { return QuoteShortIdsImpl(bytes); }

Result<engcfg::RawConfig> parseProfile(std::string_view bytes, const std::string& age_secret_key) {
  std::lock_guard lk(ProfileParseMutex());
  // Clears the global keys on every way out, parse errors included. It is declared after the lock
  // and so destroyed before it, which means the keys are gone by the time another thread can start
  // to parse. With no key given, the global set is not touched.
  struct KeyScope {
    bool set = false;
    ~KeyScope() {
      if (set) age::SetGlobalSecretKeys({});
    }
  } scope;
  if (!age_secret_key.empty()) {
    std::string keys[] = {age_secret_key};
    age::SetGlobalSecretKeys(keys);
    scope.set = true;
  }
  std::string quoted = QuoteShortIdsImpl(bytes);
  return engcfg::UnmarshalRawConfig(quoted);
}

Result<engcfg::RawConfig> readProfile(const std::string& path, const std::string& age_secret_key) {
  BK_TRY(std::string bytes, readFile(path));
  return parseProfile(bytes, age_secret_key);
}

// Walks maps and lists and turns whole floats into integers, so 3.0 becomes 3 while 3.5 stays. The
// limit is 2^53, below which a double holds every integer exactly; larger values, infinities and
// NaN are left as floats. Map keys are not converted.
void normalizeJsonNumbers(Value& v) {
  constexpr double kExact = 9007199254740992.0;
  switch (v.kind()) {
    case Value::Kind::kMap:
      for (auto& e : v.AsMap()) normalizeJsonNumbers(e.value);
      break;
    case Value::Kind::kList:
      for (auto& e : v.AsList()) normalizeJsonNumbers(e);
      break;
    case Value::Kind::kFloat: {
      double d = v.AsFloat();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < kExact) v = Value(static_cast<std::int64_t>(d));
      break;
    }
    default:
      break;
  }
}

Result<engcfg::RawConfig> decodeScriptedConfig(std::string_view bytes) {
  // The last argument turns exceptions off, so bad input yields a discarded value. Such input, or
  // JSON that is not an object, is handed to the YAML decoder instead.
  json j = json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return engcfg::UnmarshalRawConfig(bytes);
  engcfg::RawConfig raw = engcfg::DefaultRawConfig();
  // The record's JSON name of the rule list is "rule"; "rules" wins.
  std::optional<json> rules;
  if (auto it = j.find("rules"); it != j.end()) {
    rules = *it;
  } else if (auto r = j.find("rule"); r != j.end()) {
    rules = *r;
  }
  // Both spellings are taken out before the main decode, and the chosen list is decoded afterwards
  // under the name "rules". A null list is skipped. As "rules" wins by being present, a null there
  // also hides a filled "rule".
  j.erase("rules");
  j.erase("rule");
  Value doc = JsonToValue(j);
  BK_CHECK(engcfg::DecodeRawConfig(doc, raw));
  if (rules && !rules->is_null()) {
    Value::Map wrap;
    wrap.push_back({Value("rules"), JsonToValue(*rules)});
    BK_CHECK(engcfg::DecodeRawConfig(Value(std::move(wrap)), raw));
  }
  NormalizeEach(raw.proxies);
  NormalizeEach(raw.proxy_groups);
  NormalizeEach(raw.listeners);
  for (auto& [name, p] : raw.proxy_providers) normalizeJsonNumbers(p);
  for (auto& [name, p] : raw.rule_providers) normalizeJsonNumbers(p);
  normalizeJsonNumbers(raw.hosts_raw);
  return raw;
}

// A scripted config takes precedence: the profile path and the age key are then unused. The patch
// changes out.raw in place, and without a patch the GLOBAL pick and the report keep their initial
// values.
Result<PatchedConfig> loadPatchedConfig(const SetupParams& params) {
  PatchedConfig out;
  if (!params.scripted_config.empty()) {
    BK_TRY(std::string bytes, readScriptedOnce(params.scripted_config));
    BK_TRY(out.raw, decodeScriptedConfig(bytes));
  } else {
    BK_TRY(out.raw, readProfile(params.profile_path, params.age_secret_key));
  }
  if (params.patch) {
    BK_TRY(PatchOutcome o, applyPatchWithReport(out.raw, *params.patch));
    out.global = std::move(o.global);
    out.report = o.report;
  }
  return out;
}

// More lenient than DecodeSetupParams: a field of the wrong type is skipped without an error, and
// so is a non-text entry among the disabled groups.
Status DecodeGetConfigParams(const json& j, GetConfigParams& out) {
  if (!j.is_object()) return Fail("get config params: expected an object");
  if (auto it = j.find("path"); it != j.end() && it->is_string()) out.path = it->get<std::string>();
  if (auto it = j.find("age-secret-key"); it != j.end() && it->is_string()) out.age_secret_key = it->get<std::string>();
  if (auto it = j.find("snippet"); it != j.end() && it->is_boolean()) out.snippet = it->get<bool>();
  if (auto it = j.find("disabled-groups"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) out.disabled_groups.push_back(e.get<std::string>());
    }
  }
  return Ok();
}

void SetDisableGroups(DisableGroupsFunc f) {
  std::lock_guard lk(g_hooks_mu);
  g_disable_groups = std::move(f);
}

std::vector<engcfg::OptionMap> disableGroups(const std::vector<engcfg::OptionMap>& groups,
                                             std::set<std::string>& disabled) {
  DisableGroupsFunc f;
  {
    std::lock_guard lk(g_hooks_mu);
    f = g_disable_groups;
  }
  // An installed hook replaces the filter below completely and may change the disabled set, which
  // is passed by reference. The built-in filter leaves the set alone, drops just the groups named
  // in it and keeps entries without a text name.
  if (f) return f(groups, disabled);
  std::vector<engcfg::OptionMap> kept;
  for (const auto& g : groups) {
    const Value* name = g.IsMap() ? g.Find("name") : nullptr;
    if (name && name->IsString() && disabled.count(name->AsString())) continue;
    kept.push_back(g);
  }
  return kept;
}

Result<std::string> handleGetConfig(const GetConfigParams& params) {
  BK_TRY(engcfg::RawConfig raw, readProfile(params.path, params.age_secret_key));
  if (!params.disabled_groups.empty()) {
    std::set<std::string> set(params.disabled_groups.begin(), params.disabled_groups.end());
    raw.proxy_groups = disableGroups(raw.proxy_groups, set);
  }
  if (!params.snippet) return ValueToJson(engcfg::EncodeRawConfig(raw)).dump();
  // The ordered type keeps the keys in the order they are added. Starting from an explicit array
  // or object makes an empty section come out as [] or {} rather than null.
  nlohmann::ordered_json o;
  auto groups = nlohmann::ordered_json::array();
  for (const auto& g : raw.proxy_groups) groups.push_back(ValueToJson(g));
  o["proxy-groups"] = std::move(groups);
  o["rules"] = raw.rules;
  auto providers = nlohmann::ordered_json::object();
  for (const auto& [name, p] : raw.rule_providers) providers[name] = ValueToJson(p);
  o["rule-providers"] = std::move(providers);
  auto subs = nlohmann::ordered_json::object();
  for (const auto& [name, list] : raw.sub_rules) subs[name] = list;
  o["sub-rules"] = std::move(subs);
  return o.dump();
}

}  // namespace bk::core::config
