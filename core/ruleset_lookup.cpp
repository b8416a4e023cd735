/*
 * Finds which .krs rule-set files from a 7-Zip bundle match a host or an IP address, and dumps a
 * single file as text. prepareKrs unpacks the bundle under the home directory when its version
 * changes; a lookup then parses the target, may resolve it, and lets worker threads decompress and
 * match the files. Preparing, looking up and dumping hold krsMu, so the directory is not replaced
 * while it is read. Cancelling works outside that lock, through a flag the workers poll between
 * files.
 */
#include "core/ruleset_lookup.h"

#include "core/dispatcher.h"
#include "core/guard.h"
#include "engine/common/async/mutex.h"
#include "engine/common/async/runtime.h"
#include "engine/common/text/json_writer.h"
#include "engine/component/dialer/resolver.h"
#include "engine/constant/context.h"
#include "engine/constant/metadata.h"
#include "engine/constant/path.h"
#include "engine/rules/provider/krs.h"
#include "engine/rules/provider/strategy.h"

#include <archive.h>
#include <archive_entry.h>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace bk::core {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using rules::provider::KrsRuleStrategy;

namespace {

// An extracted entry larger than this is refused: the archive comes from
// the user's home directory.
constexpr std::uint64_t kMaxKrsEntry = 256ull << 20;
// Each worker holds one unpacked rule set at a time, so this number also multiplies the peak
// memory of a scan.
constexpr int kScanWorkers = 2;
constexpr std::size_t kMaxResolved = 4;

// Guards the two hooks below. Readers copy a hook under the lock and call the copy after releasing
// it.
std::mutex g_sourceMu;
std::function<std::optional<KrsConfigRefs>()> g_configSource;
KrsResolver g_resolver;

// Guards the flag and the counter together, so a finishing lookup can tell whether a newer one has
// taken its place.
std::mutex g_cancelMu;
std::shared_ptr<std::atomic<bool>> g_cancel;  // the running lookup's flag
std::uint64_t g_lookupCounter = 0;

// Both objects are made on first use and never deleted, so no destructor runs at exit while a
// coroutine may still refer to the mutex.
async::AsyncMutex& krsMu() {
  static asio::io_context* ctx = new asio::io_context();
  static async::AsyncMutex* m = new async::AsyncMutex(ctx->get_executor());
  return *m;
}

// The casts matter because isspace is undefined for negative char values, which bytes of UTF-8
// text can be.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The added slash lets a top-level directory match: "geoip/cn.krs" is searched as "/geoip/cn.krs".
// Any path without such a directory counts as geosite.
std::string kindOf(const std::string& relative) {
  return ("/" + relative).find("/geoip/") != std::string::npos ? "geoip" : "geosite";
}

double millisSince(std::chrono::steady_clock::time_point start) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(us) / 1000.0;
}

// Streams through a small window so that a lookup never holds more than
// one decoder's worth of memory per worker.
Result<std::string> decompressKrs(std::string_view in) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return Fail("zstd: out of memory");
  const std::uint64_t limit = rules::provider::KrsSizeLimit();
  std::string out;
  char buf[4096];
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  // Starts non-zero so that empty input still enters the loop and ends as an unexpected end of
  // data rather than as an empty rule set.
  std::size_t last = 1;
  // Zero means a frame is complete and flushed. Input left after that starts another frame, so
  // concatenated frames are joined in the output.
  while (ib.pos < ib.size || last != 0) {
    ZSTD_outBuffer ob{buf, sizeof buf, 0};
    std::size_t before = ib.pos;
    last = ZSTD_decompressStream(dctx.get(), &ob, &ib);
    if (ZSTD_isError(last)) return Fail(fmt::format("zstd: {}", ZSTD_getErrorName(last)));
    // Tested before appending, so the output never grows past the limit, however far a small input
    // expands.
    if (out.size() + ob.pos > limit) return Fail("rule set too large");
    out.append(buf, ob.pos);
    // Nothing read and nothing written while the frame is still open means the input was cut
    // short; without this the loop would never end.
    if (ob.pos == 0 && ib.pos == before && last != 0) return Fail(ErrUnexpectedEOF());
  }
  return out;
}

// Reads a big-endian number and moves the span past it: six zero bytes, then 1 and 2, give 258. On
// short input the span is left as it was.
Result<std::int64_t> readI64(std::span<const std::uint8_t>& in) {
  if (in.size() < 8) return Fail(ErrUnexpectedEOF());
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[static_cast<std::size_t>(i)];
  in = in.subspan(8);
  return static_cast<std::int64_t>(v);
}

struct krsMatcher {
  std::shared_ptr<KrsRuleStrategy> strategy;
  // Taken from the file header, not counted from the loaded rules.
  std::int64_t count = 0;
};

// The layout is four magic bytes, one behaviour byte, an eight-byte count, an eight-byte length of
// extra data, the extra data itself and then the rules. With no extra data the rules begin at byte
// 21.
Result<krsMatcher> readKrsMatcher(const std::string& plain, const std::string& kind) {
  std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
  static constexpr std::uint8_t kMagic[4] = {'K', 'R', 'S', 1};
  if (in.size() < 4) return Fail(ErrUnexpectedEOF());
  if (std::memcmp(in.data(), kMagic, 4) != 0) return Fail("invalid krs magic");
  in = in.subspan(4);
  if (in.empty()) return Fail(ErrUnexpectedEOF());
  in = in.subspan(1);  // behaviour: the kind comes from the path
  BK_TRY(std::int64_t count, readI64(in));
  BK_TRY(std::int64_t extra, readI64(in));
  // A negative length is refused before the cast to unsigned, where -1 would become the largest
  // 64-bit value. The next check keeps the skip inside the buffer.
  if (extra < 0) return Fail("invalid krs extra");
  if (static_cast<std::uint64_t>(extra) > in.size()) return Fail(ErrUnexpectedEOF());
  in = in.subspan(static_cast<std::size_t>(extra));
  std::shared_ptr<KrsRuleStrategy> s;
  if (kind == "geoip") {
    s = std::make_shared<rules::provider::IpcidrStrategy>();
  } else {
    s = std::make_shared<rules::provider::DomainStrategy>();
  }
  BK_CHECK(s->FromKrs(in, count));
  return krsMatcher{std::move(s), count};
}

Result<krsMatcher> loadKrs(const std::string& path, const std::string& kind) {
  BK_TRY(auto bytes, readFile(path));
  BK_TRY(auto plain, decompressKrs(bytes));
  return readKrsMatcher(plain, kind);
}

// All three callbacks do nothing, so a match depends on the metadata given and cannot start a DNS
// query or a process search.
constant::RuleMatchHelper noLookups() {
  constant::RuleMatchHelper h;
  h.ResolveIP = [] {};
  h.FindProcess = [] {};
  h.CheckPassRule = [](const std::string&) { return false; };
  return h;
}

// Returns the value that matched, for the "via" field. A geosite set is tested against the host
// only, any other kind against the addresses in order, stopping at the first hit.
std::optional<std::string> matchKrs(const krsMatcher& m, const std::string& kind, const std::string& host,
                                    const std::vector<net::IpAddr>& addresses) {
  auto helper = noLookups();
  if (kind == "geosite") {
    if (host.empty()) return std::nullopt;
    constant::Metadata md;
    md.Host = host;
    if (m.strategy->Match(md, helper)) return host;
    return std::nullopt;
  }
  for (const auto& ip : addresses) {
    constant::Metadata md;
    md.DstIP = ip;
    if (m.strategy->Match(md, helper)) return ip.String();
  }
  return std::nullopt;
}

Status writeWholeFile(const std::string& path, std::string_view data, mode_t mode) {
  auto fd = openOutputFile(path, mode);
  if (!fd && isPrivileged()) {
    // A name that repeats in the archive: the later entry replaces it.
    (void)removeOutput(path);
    fd = openOutputFile(path, mode);
  }
  if (!fd) return std::unexpected(fd.error());
  while (!data.empty()) {
    ssize_t n = ::write(fd->get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write {}: {}", path, std::strerror(errno)));
    }
    // A write may take only part of the data. If 4 of 10 bytes were written, the loop goes on with
    // the remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status extractEntries(archive* a, const std::string& tmp) {
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    // A warning still yields a usable entry, so only harder errors end the extraction.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(archive_error_string(a) ? archive_error_string(a) : "archive read failed");
    const char* raw = archive_entry_pathname(entry);
    // The prefix tests below apply to the cleaned name, so the cleaning has to come first.
    std::string name = constant::CleanPath(raw ? raw : "");
    // Links and devices in the archive are never made; names that leave
    // the directory are skipped.
    if (archive_entry_filetype(entry) != AE_IFREG || !name.ends_with(".krs") || name.starts_with("..") ||
        name.starts_with("/")) {
      // The entry's data can stay unread, because libarchive skips it when it moves to the next
      // header.
      continue;
    }
    std::string data;
    char buf[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n < 0) return Fail(archive_error_string(a) ? archive_error_string(a) : "archive read failed");
      if (n == 0) break;
      // Counts the bytes really unpacked instead of relying on a size stated in the header, and
      // stops before the buffer passes the limit.
      if (data.size() + static_cast<std::size_t>(n) > kMaxKrsEntry) return Fail("archive entry too large: " + name);
      data.append(buf, static_cast<std::size_t>(n));
    }
    std::string target = tmp + "/" + name;
    // The target contains at least the slash added after tmp, so rfind always finds one.
    BK_CHECK(makeOutputDirs(target.substr(0, target.rfind('/')), 0755));
    BK_CHECK(writeWholeFile(target, data, 0644));
  }
}

}  // namespace

std::string KrsPrepareResult::Json() const {
  std::string out;
  text::JsonWriter w(out);
  w.BeginObject().Key("version").String(version).Key("geosite").Int(geosite).Key("geoip").Int(geoip);
  w.Key("extracted").Bool(extracted).Key("elapsed").Double(elapsed).Key("error").String(error).EndObject();
  return out;
}

std::string KrsLookupResult::Json() const {
  std::string out;
  text::JsonWriter w(out);
  w.BeginObject().Key("target").String(target).Key("host").String(host).Key("ips").BeginArray();
  for (const auto& ip : ips) w.String(ip);
  w.EndArray().Key("matches").BeginArray();
  for (const auto& m : matches) {
    w.BeginObject().Key("kind").String(m.kind).Key("name").String(m.name).Key("file").String(m.file);
    w.Key("count").Int(m.count).Key("via").String(m.via).Key("referenced").Bool(m.referenced).EndObject();
  }
  w.EndArray().Key("elapsed").Double(elapsed).Key("error").String(error).EndObject();
  return out;
}

void setKrsConfigSource(std::function<std::optional<KrsConfigRefs>()> source) {
  std::lock_guard lk(g_sourceMu);
  g_configSource = std::move(source);
}

void setKrsResolver(KrsResolver r) {
  std::lock_guard lk(g_sourceMu);
  g_resolver = std::move(r);
}

// Collects references in two spellings that scanKrsFiles looks up: bundle paths relative to the
// extraction directory, and lower-case "kind:name" taken from rules. The rule "GEOSITE,CN,DIRECT"
// becomes "geosite:cn".
std::set<std::string> krsReferences() {
  std::function<std::optional<KrsConfigRefs>()> source;
  {
    std::lock_guard lk(g_sourceMu);
    // Copied so that the source runs without the lock; it may then take its time or even call one
    // of the setters.
    source = g_configSource;
  }
  std::set<std::string> refs;
  auto cfg = source ? source() : std::nullopt;
  if (!cfg) return refs;
  for (std::string p : cfg->bundlePaths) {
    if (p.empty()) continue;
    // The leading "./" has to go because the file names compared with these paths are relative and
    // have none.
    if (p.starts_with("./")) p = p.substr(2);
    refs.insert(constant::CleanPath(p));
  }
  for (const auto& rule : cfg->rules) {
    auto comma = rule.find(',');
    if (comma == std::string::npos) continue;
    std::string head = trim(std::string_view(rule).substr(0, comma));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::toupper(c); });
    auto next = rule.find(',', comma + 1);
    // The value ends at the second comma, or at the end of the rule if there is none, so
    // "GEOIP,cn" works without a policy part.
    std::string value = lower(trim(std::string_view(rule).substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1)));
    if (head == "GEOIP") refs.insert("geoip:" + value);
    if (head == "GEOSITE") refs.insert("geosite:" + value);
  }
  return refs;
}

std::string krsExtractDir() { return constant::JoinPath({constant::Path().HomeDir(), "toolbox/krs"}); }

Result<std::string> krsBundleVersion(const std::string& archive) {
  if (archive.empty()) return Fail("no bundle");
  // Opened before the side file is read, so a missing archive is an error even when a version file
  // lies beside it.
  BK_TRY(auto fd, openInputFile(archive));
  if (auto side = readFile(archive + ".version")) {
    std::string v = trim(*side);
    // A blank version file is ignored, and the version is then derived from the archive itself.
    if (!v.empty()) return v;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(fmt::format("stat {}: {}", archive, std::strerror(errno)));
  // Modification time in seconds and size in bytes: 5000 bytes changed at second 1000 give
  // "1000-5000", so a replaced archive normally gets a new version.
  return fmt::format("{}-{}", static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_size));
}

// Unpacks into a sibling directory and swaps it in at the end, so a failed extraction leaves the
// previous files usable. Each failure after the clean-up helper is defined removes the temporary
// tree again.
Status extractKrsBundle(const std::string& archivePath, const std::string& dir, const std::string& version) {
  BK_TRY(auto fd, openInputFile(archivePath));
  // Declared after fd, so the handle is freed first, while its descriptor is still open.
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return Fail("archive: out of memory");
  archive_read_support_format_7zip(a.get());
  if (archive_read_open_fd(a.get(), fd.get(), 65536) != ARCHIVE_OK) {
    return Fail(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open archive");
  }
  // A run that was broken off may have left files here; they must not mix with the new ones.
  const std::string tmp = dir + ".tmp";
  (void)removeOutputTree(tmp);
  auto fail = [&](const Error& e) -> Status {
    (void)removeOutputTree(tmp);
    return std::unexpected(e);
  };
  if (auto st = makeOutputDirs(tmp, 0755); !st) return fail(st.error());
  if (auto st = extractEntries(a.get(), tmp); !st) return fail(st.error());
  // The marker is written after all entries, so a directory that has one was unpacked completely.
  if (auto st = writeWholeFile(tmp + "/.version", version, 0644); !st) return fail(st.error());
  // A directory cannot be renamed onto one that is not empty. If the process stops between removal
  // and rename, the marker is gone too and the next prepareKrs extracts again.
  if (auto st = removeOutputTree(dir); !st) return fail(st.error());
  if (auto st = renameOutput(tmp, dir); !st) return fail(st.error());
  return {};
}

Result<std::vector<krsFile>> listKrsFiles(const std::string& dir) {
  std::vector<krsFile> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return Fail(fmt::format("walk {}: {}", dir, ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(fmt::format("walk {}: {}", dir, ec.message()));
    // symlink_status does not follow links, so a link to a .krs file is not listed.
    auto st = it->symlink_status(ec);
    if (ec) return Fail(fmt::format("walk {}: {}", dir, ec.message()));
    if (!fs::is_regular_file(st)) continue;
    std::string base = it->path().filename().string();
    if (!base.ends_with(".krs")) continue;
    krsFile f;
    f.path = it->path().string();
    f.file = fs::relative(it->path(), dir, ec).generic_string();
    if (ec) return Fail(fmt::format("walk {}: {}", dir, ec.message()));
    f.kind = kindOf(f.file);
    // Cuts the four characters of ".krs", so "cn.krs" is named "cn".
    f.name = base.substr(0, base.size() - 4);
    files.push_back(std::move(f));
  }
  // Directory order is unspecified; sorting gives lookups a stable order of matches.
  std::sort(files.begin(), files.end(), [](const krsFile& a, const krsFile& b) { return a.file < b.file; });
  return files;
}

// The caller must hold krsMu, since this may replace the extraction directory. An unreadable
// bundle reports "missing"; a failed extraction, a failed listing or an empty directory reports
// "failed". On error the file list is empty.
std::pair<std::vector<krsFile>, KrsPrepareResult> prepareKrs() {
  auto start = std::chrono::steady_clock::now();
  KrsPrepareResult r;
  std::string archive = constant::Path().BundleKRS();
  auto version = krsBundleVersion(archive);
  if (!version) {
    r.error = "missing";
    return {{}, r};
  }
  r.version = *version;
  std::string dir = krsExtractDir();
  std::string marker;
  if (auto m = readFile(dir + "/.version")) marker = trim(*m);
  // An absent or unreadable marker leaves the string empty, which differs from the version and so
  // forces an extraction.
  if (marker != r.version) {
    if (!extractKrsBundle(archive, dir, r.version)) {
      r.error = "failed";
      return {{}, r};
    }
    r.extracted = true;
  }
  auto files = listKrsFiles(dir);
  if (!files || files->empty()) {
    r.error = "failed";
    return {{}, r};
  }
  for (const auto& f : *files) (f.kind == "geoip" ? r.geoip : r.geosite)++;
  r.elapsed = millisSince(start);
  return {std::move(*files), r};
}

std::optional<krsTarget> parseKrsTarget(std::string_view target) {
  std::string s = trim(target);
  if (auto scheme = s.find("://"); scheme != std::string::npos) {
    s = s.substr(scheme + 3);
    s = s.substr(0, s.find_first_of("/?#"));
    // The last '@' is taken, so one inside the user part is dropped along with it.
    if (auto at = s.rfind('@'); at != std::string::npos) s = s.substr(at + 1);
  }
  if (s.empty()) return std::nullopt;
  if (s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string::npos) return std::nullopt;
    std::string rest = s.substr(close + 1);
    // After the closing bracket there may be nothing, or a colon with at least one digit: ":443"
    // passes, ":" and "443" do not.
    if (!rest.empty() && (rest[0] != ':' || rest.size() == 1 ||
                          !std::all_of(rest.begin() + 1, rest.end(), [](unsigned char c) { return std::isdigit(c); }))) {
      return std::nullopt;
    }
    auto ip = net::IpAddr::Parse(s.substr(1, close - 1));
    if (!ip) return std::nullopt;
    return krsTarget{"", *ip};
  }
  // Tried on the whole text first, because a bare IPv6 address has colons that must not be read as
  // a port separator.
  if (auto ip = net::IpAddr::Parse(s)) return krsTarget{"", *ip};
  if (std::count(s.begin(), s.end(), ':') == 1) {
    auto colon = s.find(':');
    std::string port = s.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return std::nullopt;
    }
    s = s.substr(0, colon);
    if (auto ip = net::IpAddr::Parse(s)) return krsTarget{"", *ip};
  }
  s = lower(s);
  // One final dot only marks a fully qualified name, so "host." and "host" are the same target.
  if (!s.empty() && s.back() == '.') s.pop_back();
  // 253 characters for the name and 63 for each label are the DNS limits.
  if (s.empty() || s.size() > 253) return std::nullopt;
  std::size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      // An empty label is refused, so "a..b" fails at its second dot. The check after the loop
      // does the same for a name that still ends in a dot.
      if (label == 0) return std::nullopt;
      label = 0;
      continue;
    }
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return std::nullopt;
    if (++label > 63) return std::nullopt;
  }
  if (label == 0) return std::nullopt;
  return krsTarget{s, std::nullopt};
}

namespace {
std::function<void(std::size_t)> g_scanObserver;  // tests: called after each scanned file
}  // namespace

// The workers read this global without a lock, so it may be changed only while no scan is running.
void setKrsScanObserverForTest(std::function<void(std::size_t)> f) { g_scanObserver = std::move(f); }

// Blocks until the workers are done and returns the matches in the order of files. After a cancel
// it returns those found so far.
std::vector<KrsMatch> scanKrsFiles(const std::atomic<bool>& cancelled, const std::vector<krsFile>& files,
                                   const std::set<std::string>& references, const std::string& host,
                                   const std::vector<net::IpAddr>& addresses) {
  std::vector<std::size_t> selected;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Leaves out files that cannot match: an IP target has no host and skips the geosite sets, and
    // a host without addresses skips the others.
    if (files[i].kind == "geosite" ? !host.empty() : !addresses.empty()) selected.push_back(i);
  }
  // One slot for each selected file. A worker writes only the slot it drew, so the results need no
  // lock and do not depend on which thread finishes first.
  std::vector<std::optional<KrsMatch>> slots(selected.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (;;) {
      // Polled once per file, so a cancel takes effect after the file in hand.
      if (cancelled.load(std::memory_order_acquire)) return;
      std::size_t slot = next.fetch_add(1);
      if (slot >= selected.size()) return;
      const krsFile& f = files[selected[slot]];
      // A file that cannot be read or decoded is passed over, and the scan goes on with the rest.
      if (auto m = loadKrs(f.path, f.kind)) {
        if (auto via = matchKrs(*m, f.kind, host, addresses)) {
          KrsMatch km{f.kind, f.name, f.file, m->count, *via, false};
          // The file counts as referenced by path or by rule. "geosite/CN.krs" is found either
          // under that path or as "geosite:cn", hence the lower-casing of the name.
          km.referenced = references.count(f.file) > 0 || references.count(f.kind + ":" + lower(f.name)) > 0;
          slots[slot] = std::move(km);
        }
      }
      if (g_scanObserver) g_scanObserver(slot);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kScanWorkers; ++i) threads.emplace_back(worker);
  // The threads use locals of this function by reference, and the slots are complete only once
  // both have ended.
  for (auto& t : threads) t.join();
  std::vector<KrsMatch> out;
  for (auto& s : slots) {
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

Result<std::string> dumpKrs(const std::string& dir, std::string_view relative) {
  std::string rel(relative);
  if (rel.starts_with("./")) rel = rel.substr(2);
  rel = constant::CleanPath(rel);
  // The path must name a .krs file below dir; a cleaned path that is absolute or leads upwards is
  // refused.
  if (!rel.ends_with(".krs") || rel == ".." || rel.starts_with("../") || rel.starts_with("/")) {
    return Fail("invalid krs path");
  }
  BK_TRY(auto m, loadKrs(dir + "/" + rel, kindOf(rel)));
  std::string out;
  m.strategy->DumpKrs([&](const std::string& line) {
    out += line;
    out += '\n';
    return true;
  });
  return out;
}

asio::awaitable<std::string> HandleKrsPrepare() {
  KrsPrepareResult r;
  {
    auto guard = co_await krsMu().Lock();
    r = prepareKrs().second;
  }
  // Extraction buffers whole archive entries, so the freed heap is handed back to the system. This
  // runs after krsMu is released, so nobody waits for it.
  if (r.extracted) malloc_trim(0);
  co_return r.Json();
}

namespace {

// Returns at most kMaxResolved addresses. A failed lookup gives an empty list instead of an error,
// so the caller can still match the host by name.
asio::awaitable<std::vector<net::IpAddr>> resolveTarget(std::string host) {
  KrsResolver r;
  {
    std::lock_guard lk(g_sourceMu);
    r = g_resolver;
  }
  Result<std::vector<net::IpAddr>> ips = Fail("no resolver");
  // An installed resolver takes the place of the default one, and then the five-second limit below
  // does not apply.
  if (r) {
    ips = co_await r(host);
  } else {
    auto res = dialer::DefaultResolver();
    if (!res) res = dialer::SystemResolver();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    ips = co_await res->LookupIP(ctx, host, 0);
    cancel();
  }
  std::vector<net::IpAddr> out;
  if (!ips) co_return out;
  for (const auto& ip : *ips) {
    if (out.size() >= kMaxResolved) break;
    out.push_back(ip);
  }
  co_return out;
}

// Takes its arguments by value so that they live in the coroutine's frame; the shared flag
// therefore outlives the scan that reads it by reference.
asio::awaitable<KrsLookupResult> lookupKrs(std::shared_ptr<std::atomic<bool>> cancelled,
                                           std::vector<krsFile> files, std::string target, bool resolve) {
  auto start = std::chrono::steady_clock::now();
  KrsLookupResult r;
  r.target = target;
  auto t = parseKrsTarget(target);
  if (!t) {
    r.error = "invalid";
    co_return r;
  }
  r.host = t->host;
  std::vector<net::IpAddr> addresses;
  // A literal address is used as it is, whatever resolve says. A host without resolve keeps the
  // list empty and is matched by name only.
  if (t->ip) {
    addresses.push_back(*t->ip);
  } else if (resolve) {
    addresses = co_await resolveTarget(t->host);
  }
  for (const auto& ip : addresses) r.ips.push_back(ip.String());
  auto refs = krsReferences();
  r.matches = scanKrsFiles(*cancelled, files, refs, r.host, addresses);
  r.elapsed = millisSince(start);
  co_return r;
}

}  // namespace

// Input that is not a JSON object, or has no string target, leaves the target empty, and lookupKrs
// then reports it as "invalid".
asio::awaitable<std::string> HandleKrsLookup(std::string data) {
  std::string target;
  bool resolve = false;
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    if (auto it = j.find("target"); it != j.end() && it->is_string()) target = it->get<std::string>();
    if (auto it = j.find("resolve"); it != j.end() && it->is_boolean()) resolve = it->get<bool>();
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t seq;
  {
    std::lock_guard lk(g_cancelMu);
    // Done before waiting for krsMu, so the running lookup stops after its current files and frees
    // the lock sooner. Lookups still waiting are flagged too, and their workers stop before
    // loading a file.
    if (g_cancel) g_cancel->store(true);
    g_cancel = flag;
    seq = ++g_lookupCounter;
  }
  KrsLookupResult r;
  {
    auto guard = co_await krsMu().Lock();
    auto [files, prep] = prepareKrs();
    if (!prep.error.empty()) {
      r.target = target;
      r.error = prep.error;
    } else {
      r = co_await lookupKrs(flag, std::move(files), target, resolve);
      malloc_trim(0);
    }
  }
  {
    std::lock_guard lk(g_cancelMu);
    // If lookup 1 ends when the counter is already 2, g_cancel belongs to lookup 2 and must stay,
    // or that one could no longer be cancelled.
    if (g_lookupCounter == seq) g_cancel.reset();
  }
  flag->store(true);
  co_return r.Json();
}

// Takes only g_cancelMu, so it need not wait for the lookup that holds krsMu. The answer is true
// even when nothing is running.
bool HandleCancelKrsLookup() {
  std::lock_guard lk(g_cancelMu);
  if (g_cancel) {
    g_cancel->store(true);
    g_cancel.reset();
  }
  return true;
}

// Reads the extraction directory as it stands without preparing it. An invalid path or a file that
// cannot be loaded gives an empty string.
asio::awaitable<std::string> HandleKrsDump(std::string data) {
  std::string out;
  {
    auto guard = co_await krsMu().Lock();
    if (auto r = dumpKrs(krsExtractDir(), data)) out = std::move(*r);
  }
  malloc_trim(0);
  co_return out;
}

namespace {

// Both parameters are taken by value: the spawned coroutine owns the reply and the pending work
// after the handler has returned.
asio::awaitable<void> replyWith(std::function<void(std::string)> reply, asio::awaitable<std::string> work) {
  std::string answer = co_await std::move(work);
  reply(std::move(answer));
}

// The work reads files and joins threads, so it runs on the blocking executor instead of holding
// up the ordinary ones.
asio::any_io_executor fileWork() { return async::Runtime::Default().Blocking().get_executor(); }

}  // namespace

void installKrsHandlers() {
  registerHandler("krsPrepare", [](const Call& c) -> asio::awaitable<void> {
    async::Spawn(fileWork(), replyWith(c.reply(), HandleKrsPrepare()));
    co_return;
  });
  registerHandler("krsLookup", [](const Call& c) -> asio::awaitable<void> {
    // Calling the coroutine function only creates it; its body, including the cancelling of an
    // older lookup, starts on the blocking executor. The text and the reply are taken from the
    // Call beforehand.
    async::Spawn(fileWork(), replyWith(c.reply(), HandleKrsLookup(c.text())));
    co_return;
  });
  registerHandler("cancelKrsLookup", [](const Call& c) -> asio::awaitable<void> {
    // Answered in place, so a cancel does not queue on the blocking executor behind the lookup it
    // is meant to stop.
    c.answer(HandleCancelKrsLookup());
    co_return;
  });
  registerHandler("krsDump", [](const Call& c) -> asio::awaitable<void> {
    async::Spawn(fileWork(), replyWith(c.reply(), HandleKrsDump(c.text())));
    co_return;
  });
}

}  // namespace bk::core
