// Keeps the engine's own sockets off the TUN: the dialer asks this finder
// for the interface to bind each outbound socket to.
#pragma once

#include "engine/common/net/addr.h"
#include "engine/component/dialer/dialer.h"

#include <functional>
#include <memory>
#include <string>

namespace bk::listener::tun {

// The interface of the main table's default route (IPv4 first), or empty.
std::string CurrentDefaultInterface();

// The interface that holds ip or whose network contains it; empty if none.
std::string InterfaceNameByAddr(const net::IpAddr& ip);

// At most 10 true answers per second, for warnings on the dial path.
bool ShouldLogTun();

class InterfaceFinder final : public dialer::InterfaceFinder {
 public:
  // default_interface: the monitor's current default interface.
  InterfaceFinder(std::string tun_name, std::function<std::string()> default_interface)
      : tun_name_(std::move(tun_name)), default_interface_(std::move(default_interface)) {}
  std::string DefaultInterfaceName(const net::IpAddr& ip) const;
  // Never the TUN's own name: "<invalid>" when nothing else is found, so
  // binding fails instead of looping traffic through the device.
  std::string FindInterfaceName(const net::IpAddr& ip) override;

 private:
  std::string tun_name_;
  std::function<std::string()> default_interface_;
};

// The dialer-wide finder and mark are claimed only from empty and released
// only by their holder.
bool ClaimGlobalInterfaceFinder(const dialer::InterfaceFinderPtr& f);
void ReleaseGlobalInterfaceFinder(const dialer::InterfaceFinderPtr& f);
bool ClaimGlobalRoutingMark(int32_t mark);
void ReleaseGlobalRoutingMark(int32_t mark);

}  // namespace bk::listener::tun
