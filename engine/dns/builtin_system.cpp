/*
 * Wraps a system client for the given resolver file in a resolver of its own and puts that in the
 * facade's built-in slot. The returned client is the one the slot uses, and it gets the two fixed
 * servers as defaults over the same dialer.
 */
#include "engine/dns/builtin_system.h"

#include "engine/component/resolver/facade.h"
#include "engine/dns/dns_dialer.h"
#include "engine/dns/enhancer.h"
#include "engine/dns/transform.h"

namespace bk::dns {

std::shared_ptr<SystemClient> InstallBuiltinSystemResolver(const std::string& resolv_conf) {
  auto dialer = NewPlainDnsDialer();
  NameServer first;
  first.Addr = "114.114.114.114:53";
  NameServer second;
  second.Addr = "8.8.8.8:53";
  auto defaults = Transform({first, second}, dialer, resolv_conf);
  auto system = std::make_shared<SystemClient>(resolv_conf, dialer, std::move(defaults));
  ResolverConfig rc;
  rc.main = {system};
  resolver::SetBuiltinSystemResolver(std::make_shared<FacadeResolver>(Resolver::New(std::move(rc))));
  return system;
}

}  // namespace bk::dns
