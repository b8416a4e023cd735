// ParseProxy: one `proxies:` entry to a ready Proxy. The entry's "type"
// picks the option record and the constructor; the adapter may then go
// behind the multiplexer ("smux"), and is wrapped in the auto-close
// adapter and the Proxy record.
#pragma once

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/base.h"
#include "engine/common/structure/structure.h"

#include <functional>
#include <string>
#include <vector>

namespace bk::adapter {

struct proxyOption {
  constant::DialerPtr DialerForAPI;
  outbound::ProxyLookup TunnelForAPI;
  std::string ProviderName;
};
using ProxyOption = std::function<void(proxyOption&)>;

ProxyOption WithDialerForAPI(constant::DialerPtr d);
ProxyOption WithTunnelForAPI(outbound::ProxyLookup tunnel);
ProxyOption WithProviderName(std::string name);

Result<std::shared_ptr<Proxy>> ParseProxy(const structure::Value& mapping, const std::vector<ProxyOption>& opts = {});

// Builds the adapter of one kind from the whole entry; basic holds the
// caller's fields, which the kind's record starts from.
using KindConstructor = std::function<Result<outbound::ProxyAdapterPtr>(
    const structure::Decoder& d, const structure::Value& mapping, const outbound::BasicOption& basic)>;
// Installs the constructor of a kind of the table (replacing the
// "unsupported" one of a kind whose protocol was not built).
void RegisterProxyKind(const std::string& type, KindConstructor ctor);

// The multiplex step: given the entry's "smux" mapping and the adapter,
// answers the adapter to use (the same one when the option is off). Until
// the multiplexer installs itself, an enabled "smux" fails as unsupported.
using MuxWrapper = std::function<Result<outbound::ProxyAdapterPtr>(
    const structure::Decoder& d, const structure::Value& smux, outbound::ProxyAdapterPtr adapter)>;
void SetMuxWrapper(MuxWrapper wrap);

// One of the fixed outbounds ("DIRECT", "REJECT", "REJECT-DROP",
// "COMPATIBLE", "PASS", "PASS-RULE") wrapped in a Proxy record.
Result<std::shared_ptr<Proxy>> BuiltinProxy(const std::string& name);

// Fills the configuration parser's built-in and proxy builders; the other
// builders stay as they are. Called once at start.
void RegisterProxyBuilders();

}  // namespace bk::adapter
