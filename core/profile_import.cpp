/*
 * Imports a profile file: the "importProfile" action decodes its parameters on the blocking pool,
 * checks both paths, then reads, unpacks, decrypts and patches the bytes before validating and
 * storing them. Validation is done through the setup hook, by a full parse, or by a cheap shape
 * check for a first import. Storing goes through a temporary file beside the output that is
 * renamed into place. Most later steps report by string, where empty means success. Age keys are
 * process-wide state, so decryption and parsing both take ageMu.
 */
#include "core/profile_import.h"

#include "core/dispatcher.h"
#include "core/lifecycle.h"
#include "engine/common/async/runtime.h"
#include "engine/common/clock/clock.h"
#include "engine/common/text/utf8.h"
#include "engine/component/age/age.h"
#include "engine/config/config.h"
#include "engine/constant/path.h"

#include <yaml-cpp/yaml.h>
#include <zlib.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace bk::core {

namespace asio = boost::asio;

namespace {

// Guards g_validateConfig. It is held just long enough to set or copy the handler, not while the
// handler runs.
std::mutex g_hookMu;
ValidateConfigHandler g_validateConfig;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Works on the text of the path, relative to the working directory; symbolic links are left to
// realPath.
std::string absolutePath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return constant::CleanPath(p);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return constant::CleanPath(constant::JoinPath({cwd.string(), p}));
}

// Empty when the path does not exist, which is normal for an output that has not been written yet.
std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
std::string dirName(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// Reads a zlib stream (window bits select gzip, zlib or raw deflate) to
// its end, never producing more than the profile limit.
Result<std::string> inflateStream(std::string_view in, int windowBits) {
  // Zeroed fields make zlib use its default allocators.
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) return Fail("inflate init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Remains the answer if the loop stops on exhausted input before the stream's end.
  Result<std::string> result = Fail("unexpected EOF");
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t got = sizeof buf - zs.avail_out;
    // Tested before the append, so out never passes the limit and a tiny input that expands
    // enormously is stopped within one 64 KiB block.
    if (out.size() + got > kMaxDecompressedProfile) {
      result = Fail("decompressed profile exceeds maximum size");
      break;
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      result = std::move(out);
      break;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // truncated input
    // Z_BUF_ERROR with input left just means no progress in this round, and the next pass offers a
    // fresh buffer. Other codes are final, including a request for a preset dictionary, for which
    // zlib may set no message.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      result = Fail(zs.msg ? zs.msg : "invalid compressed data");
      break;
    }
  }
  // The loop is left by break, not return, so the stream state is released on every outcome.
  inflateEnd(&zs);
  return result;
}

// Needs i < s.size(), and sets width only when it returns true. The three-byte forms E2 80 A8 and
// E2 80 A9 are U+2028 and U+2029. CR LF counts as two breaks with an empty line between them,
// which does no harm to callers that look at line starts.
bool isLineBreakAt(std::string_view s, std::size_t i, std::size_t& width) {
  unsigned char c = s[i];
  if (c == '\n' || c == '\r') {
    width = 1;
    return true;
  }
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
    width = 3;
    return true;
  }
  return false;
}

// The position just past the next line break at or after i, or npos.
std::size_t nextLineStart(std::string_view s, std::size_t i) {
  for (; i < s.size(); ++i) {
    std::size_t w = 0;
    if (isLineBreakAt(s, i, w)) return i + w;
  }
  return std::string::npos;
}

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The result never exceeds s.size() when pos starts within it, so callers can subtract it from the
// size without wrapping.
std::size_t skipJsWhitespace(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    std::size_t w = jsWhitespaceSize(s, pos);
    if (w == 0) break;
    pos += w;
  }
  return pos;
}

// Newlines are included, so a value on the line after its key still matches. The vertical tab,
// which std::isspace accepts, is not.
bool isReSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

Result<ImportProfileParams> decodeError(const std::string& what) { return Fail(what); }

}  // namespace

// A missing key and an explicit null both keep the default. A value of the wrong type makes get
// throw, and the catch turns that into the error text, as it does for malformed JSON.
Result<ImportProfileParams> decodeImportProfileParams(std::string_view json) {
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return decodeError("json: cannot unmarshal " + std::string(j.type_name()) + " into ImportProfileParams");
    ImportProfileParams p;
    auto text = [&](const char* k, std::string& dst) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) dst = it->get<std::string>();
    };
    auto flag = [&](const char* k, bool& dst) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) dst = it->get<bool>();
    };
    text("source", p.source);
    text("output", p.output);
    text("age-secret-key", p.ageSecretKey);
    flag("decompress", p.decompress);
    flag("validate", p.validate);
    if (auto it = j.find("encodings"); it != j.end() && !it->is_null()) {
      p.encodings = it->get<std::vector<std::string>>();
    }
    if (auto it = j.find("setup"); it != j.end() && !it->is_null()) {
      // importValidatedProfile later stores "profile-path" in this value, which works on an object
      // but throws on a list or a number.
      if (!it->is_object()) return decodeError("json: cannot unmarshal " + std::string(it->type_name()) + " into SetupParams");
      p.setup = *it;
    }
    return p;
  } catch (const std::exception& e) {
    return decodeError(e.what());
  }
}

std::vector<std::string> importPathRoots() {
  std::vector<std::string> roots{constant::Path().HomeDir()};
  // A set-uid core's environment is its caller's: TMPDIR could name any
  // directory, so only the system's temporary directory counts then.
  const char* tmp = isPrivileged() ? nullptr : std::getenv("TMPDIR");
  // An unset and an empty TMPDIR are treated alike.
  roots.push_back(tmp && *tmp ? tmp : "/tmp");
  return roots;
}

// Accepts a path if it lies below one of the roots once symbolic links are resolved, so a link
// inside the home directory that points elsewhere is refused. Both sides must be in resolved form,
// or a root that is itself reached through a link would reject its own files.
Status checkImportPath(const std::string& path, const std::vector<std::string>& roots) {
  if (path.empty()) return Fail("path is empty");
  std::string abs = absolutePath(path);
  std::string resolved = abs;
  if (auto r = realPath(abs)) {
    resolved = *r;
  } else if (auto d = realPath(dirName(abs))) {
    // A file that does not exist yet cannot be resolved, so its directory is resolved and the last
    // name put back. If the directory is missing too, the plain absolute path is compared.
    auto slash = abs.rfind('/');
    resolved = constant::JoinPath({*d, abs.substr(slash + 1)});
  }
  for (const auto& root : roots) {
    if (root.empty()) continue;
    std::string r = absolutePath(root);
    if (auto real = realPath(r)) r = *real;
    auto rel = constant::RelPath(r, resolved);
    // From root /data/app, /data/other gives "../other" and is skipped. A name such as "..notes"
    // inside the root passes, because only ".." itself or a leading "../" means leaving it.
    if (!rel || rel->empty() || (*rel)[0] == '/' || *rel == ".." || rel->rfind("../", 0) == 0) continue;
    return {};
  }
  return Fail(fmt::format("path {} is outside the allowed directories", path));
}

// Adding 16 to the window bits makes zlib accept a gzip header and nothing else.
Result<std::string> gunzipProfile(std::string_view content) { return inflateStream(content, 16 + MAX_WBITS); }

// Servers send "deflate" both with a zlib header and as a raw stream. The header form is tried
// first; negative window bits select the raw one.
Result<std::string> inflateProfile(std::string_view content) {
  if (auto z = inflateStream(content, MAX_WBITS)) return z;
  return inflateStream(content, -MAX_WBITS);
}

// Peels compression layers and never fails: when a layer cannot be unpacked, the content reached
// so far is returned and the caller's UTF-8 check decides. Encodings match by substring, ignoring
// case, so "X-GZIP" counts as gzip.
std::string decompressProfile(std::string content, const std::vector<std::string>& encodings) {
  std::string joined;
  for (const auto& e : encodings) {
    if (!joined.empty()) joined += ", ";
    joined += lower(e);
  }
  bool wantGzip = joined.find("gzip") != std::string::npos;
  bool wantDeflate = joined.find("deflate") != std::string::npos;
  // At most four layers, so nested archives cannot keep the loop going. With {"gzip"} and a body
  // that is itself a .gz file, step 0 removes the transport layer, step 1 the file's own by its
  // magic bytes, and step 2 finds nothing left.
  for (int step = 0; step < 4; ++step) {
    bool magic = content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0x1F &&
                 static_cast<unsigned char>(content[1]) == 0x8B;
    if (wantGzip || magic) {
      // Gzip was announced but the bytes are not gzip, as when the downloader has already unpacked
      // them.
      if (!magic) break;
      auto r = gunzipProfile(content);
      if (!r) break;
      content = std::move(*r);
      wantGzip = false;
    } else if (wantDeflate) {
      // Raw deflate has no signature, so it is tried only when an encoding names it, and once.
      auto r = inflateProfile(content);
      if (!r) break;
      content = std::move(*r);
      wantDeflate = false;
    } else {
      break;
    }
  }
  return content;
}

// Valid text comes back unchanged. Otherwise each undecodable piece becomes U+FFFD, and the loop
// depends on DecodeRune reporting a width of at least one for it.
std::string replaceInvalidUTF8(std::string content) {
  if (text::ValidUTF8(content)) return content;
  std::string out;
  out.reserve(content.size() + 16);
  std::string_view s = content;
  while (!s.empty()) {
    auto r = text::DecodeRune(s);
    if (r.valid) {
      out.append(s.substr(0, r.width));
    } else {
      out += "\xEF\xBF\xBD";
    }
    s.remove_prefix(r.width);
  }
  return out;
}

// Returns an empty string on any failure, which the caller takes as "keep the bytes as they are".
// That lets a plain profile pass even though a key was supplied. The arguments are taken by value
// because the coroutine may be suspended at the lock.
asio::awaitable<std::string> decryptProfile(std::string content, std::string ageKey) {
  Result<std::string> r;
  {
    auto guard = co_await ageMu().Lock();
    std::vector<std::string> keys{ageKey};
    r = age::DecryptBytes(content, keys);
  }
  if (!r) co_return std::string();
  co_return replaceInvalidUTF8(std::move(*r));
}

// YAML forbids tabs in indentation, so each one in a line's leading blanks becomes two spaces.
// Tabs after the first other character stay: "\ta:\tb" becomes two spaces followed by "a:\tb".
std::string patchYamlTabs(std::string content) {
  if (content.find('\t') == std::string::npos) return content;
  std::string_view s = content;
  std::string out;
  bool changed = false;
  std::size_t copied = 0;  // bytes of s already in out
  std::size_t pos = 0;
  // After a final newline pos equals s.size(); that pass finds no blanks and nextLineStart then
  // ends the loop with npos.
  while (pos != std::string::npos && pos <= s.size()) {
    std::size_t end = pos;
    bool tab = false;
    while (end < s.size() && (s[end] == ' ' || s[end] == '\t')) tab |= s[end++] == '\t';
    if (tab) {
      if (!changed) {
        out.reserve(s.size() + 64);
        changed = true;
      }
      // Untouched text is copied in one stretch up to this line's start; copied then moves behind
      // the blanks just rewritten.
      out.append(s.substr(copied, pos - copied));
      for (std::size_t i = pos; i < end; ++i) {
        if (s[i] == '\t') {
          out += "  ";
        } else {
          out += ' ';
        }
      }
      copied = end;
    }
    pos = nextLineStart(s, end);
  }
  if (!changed) return content;
  out.append(s.substr(copied));
  return out;
}

// The width in bytes of the JavaScript whitespace character at pos, or 0 for other characters,
// invalid UTF-8 and the end of the text. Beyond ASCII this includes the no-break space and U+FEFF,
// so a byte order mark before the first key is skipped.
std::size_t jsWhitespaceSize(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  unsigned char c = s[pos];
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c < 0x80) return 0;
  auto r = text::DecodeRune(s.substr(pos));
  if (!r.valid) return 0;
  char32_t v = r.value;
  if (v == 0xA0 || v == 0x1680 || (v >= 0x2000 && v <= 0x200A) || v == 0x2028 || v == 0x2029 || v == 0x202F ||
      v == 0x205F || v == 0x3000 || v == 0xFEFF) {
    return r.width;
  }
  return 0;
}

// Returns the half-open range of the value, quotes included. In Geodata-Mode: "TRUE" the key takes
// bytes 0 to 11, the colon is at 12 and the value starts at 14, giving {14, 20}. Whitespace here
// includes line breaks, so key, colon and value may stand on different lines.
std::optional<std::pair<std::size_t, std::size_t>> matchGeodataMode(std::string_view s, std::size_t pos) {
  pos = skipJsWhitespace(s, pos);
  constexpr std::string_view key = "geodata-mode";
  if (s.size() - pos < key.size() || !equalsFold(s.substr(pos, key.size()), key)) return std::nullopt;
  pos = skipJsWhitespace(s, pos + key.size());
  if (pos >= s.size() || s[pos] != ':') return std::nullopt;
  pos = skipJsWhitespace(s, pos + 1);
  for (std::string_view v : {std::string_view("true"), std::string_view("'true'"), std::string_view("\"true\"")}) {
    if (s.size() - pos >= v.size() && equalsFold(s.substr(pos, v.size()), v)) return std::pair{pos, pos + v.size()};
  }
  return std::nullopt;
}

// Turns a true geodata-mode at the start of a line, indented or not, into false. Without a match
// the input is returned as it was, and validateWithRepair uses that equality to see that there is
// nothing to repair.
std::string patchGeodataMode(std::string content) {
  std::string_view s = content;
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos != std::string::npos && pos <= s.size()) {
    if (auto m = matchGeodataMode(s, pos)) {
      changed = true;
      out.append(s.substr(copied, m->first - copied));
      out += "false";
      copied = m->second;
      // Continues behind the value, not behind the key's line: a match can span lines, and going
      // back would revisit text already copied.
      pos = nextLineStart(s, m->second);
      continue;
    }
    pos = nextLineStart(s, pos);
  }
  if (!changed) return content;
  out.append(s.substr(copied));
  return out;
}

// A light test for first imports; an empty answer means acceptable. A non-empty mapping passes at
// once, while a document of nothing but comments loads as null and counts as empty.
std::string validateProfileShape(std::string_view content) {
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  if (std::all_of(content.begin(), content.end(), isSpace)) return "profile content is empty";
  try {
    YAML::Node n = YAML::Load(std::string(content));
    if (n.IsMap()) return n.size() > 0 ? "" : "profile content is empty";
    if (n.IsNull()) return "profile content is empty";
  } catch (const std::exception&) {
  }
  // Reached when YAML loading failed or gave a list or scalar. One unindented line like "port: 1"
  // is then enough, whereas "- a: 1" and "<html>" do not qualify by their first character.
  std::size_t start = 0;
  while (start <= content.size()) {
    auto nl = content.find('\n', start);
    std::string_view line = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) {
      unsigned char c = line[0];
      if ((std::isalnum(c) || c == '_') && line.find(':', 1) != std::string_view::npos) return "";
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return "profile content does not look like a YAML configuration";
}

// An unquoted short id such as 0123 or 1e10 can be read as a number and lose its spelling, so it
// is quoted: short-id: 0123 becomes short-id: "0123". Values already in quotes or brackets have no
// hex digit at the start and are left alone.
std::string quoteHexShortIds(std::string content) {
  constexpr std::string_view key = "short-id";
  std::string_view s = content;
  std::string out;
  std::size_t copied = 0;
  std::size_t at = 0;
  bool changed = false;
  while ((at = s.find(key, at)) != std::string_view::npos) {
    std::size_t p = at + key.size();
    while (p < s.size() && isReSpace(s[p])) ++p;
    if (p >= s.size() || s[p] != ':') {
      at += 1;
      continue;
    }
    ++p;
    while (p < s.size() && isReSpace(s[p])) ++p;
    std::size_t hexStart = p;
    while (p < s.size() && std::isxdigit(static_cast<unsigned char>(s[p]))) ++p;
    // The digits must be the whole value: "12ab," qualifies, "12xy" does not.
    bool ends = p == s.size() || isReSpace(s[p]) || s[p] == ',' || s[p] == '#' || s[p] == '}';
    if (p == hexStart || !ends) {
      at += 1;
      continue;
    }
    changed = true;
    out.append(s.substr(copied, hexStart - copied));
    out += '"';
    out.append(s.substr(hexStart, p - hexStart));
    out += '"';
    // Both positions move behind the value, so the text just emitted is neither copied nor
    // searched again.
    copied = p;
    at = p;
  }
  if (!changed) return content;
  out.append(s.substr(copied));
  return out;
}

// Runs the engine's full parse and returns its error text, or an empty string. The parser takes
// age keys from global state, so the lock is held from setting them until they are cleared;
// otherwise two imports could see each other's key.
asio::awaitable<std::string> validateProfileContent(std::string content, std::string ageKey) {
  auto guard = co_await ageMu().Lock();
  if (!ageKey.empty()) {
    std::vector<std::string> keys{ageKey};
    age::SetGlobalSecretKeys(keys);
  }
  std::string answer;
  try {
    // Quoting affects just the copy given to the parser; the caller's bytes keep their spelling.
    auto r = config::Parse(quoteHexShortIds(std::move(content)));
    if (!r) answer = r.error().Message();
  } catch (const std::exception& e) {
    answer = e.what();
  }
  // Reached after a throwing parse too, since the catch above absorbs standard exceptions, so the
  // key does not linger.
  if (!ageKey.empty()) age::SetGlobalSecretKeys({});
  co_return answer;
}

// The name extends the output's own path, which keeps both in one directory and lets a rename
// replace the output in a single step. The microsecond stamp separates successive imports.
std::string tempProfilePath(const std::string& output) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(DefaultClock().Now().time_since_epoch()).count();
  return fmt::format("{}.{}.tmp", output, us);
}

// Writes everything or reports the first error; later failures do not replace it.
Status writeProfileFile(const std::string& path, std::string_view content, bool sync) {
  BK_TRY(auto fd, openOutputFile(path));
  std::string_view rest = content;
  Error first;
  bool failed = false;
  while (!rest.empty()) {
    // write may accept fewer bytes than offered, so the loop advances by n, and an interrupted
    // call is simply repeated.
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      first = Error(fmt::format("write {}: {}", path, std::strerror(errno)));
      failed = true;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data should be on disk before a rename gives it the final name, or a crash could leave
  // that name on an incomplete file.
  if (!failed && sync && ::fsync(fd.get()) != 0) {
    first = Error(fmt::format("sync {}: {}", path, std::strerror(errno)));
    failed = true;
  }
  // release gives up ownership so the descriptor is not closed twice. The result matters because
  // some file systems report write errors only at close.
  if (::close(fd.release()) != 0 && !failed) {
    first = Error(fmt::format("close {}: {}", path, std::strerror(errno)));
    failed = true;
  }
  if (failed) return std::unexpected(first);
  return {};
}

// On success the temporary file belongs to the caller, who must commit and remove it; on a write
// failure it is removed here.
Result<std::string> writeTempProfile(const std::string& output, std::string_view content) {
  BK_CHECK(makeOutputDirs(dirName(absolutePath(output)), 0750));
  std::string tmp = tempProfilePath(output);
  if (auto st = writeProfileFile(tmp, content, true); !st) {
    (void)removeOutput(tmp);
    return std::unexpected(st.error());
  }
  return tmp;
}

Status copyProfileFile(const std::string& source, const std::string& destination) {
  BK_TRY(auto data, readFile(source));
  return writeProfileFile(destination, data, false);
}

// The copy is the fallback for a refused rename and leaves the temporary file in place, which is
// why callers remove it after either outcome.
Status commitTempProfile(const std::string& temporary, const std::string& output) {
  if (renameOutput(temporary, output)) return {};
  return copyProfileFile(temporary, output);
}

// Identical content leaves the file untouched. That also covers a repaired profile: its stored
// form differs from the incoming bytes, so the comparison in handleImportProfile misses it, but
// this one matches after the repair.
std::string writeProfile(const std::string& output, std::string_view content) {
  if (auto cur = readFile(output); cur && *cur == content) return "";
  auto tmp = writeTempProfile(output, content);
  if (!tmp) return tmp.error().Message();
  auto st = commitTempProfile(*tmp, output);
  (void)removeOutput(*tmp);
  return st ? "" : st.error().Message();
}

// A later call replaces the handler, and an empty one brings back the parse-only path of
// importValidatedProfile.
void setValidateConfigHandler(ValidateConfigHandler h) {
  std::lock_guard lk(g_hookMu);
  g_validateConfig = std::move(h);
}

// The handler validates a file by its path, so the content goes to a temporary file first. The
// output is replaced only when the answer is empty, and the temporary file is removed in both
// cases.
asio::awaitable<std::string> importValidatedProfile(std::string content, std::string output, nlohmann::json setup) {
  auto tmp = writeTempProfile(output, content);
  if (!tmp) co_return tmp.error().Message();
  // Copied under the lock and called outside it, since the call suspends and a mutex must not be
  // held across that.
  ValidateConfigHandler h;
  {
    std::lock_guard lk(g_hookMu);
    h = g_validateConfig;
  }
  std::string answer;
  if (h) {
    setup["profile-path"] = *tmp;
    nlohmann::json params{{"setup", std::move(setup)}};
    answer = co_await h(std::move(params));
  } else {
    // Without the configuration pipeline the setup cannot be prepared:
    // the document still has to parse.
    std::string key = setup.is_object() ? setup.value("age-secret-key", std::string()) : std::string();
    answer = co_await validateProfileContent(content, key);
  }
  if (answer.empty()) {
    if (auto st = commitTempProfile(*tmp, output); !st) answer = st.error().Message();
  }
  (void)removeOutput(*tmp);
  co_return answer;
}

namespace {

// The validation of steps 10 and 12: on failure the geodata repair gets one
// chance; the first failure's text is what the caller reports.
asio::awaitable<std::string> validateWithRepair(std::string& content, const std::string& key) {
  // content is a reference and changes only if the repaired text passes, so the caller writes
  // exactly what was validated.
  std::string first = co_await validateProfileContent(content, key);
  if (first.empty()) co_return first;
  std::string repaired = patchGeodataMode(content);
  if (repaired == content) co_return first;
  std::string second = co_await validateProfileContent(repaired, key);
  if (!second.empty()) co_return first;
  content = std::move(repaired);
  co_return std::string();
}

}  // namespace

// The order of steps matters: both paths are checked before anything is read, unpacking precedes
// the UTF-8 test because compressed bytes would fail it, and the tab patch follows decryption
// because it needs the plain text.
asio::awaitable<std::string> handleImportProfile(ImportProfileParams p) {
  auto roots = importPathRoots();
  if (auto st = checkImportPath(p.source, roots); !st) {
    co_return fmt::format("import source rejected: {}", st.error().Message());
  }
  if (auto st = checkImportPath(p.output, roots); !st) {
    co_return fmt::format("import output rejected: {}", st.error().Message());
  }
  auto read = readFile(p.source);
  if (!read) co_return read.error().Message();
  std::string bytes = std::move(*read);
  if (p.decompress) bytes = decompressProfile(std::move(bytes), p.encodings);
  // Judges the content before decryption; decrypted text is not rejected for bad bytes but
  // repaired in decryptProfile.
  if (!text::ValidUTF8(bytes)) co_return std::string("profile is not valid UTF-8");
  if (!p.ageSecretKey.empty()) {
    std::string plain = co_await decryptProfile(bytes, p.ageSecretKey);
    if (!plain.empty()) bytes = std::move(plain);
  }
  bytes = patchYamlTabs(std::move(bytes));
  // Compared after the tab patch, because the stored file holds patched text and a source with
  // tabs would otherwise always look changed.
  if (auto cur = readFile(p.output); cur && *cur == bytes) co_return std::string();
  // A given setup takes precedence over the validate flag.
  if (p.setup) co_return co_await importValidatedProfile(std::move(bytes), p.output, *p.setup);
  if (p.validate) {
    std::string v = co_await validateWithRepair(bytes, p.ageSecretKey);
    if (!v.empty()) co_return v;
  } else if (!outputExists(p.output)) {
    std::string v = validateProfileShape(bytes);
    if (!v.empty()) co_return fmt::format("import rejected: {}", v);
  } else {
    // An update has a previous profile to lose, so it gets the full parse even without the
    // validate flag, whereas a first import above needs just a plausible shape.
    std::string v = co_await validateWithRepair(bytes, p.ageSecretKey);
    if (!v.empty()) co_return fmt::format("update rejected, previous profile kept: {}", v);
  }
  co_return writeProfile(p.output, bytes);
}

namespace {

// Takes its own copies of the reply function and the data, because it runs on the pool after the
// handler that started it has returned.
asio::awaitable<void> runImport(std::function<void(std::string)> reply, std::string data) {
  auto p = decodeImportProfileParams(data);
  if (!p) {
    reply(p.error().Message());
    co_return;
  }
  std::string answer = co_await handleImportProfile(std::move(*p));
  reply(std::move(answer));
}

}  // namespace

void installImportHandlers() {
  registerHandler("importProfile", [](const Call& c) -> asio::awaitable<void> {
    // File and parse work: off the workers.
    async::Spawn(async::Runtime::Default().Blocking().get_executor(), runImport(c.reply(), c.text()));
    // The handler is finished once the work is queued; the answer comes later from runImport.
    co_return;
  });
}

}  // namespace bk::core
