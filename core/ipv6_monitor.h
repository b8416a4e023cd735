// Watches the host's routes and links and, when the host gains a global
// IPv6 address, gives a running TUN device that has none the default TUN
// IPv6 address by re-creating it.
#pragma once

#include <functional>
#include <string>

namespace bk::core {

// The default TUN IPv6 prefix.
inline constexpr const char* kDefaultTunInet6 = "fdfe:dcba:9876::1/126";

// Whether the host has a global IPv6 address now (unique-local counts,
// link-local does not). Replaceable for tests.
bool hasGlobalIPv6();
void setHasGlobalIPv6(std::function<bool()> check);

// What the monitor needs of the running TUN device; installed by the
// configuration pipeline when the TUN inbound exists.
struct RunningTun {
  // A runtime configuration exists and its TUN device is enabled.
  std::function<bool()> enabled;
  // The TUN settings already hold an IPv6 address.
  std::function<bool()> hasInet6;
  // Sets the TUN settings' IPv6 addresses to prefix and re-creates the device.
  std::function<void(const std::string& prefix)> addInet6AndRecreate;
};
void setRunningTun(RunningTun tun);

// Starts the watch once per process; later calls do nothing. Returns false
// when the netlink subscription could not be made.
bool startIPv6Monitor();

// Re-creates the running TUN with IPv6 when that has become possible.
void ensureRunningTunInet6();

// Queues a re-check; while one is waiting further ones are dropped.
void signalIPv6Change();

}  // namespace bk::core
