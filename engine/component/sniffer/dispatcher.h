// Finds the real host name of a connection from its first bytes, so rules
// can match a domain where the connection carried only an IP address (or a
// host the user wants replaced). Built once per configuration; only its
// failure list changes afterwards.
#pragma once

#include "engine/common/lru/lru.h"
#include "engine/common/net/buffered_conn.h"
#include "engine/component/sniffer/base_sniffer.h"
#include "engine/constant/rule.h"
#include "engine/constant/sniffer/sniffer_type.h"
#include "engine/constant/tunnel.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bk::component::sniffer {

using DomainMatcherPtr = std::shared_ptr<const constant::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const constant::IpMatcher>;

struct SnifferConfig {
  bool OverrideDest = false;
  PortRanges Ports;  // empty: the kind's default port
};

struct Config {
  bool Enable = false;
  std::unordered_map<constant::sniffer::Type, SnifferConfig> Sniffers;
  std::vector<DomainMatcherPtr> ForceDomain;
  std::vector<IpMatcherPtr> SkipSrcAddress;
  std::vector<IpMatcherPtr> SkipDstAddress;
  std::vector<DomainMatcherPtr> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

Result<constant::sniffer::SnifferPtr> NewSniffer(constant::sniffer::Type type, bool override_dest, PortRanges ports);

// A valid host name: 1 to 254 bytes (254 only with a final "."), letters,
// digits, "_", "-" and "."; labels of 1 to 63 bytes, no "-" at a label's
// start or end, and at least one letter, "_" or "-".
bool IsDomainName(std::string_view s);

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // A disabled dispatcher without sniffers.
  Dispatcher();

  bool Enable() const { return enable_; }
  // True when a sniffed host was applied to m.
  net::awaitable<bool> TCPSniff(std::shared_ptr<net::BufferedConn> conn, constant::MetadataPtr m);
  // The sender to use for a new flow: the same one, or a sniffing wrapper.
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr& packet, constant::PacketSenderPtr sender);

 private:
  friend std::pair<std::shared_ptr<Dispatcher>, std::optional<Error>> NewDispatcher(const Config& cfg);
  struct configuredSniffer {
    constant::sniffer::SnifferPtr sniffer;
    SnifferConfig config;
  };
  struct Sniffed {
    std::string host;
    const SnifferConfig* config;
  };

  bool shouldOverride(const constant::Metadata& m) const;
  bool forced(const std::string& host) const;
  bool domainCanReplace(const std::string& host) const;
  void replaceDomain(constant::Metadata& m, const std::string& host, bool override_dest) const;
  void cacheSniffFailed(const std::string& key);
  net::awaitable<Result<Sniffed>> sniffDomain(net::BufferedConn& conn, const constant::Metadata& m);

  bool enable_ = false;
  std::vector<configuredSniffer> sniffers_;
  std::vector<DomainMatcherPtr> forceDomain_;
  std::vector<IpMatcherPtr> skipSrcAddress_;
  std::vector<IpMatcherPtr> skipDstAddress_;
  std::vector<DomainMatcherPtr> skipDomain_;
  std::shared_ptr<lru::LruCache<std::string, std::uint8_t>> skipList_;
  bool forceDnsMapping_ = false;
  bool parsePureIp_ = false;
};

using DispatcherPtr = std::shared_ptr<Dispatcher>;

// On an error the dispatcher is the disabled, empty one.
std::pair<DispatcherPtr, std::optional<Error>> NewDispatcher(const Config& cfg);

}  // namespace bk::component::sniffer
