// Rules on the destination (or source) address.
#pragma once

#include "engine/component/cidr/prefix.h"
#include "engine/rules/common/base.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace bk::rules::common {

class IPCIDR : public Base {
 public:
  IPCIDR(component::cidr::Prefix ipnet, std::string adapter) : ipnet_(std::move(ipnet)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  // The address as written (not masked), "/" and the length.
  std::string Payload() const override { return ipnet_.String(); }
  constant::RuleType RuleType() const override { return is_source_ip_ ? RuleType::SrcIPCIDR : RuleType::IPCIDR; }

  bool IsSourceIP() const { return is_source_ip_; }
  bool NoResolveIP() const { return no_resolve_ip_; }

 private:
  friend std::function<void(IPCIDR&)> WithIPCIDRSourceIP(bool);
  friend std::function<void(IPCIDR&)> WithIPCIDRNoResolve(bool);
  component::cidr::Prefix ipnet_;
  std::string adapter_;
  bool is_source_ip_ = false;
  bool no_resolve_ip_ = false;
};

using IPCIDROption = std::function<void(IPCIDR&)>;
IPCIDROption WithIPCIDRSourceIP(bool b);
IPCIDROption WithIPCIDRNoResolve(bool b);
Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view s, std::string adapter,
                                          std::initializer_list<IPCIDROption> opts = {});

// Compares the address's trailing bits only: 0.0.0.5/8 is every IPv4
// address ending in .5.
class IPSuffix : public Base {
 public:
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return is_source_ip_ ? RuleType::SrcIPSuffix : RuleType::IPSuffix; }

 private:
  friend Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view, std::string, bool, bool);
  std::array<std::uint8_t, 16> ip_bytes_{};
  std::size_t ip_len_ = 0;
  int bits_ = 0;
  std::string payload_;
  std::string adapter_;
  bool is_source_ip_ = false;
  bool no_resolve_ip_ = false;
};

Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string adapter, bool is_src,
                                              bool no_resolve);

// Whether prefix holds ip (zone ignored); families never mix, so an
// IPv4-mapped IPv6 address is outside every IPv4 prefix.
bool PrefixContains(const component::cidr::Prefix& prefix, const net::IpAddr& ip);

}  // namespace bk::rules::common
