/*
 * Turns one decoded group entry into a group object, working in a fixed order that decides which
 * error is reported first. Common options are decoded, the empty fallback is checked, the
 * include-all switches are expanded into name lists, and those names are looked up in the proxy
 * and provider tables. Proxies listed directly are wrapped in a provider of their own, which is
 * put ahead of the used ones and added to the caller's table. The type then selects a constructor,
 * with a second decode of the same mapping where that kind has options of its own.
 */
#include "engine/adapter/outboundgroup/parser.h"

#include "engine/adapter/outboundgroup/fallback.h"
#include "engine/adapter/outboundgroup/load_balance.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/adapter/outboundgroup/url_test_group.h"
#include "engine/adapter/provider/provider.h"
#include "engine/common/structure/structure.h"
#include "engine/common/utils/ranges.h"
#include "engine/log/log.h"

namespace bk::outboundgroup {

namespace {

// Options shared by the group kinds. The initial values are what an absent key leaves behind, so a
// changed default here changes each entry that omits the key.
struct GroupCommonOption {
  std::string name;
  std::string type;
  std::vector<std::string> proxies;
  std::vector<std::string> use;
  std::string url;
  // Zero counts as not written; ParseProxyGroup may replace it with 300.
  std::int64_t interval = 0;
  std::int64_t timeout = 0;
  std::int64_t max_failed_times = 0;
  std::string empty_fallback = "COMPATIBLE";
  bool lazy = true;
  bool disable_udp = false;
  std::string filter;
  std::string exclude_filter;
  std::string exclude_type;
  std::string expected_status;
  bool include_all = false;
  bool include_all_proxies = false;
  bool include_all_providers = false;
  bool hidden = false;
  std::string icon;
};
BK_STRUCTURE(GroupCommonOption, BK_FIELD(name, R"(group:"name")"), BK_FIELD(type, R"(group:"type")"),
             BK_FIELD(proxies, R"(group:"proxies,omitempty")"), BK_FIELD(use, R"(group:"use,omitempty")"),
             BK_FIELD(url, R"(group:"url,omitempty")"), BK_FIELD(interval, R"(group:"interval,omitempty")"),
             BK_FIELD(timeout, R"(group:"timeout,omitempty")"),
             BK_FIELD(max_failed_times, R"(group:"max-failed-times,omitempty")"),
             BK_FIELD(empty_fallback, R"(group:"empty-fallback,omitempty")"),
             BK_FIELD(lazy, R"(group:"lazy,omitempty")"), BK_FIELD(disable_udp, R"(group:"disable-udp,omitempty")"),
             BK_FIELD(filter, R"(group:"filter,omitempty")"),
             BK_FIELD(exclude_filter, R"(group:"exclude-filter,omitempty")"),
             BK_FIELD(exclude_type, R"(group:"exclude-type,omitempty")"),
             BK_FIELD(expected_status, R"(group:"expected-status,omitempty")"),
             BK_FIELD(include_all, R"(group:"include-all,omitempty")"),
             BK_FIELD(include_all_proxies, R"(group:"include-all-proxies,omitempty")"),
             BK_FIELD(include_all_providers, R"(group:"include-all-providers,omitempty")"),
             BK_FIELD(hidden, R"(group:"hidden,omitempty")"), BK_FIELD(icon, R"(group:"icon,omitempty")"));

struct SelectorOption {
  std::string default_selected;
};
BK_STRUCTURE(SelectorOption, BK_FIELD(default_selected, R"(group:"default-selected,omitempty")"));

struct URLTestOption {
  std::uint16_t tolerance = 0;
};
BK_STRUCTURE(URLTestOption, BK_FIELD(tolerance, R"(group:"tolerance,omitempty")"));

// An empty strategy selects consistent hashing in NewLoadBalance.
struct LoadBalanceOption {
  std::string strategy;
  std::string hash_key;
};
BK_STRUCTURE(LoadBalanceOption, BK_FIELD(strategy, R"(group:"strategy,omitempty")"),
             BK_FIELD(hash_key, R"(group:"hash-key,omitempty")"));

// One decoder for the common and the kind-specific structs. Weak lets a quoted number such as '50'
// fill an integer field.
const structure::Decoder& GroupDecoder() {
  static const structure::Decoder d(
      {.Tag = "group", .Weak = true, .Normalizer = &structure::DefaultKeyNormalizer()});
  return d;
}

// Strips both ends only. For " 200/204 " b is 1 and e is 7, so 7 characters are kept; a blank
// string gives an empty one.
std::string Trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Keeps the order and any duplicates of names, and stops at the first unknown one.
Result<std::vector<ProxyPtr>> getProxies(const ProxyTable& table, const std::vector<std::string>& names) {
  std::vector<ProxyPtr> out;
  for (const auto& n : names) {
    auto it = table.find(n);
    if (it == table.end()) return Failf("'{}' not found", n);
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<ProxyProviderPtr>> getProviders(const ProviderTable& table, const std::vector<std::string>& names) {
  std::vector<ProxyProviderPtr> out;
  for (const auto& n : names) {
    auto it = table.find(n);
    if (it == table.end()) return Failf("'{}' not found", n);
    // Compatible is the kind of provider made for a group's own proxies and stored under the
    // group's name, so naming such a group in `use` is refused here.
    if (it->second->VehicleType() == constant::provider::VehicleType::Compatible) {
      return Failf("proxy group {} can't contains in `use`", n);
    }
    out.push_back(it->second);
  }
  return out;
}

void addTestUrlToProviders(const std::vector<ProxyProviderPtr>& providers, const std::string& url,
                           const StatusRanges& expected, std::uint32_t interval, const std::string& filter) {
  if (providers.empty() || url.empty()) return;
  // RegisterHealthCheckTask takes the filter before the interval, the reverse of this function's
  // own parameters.
  for (const auto& pd : providers) pd->RegisterHealthCheckTask(url, expected, filter, interval);
}

bool IsGroup(const ProxyPtr& p) {
  // The proxy is a wrapper, so the cast has to look at the adapter inside it; a proxy without an
  // adapter counts as no group.
  auto a = p->Adapter();
  return a != nullptr && dynamic_cast<const ProxyGroup*>(a.get()) != nullptr;
}

}  // namespace

const Error& ErrUnsupportedType() {
  static const Error e("unsupported type");
  return e;
}

Result<std::shared_ptr<GroupBase>> ParseProxyGroup(const structure::Value& mapping, const ProxyTable& proxies,
                                                   ProviderTable& providers,
                                                   const std::vector<std::string>& allProxies,
                                                   const std::vector<std::string>& allProviders) {
  GroupCommonOption opt;
  // The group may have no name yet, so this error alone carries no name prefix of any kind.
  if (!GroupDecoder().Decode(mapping, &opt) || opt.name.empty() || opt.type.empty()) return Fail("format error");
  const std::string& name = opt.name;
  // Puts the group's name in front of an error, as in "g: 'nope' not found".
  auto wrap = [&name](const Error& e) { return Fail(Error::Wrap(name, e)); };

  // This key and the two after it are only logged; parsing goes on as if they were absent.
  if (mapping.Find("routing-mark") != nullptr) {
    log::Errorln("The group [{}] with routing-mark configuration was removed, please set it directly on the proxy instead",
                 name);
  }
  if (mapping.Find("interface-name") != nullptr) {
    log::Errorln(
        "The group [{}] with interface-name configuration was removed, please set it directly on the proxy instead",
        name);
  }
  if (mapping.Find("dialer-proxy") != nullptr) {
    log::Errorln("The group [{}] with dialer-proxy configuration is not allowed, please set it directly on the proxy instead",
                 name);
  }

  // Covers a key written with an empty value, which overrides the struct's default.
  if (opt.empty_fallback.empty()) opt.empty_fallback = "COMPATIBLE";
  auto fb = proxies.find(opt.empty_fallback);
  // A group as fallback gets the same "not found" message as an unknown name.
  if (fb == proxies.end() || IsGroup(fb->second)) {
    return Failf("{}: empty fallback proxy '{}' not found", name, opt.empty_fallback);
  }
  ProxyPtr emptyFallback = fb->second;

  if (opt.include_all) opt.include_all_proxies = opt.include_all_providers = true;
  // Replaces a written `use` list, whereas include-all-proxies adds to the written `proxies`.
  if (opt.include_all_providers) opt.use = allProviders;
  if (opt.include_all_proxies) {
    if (opt.filter.empty()) {
      opt.proxies.insert(opt.proxies.end(), allProxies.begin(), allProxies.end());
    } else {
      auto regs = CompileFilters(opt.filter);
      if (!regs) return wrap(regs.error());
      // Names form the outer loop, so the result follows allProxies and not the order of the
      // patterns.
      for (const auto& n : allProxies) {
        for (const auto& re : *regs) {
          if (re->Find(n)) opt.proxies.push_back(n);
        }
      }
    }
    // Nothing to include is no error when include-all-proxies was asked for: the fallback becomes
    // the only member. Without that switch the check below reports the missing lists.
    if (opt.proxies.empty() && opt.use.empty()) opt.proxies = {opt.empty_fallback};
  }
  if (opt.proxies.empty() && opt.use.empty()) return wrap(Error("`use` or `proxies` missing"));

  // The ranges go to the health checks, while the trimmed text, or "*" when blank, is what the
  // group gets as its expected status.
  auto ranges = utils::NewUnsignedRanges<std::uint16_t>(opt.expected_status);
  if (!ranges) return wrap(ranges.error());
  opt.expected_status = Trim(opt.expected_status);
  if (opt.expected_status.empty()) opt.expected_status = "*";

  std::vector<ProxyProviderPtr> groupProviders;
  if (!opt.use.empty()) {
    auto pds = getProviders(providers, opt.use);
    if (!pds) return wrap(pds.error());
    groupProviders = std::move(*pds);
    if (!opt.url.empty()) {
      // Runs before the default of 300 is applied below, so an interval that was not written
      // reaches these providers as 0.
      addTestUrlToProviders(groupProviders, opt.url, *ranges, static_cast<std::uint32_t>(opt.interval), opt.filter);
    } else {
      // Without a url of its own the group adopts the first non-empty one in `use` order and
      // registers nothing. As this precedes the block for listed proxies, their health check uses
      // the adopted url too.
      for (const auto& pd : groupProviders) {
        if (std::string u = pd->HealthCheckURL(); !u.empty()) {
          opt.url = u;
          break;
        }
      }
      if (opt.url.empty()) opt.url = DefaultTestURL();
    }
  }

  if (!opt.proxies.empty()) {
    auto members = getProxies(proxies, opt.proxies);
    if (!members) return wrap(members.error());
    // Must come before the assignment to providers[name], which would otherwise replace the
    // existing provider.
    if (providers.contains(name)) return wrap(Error("duplicate provider name"));
    if (opt.url.empty()) opt.url = DefaultTestURL();
    // Gives the group's own proxies periodic tests every 300 by default; a select group keeps 0.
    if (opt.type != "select" && opt.type != "relay" && opt.interval == 0) opt.interval = 300;
    provider::HealthCheckOption hco;
    // Copied here because the list itself is moved into the provider a few lines down.
    hco.Proxies = *members;
    hco.Url = opt.url;
    hco.Timeout = static_cast<std::uint32_t>(opt.timeout);
    hco.Interval = static_cast<std::uint32_t>(opt.interval);
    hco.Lazy = opt.lazy;
    hco.ExpectedStatus = *ranges;
    auto pd = provider::NewCompatibleProvider(name, std::move(*members), provider::NewHealthCheck(std::move(hco)));
    if (!pd) return wrap(pd.error());
    // Placed first, so that the listed proxies come before the members of used providers.
    groupProviders.insert(groupProviders.begin(), *pd);
    // From here on the name is taken in the caller's table, even if the type is refused below.
    providers[name] = *pd;
  }

  GroupBaseOption base;
  base.Name = name;
  base.Hidden = opt.hidden;
  base.Icon = opt.icon;
  base.Filter = opt.filter;
  base.ExcludeFilter = opt.exclude_filter;
  base.ExcludeType = opt.exclude_type;
  base.TestTimeout = opt.timeout;
  base.MaxFailedTimes = opt.max_failed_times;
  base.EmptyFallback = emptyFallback;
  base.Providers = std::move(groupProviders);
  KindOption kind;
  kind.TestUrl = opt.url;
  kind.ExpectedStatus = opt.expected_status;
  kind.DisableUDP = opt.disable_udp;

  // Converts a result holding a concrete group into one holding the base class, passing an error
  // through.
  auto up = [](auto r) -> Result<std::shared_ptr<GroupBase>> {
    if (!r) return Fail(r.error());
    return std::shared_ptr<GroupBase>(std::move(*r));
  };
  if (opt.type == "relay") {
    return Fail(Error::WithCause(
        fmt::format("unsupported type: The group [{}] with relay type was removed, please using dialer-proxy instead",
                    name),
        ErrUnsupportedType()));
  }
  // Types are matched exactly, so "Select" ends up in the unsupported error at the bottom.
  if (opt.type == "select") {
    SelectorOption so;
    BK_CHECK(GroupDecoder().Decode(mapping, &so));
    return up(NewSelector(so.default_selected, std::move(base), std::move(kind)));
  }
  if (opt.type == "fallback") return up(NewFallback(std::move(base), std::move(kind)));
  if (opt.type == "url-test") {
    URLTestOption uo;
    BK_CHECK(GroupDecoder().Decode(mapping, &uo));
    return up(NewURLTest(uo.tolerance, std::move(base), std::move(kind)));
  }
  if (opt.type == "load-balance") {
    LoadBalanceOption lo;
    BK_CHECK(GroupDecoder().Decode(mapping, &lo));
    return up(NewLoadBalance(lo.strategy, lo.hash_key, std::move(base), std::move(kind)));
  }
  return Fail(Error::WithCause(fmt::format("unsupported type: {}", opt.type), ErrUnsupportedType()));
}

}  // namespace bk::outboundgroup
