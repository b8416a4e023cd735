// Reader of the system hosts file: a parsed copy, re-read only when the
// file's modification time or size changed (checked at most every 5 s
// while the table has entries).
#pragma once

#include "engine/common/clock/clock.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bk::hosts {

struct HostsResult {
  std::vector<std::string> addrs;  // canonical address texts, file order
  std::string canonical_name;
};

class HostsReader {
 public:
  explicit HostsReader(std::string path = "/etc/hosts");
  HostsReader(const HostsReader&) = delete;
  HostsReader& operator=(const HostsReader&) = delete;

  // Empty when the name is absent.
  HostsResult LookupStaticHost(std::string_view host);

 private:
  struct ByName {
    std::vector<std::string> addrs;
    std::string canonical_name;
  };
  void ReadHostsLocked();

  const std::string path_;
  std::mutex mu_;
  std::unordered_map<std::string, ByName> table_;
  SysTime expire_{};
  bool have_stat_ = false;
  std::filesystem::file_time_type mtime_{};
  std::uintmax_t size_ = 0;
};

// The process-wide reader of "/etc/hosts".
HostsResult LookupStaticHost(std::string_view host);

// Canonical text of an IP literal, or empty.
std::string ParseLiteralIP(std::string_view text);
// Lower-case ASCII, and a trailing dot for names that hold a dot.
std::string AbsDomainName(std::string_view name);

}  // namespace bk::hosts
