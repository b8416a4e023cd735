/*
 * Answers name lookups from an in-memory parse of a hosts file. Each lookup takes the lock, lets
 * ReadHostsLocked decide whether the copy is still current, then searches by normalised name. File
 * names and queried names both go through AbsDomainName, so the two sides compare equal whatever
 * their case or trailing dot.
 */
#include "engine/component/resolver/hosts/hosts.h"

#include "engine/common/net/addr.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace bk::hosts {

namespace {

constexpr std::size_t kLineBuffer = 65536;

// The returned views point into line, so they must be used before the read buffer is shifted.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\r' || line[i] == '\t' || line[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < line.size() && !(line[j] == ' ' || line[j] == '\r' || line[j] == '\t' || line[j] == '\n')) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string ParseLiteralIP(std::string_view text) {
  auto ip = net::IpAddr::Parse(text);
  if (!ip) return {};
  return ip->String();
}

std::string AbsDomainName(std::string_view name) {
  std::string s(name);
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (s.find('.') != std::string::npos && s.back() != '.') s.push_back('.');
  return s;
}

HostsReader::HostsReader(std::string path) : path_(std::move(path)) {}

// Caller holds mu_. Refreshing goes in three stages: the 5 s window, then the time and size
// comparison, then a full parse.
void HostsReader::ReadHostsLocked() {
  SysTime now = DefaultClock().Now();
  // An empty table skips the window, so a file that appears later is noticed at the next lookup.
  if (now < expire_ && !table_.empty()) return;
  std::error_code ec;
  // Taken before the read, so a change made during the parse leaves the older stamp stored and a
  // later check can see the difference.
  auto mtime = std::filesystem::last_write_time(path_, ec);
  bool stat_ok = !ec;
  std::uintmax_t size = stat_ok ? std::filesystem::file_size(path_, ec) : 0;
  stat_ok = stat_ok && !ec;
  if (stat_ok && have_stat_ && mtime == mtime_ && size == size_) {
    expire_ = now + std::chrono::seconds(5);
    return;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path_.c_str(), "rb"), &std::fclose);
  // A missing or unreadable file falls through and yields an empty table. Other failures leave
  // expire_ alone, so the next lookup tries again.
  if (!f && errno != ENOENT && errno != EACCES && errno != EPERM) return;  // keep the old table, retry next time

  std::unordered_map<std::string, ByName> table;
  if (f) {
    // One 64 KiB window: a line that does not fit ends the parse.
    std::vector<char> buf(kLineBuffer);
    std::size_t filled = 0;
    bool eof = false;
    while (true) {
      std::string_view window(buf.data(), filled);
      std::size_t nl = window.find('\n');
      std::string_view line;
      if (nl == std::string_view::npos) {
        if (!eof && filled < buf.size()) {
          std::size_t n = std::fread(buf.data() + filled, 1, buf.size() - filled, f.get());
          if (n == 0) eof = true;
          filled += n;
          continue;
        }
        // At end of file the leftover bytes are a last line without a line feed and are still
        // parsed; a full buffer stops here, keeping the entries read so far.
        if (!eof || filled == 0) break;  // full buffer without a line feed, or nothing left
        line = window;
        filled = 0;
      } else {
        line = window.substr(0, nl);
      }
      std::string_view cut = line.substr(0, line.find('#'));
      auto fields = SplitFields(cut);
      if (fields.size() >= 2) {
        std::string addr = ParseLiteralIP(fields[0]);
        if (!addr.empty()) {
          std::string first = AbsDomainName(fields[1]);
          for (std::size_t i = 1; i < fields.size(); ++i) {
            auto& e = table[AbsDomainName(fields[i])];
            if (e.addrs.empty() && e.canonical_name.empty()) e.canonical_name = first;
            e.addrs.push_back(addr);
          }
        }
      }
      if (nl == std::string_view::npos) break;
      std::size_t used = nl + 1;
      // Moves the unread rest to the front; the ranges can overlap, which memcpy does not allow.
      std::memmove(buf.data(), buf.data() + used, filled - used);
      filled -= used;
    }
  }
  table_ = std::move(table);
  expire_ = now + std::chrono::seconds(5);
  have_stat_ = stat_ok;
  mtime_ = stat_ok ? mtime : std::filesystem::file_time_type{};
  size_ = stat_ok ? size : 0;
}

// The lock covers both refresh and search, and the result is a copy, so it stays valid when a
// later refresh replaces the table.
HostsResult HostsReader::LookupStaticHost(std::string_view host) {
  std::lock_guard lock(mu_);
  ReadHostsLocked();
  if (table_.empty()) return {};
  auto it = table_.find(AbsDomainName(host));
  if (it == table_.end()) return {};
  return HostsResult{it->second.addrs, it->second.canonical_name};
}

HostsResult LookupStaticHost(std::string_view host) {
  static HostsReader reader("/etc/hosts");
  return reader.LookupStaticHost(host);
}

}  // namespace bk::hosts
