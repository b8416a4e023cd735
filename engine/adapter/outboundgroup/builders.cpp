/*
 * Connects the configuration parser to the code that builds groups and proxy providers.
 * RegisterGroupBuilders prepares two callbacks, one wrapping an adapter as a Proxy and one parsing
 * a provider's entry, and FillGroupBuilders stores closures over them in the builder table.
 * Nothing is built at registration; the closures run when the parser calls them, and they pass
 * failures back as results.
 */
#include "engine/adapter/outboundgroup/builders.h"

#include "engine/adapter/adapter.h"
#include "engine/adapter/outboundgroup/parser.h"
#include "engine/adapter/parser.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/adapter/provider/parser.h"
#include "engine/adapter/provider/override/override_schema.h"
#include "engine/adapter/provider/provider.h"
#include "engine/common/convert/converter.h"
#include "engine/tunnel/tunnel.h"

namespace bk::outboundgroup {

void FillGroupBuilders(config::ProxyBuilders& b, WrapFn wrap, provider::ParseProxyFn parseProxy) {
  // The callbacks are captured by value, since the closures outlive this call. Fields of b that
  // are not assigned here keep their contents.
  b.parse_group = [wrap](const structure::Value& mapping, const config::ProxyTable& proxies,
                         config::ProviderTable& providers, const std::vector<std::string>& allProxies,
                         const std::vector<std::string>& allProviders) -> Result<constant::ProxyPtr> {
    BK_TRY(auto g, ParseProxyGroup(mapping, proxies, providers, allProxies, allProviders));
    return wrap(std::move(g));
  };
  b.parse_provider = [parseProxy](const std::string& name, const structure::Value& mapping)
      -> Result<constant::provider::ProxyProviderPtr> { return provider::ParseProxyProvider(name, mapping, parseProxy); };
  // Turns a ready list of proxies into a provider. The same list goes to the health check and to
  // the provider, so both cover the same members.
  b.compatible_provider = [](const std::string& name, const std::vector<constant::ProxyPtr>& proxies)
      -> Result<constant::provider::ProxyProviderPtr> {
    provider::HealthCheckOption hco;
    hco.Proxies = proxies;
    hco.Timeout = 5000;
    hco.Lazy = true;
    BK_TRY(auto pd, provider::NewCompatibleProvider(name, proxies, provider::NewHealthCheck(std::move(hco))));
    return constant::provider::ProxyProviderPtr(std::move(pd));
  };
  // Builds the selector straight from providers, without a configuration mapping, and hands
  // emptyFallback on in the group's base options.
  b.selector = [wrap](const std::string& name, const std::vector<constant::provider::ProxyProviderPtr>& providers,
                      const constant::ProxyPtr& emptyFallback) -> Result<constant::ProxyPtr> {
    GroupBaseOption base;
    base.Name = name;
    base.Providers = providers;
    base.EmptyFallback = emptyFallback;
    BK_TRY(auto s, NewSelector("", std::move(base), KindOption{}));
    return wrap(std::move(s));
  };
}

void RegisterGroupBuilders() {
  // Works on the current table and stores it back at the end, so fields filled by earlier
  // registrations survive.
  config::ProxyBuilders b = config::GetProxyBuilders();
  auto wrap = [](constant::ProxyAdapterPtr a) -> constant::ProxyPtr { return adapter::NewProxy(std::move(a)); };
  auto parseProxy = [](const structure::Value& mapping, const std::string& name) -> Result<constant::ProxyPtr> {
    // "dialer-proxy" names resolve in the dispatcher's table at dial time.
    outbound::ProxyLookup lookup = [](const std::string& n) -> constant::ProxyAdapterPtr {
      auto table = tunnel::Proxies();
      auto it = table.find(n);
      // An unknown name gives null here and not an error while parsing, so an entry may name a
      // proxy that is added to the table later.
      return it == table.end() ? nullptr : it->second;
    };
    BK_TRY(auto p, adapter::ParseProxy(mapping, {adapter::WithTunnelForAPI(std::move(lookup)),
                                                 adapter::WithProviderName(name)}));
    return constant::ProxyPtr(std::move(p));
  };
  FillGroupBuilders(b, std::move(wrap), std::move(parseProxy));
  config::SetProxyBuilders(std::move(b));
  provider::SetOverrideBuilder(provider::BuildOverrideApplier);
  provider::SetShareLinkConverter(convert::ConvertsV2Ray);
}

}  // namespace bk::outboundgroup
