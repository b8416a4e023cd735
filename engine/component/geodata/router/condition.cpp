/*
 * Turns decoded geo lists into matchers for domains and IP addresses. Domain rules go either into
 * a succinct set plus a row of single matchers, or all into one perfect-hash group; CIDR entries
 * go into one range set. The builders finish their structure before wrapping it in a matcher,
 * whose methods are const and add no rules later. Negation wraps another matcher and flips its
 * answer.
 */
#include "engine/component/geodata/router/condition.h"

#include "engine/component/cidr/ipcidr_set.h"
#include "engine/component/geodata/strmatcher/mph_matcher.h"
#include "engine/component/geodata/strmatcher/strmatcher.h"
#include "engine/component/trie/domain_set.h"

namespace bk::component::geodata::router {

namespace {

namespace sm = strmatcher;

// Empty for a type outside the four known ones; the two domain builders treat that case
// differently.
std::optional<sm::Type> MatcherKind(std::int32_t type) {
  switch (type) {
    case Domain::Plain:
      return sm::Type::Substr;
    case Domain::Regex:
      return sm::Type::Regex;
    case Domain::Domain_:
      return sm::Type::Domain;
    case Domain::Full:
      return sm::Type::Full;
    default:
      return std::nullopt;
  }
}

class succinctDomainMatcher final : public DomainMatcher {
 public:
  succinctDomainMatcher(trie::DomainSetPtr set, std::vector<sm::MatcherPtr> others, int count)
      : set_(std::move(set)), otherMatchers_(std::move(others)), count_(count) {}
  bool ApplyDomain(std::string_view domain) const override {
    // The set is asked first, and the single matchers are tried one after another only when it
    // misses. They get the name as given, so letter case can matter to them.
    if (trie::SetHas(set_, domain)) return true;
    for (const auto& m : otherMatchers_) {
      if (m->Match(domain)) return true;
    }
    return false;
  }
  int Count() const override { return count_; }

 private:
  trie::DomainSetPtr set_;
  std::vector<sm::MatcherPtr> otherMatchers_;
  int count_;
};

class v2rayDomainMatcher final : public DomainMatcher {
 public:
  v2rayDomainMatcher(std::unique_ptr<sm::MphMatcherGroup> g, int count) : matchers_(std::move(g)), count_(count) {}
  bool ApplyDomain(std::string_view domain) const override {
    // A lower-cased copy, since the view can't be changed in place. Only ASCII letters are folded.
    std::string lower(domain);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    // Match returns a collection of hits; only whether it is empty counts here.
    return !matchers_->Match(lower).empty();
  }
  int Count() const override { return count_; }

 private:
  std::unique_ptr<sm::MphMatcherGroup> matchers_;
  int count_;
};

// Count is passed through unchanged, so the negation of an empty list matches every name yet
// reports 0.
class notDomainMatcher final : public DomainMatcher {
 public:
  explicit notDomainMatcher(DomainMatcherPtr inner) : inner_(std::move(inner)) {}
  bool ApplyDomain(std::string_view domain) const override { return !inner_->ApplyDomain(domain); }
  int Count() const override { return inner_->Count(); }

 private:
  DomainMatcherPtr inner_;
};

class geoIPMatcher final : public IPMatcher {
 public:
  geoIPMatcher(std::shared_ptr<cidr::IpCidrSet> set, int count) : cidrSet_(std::move(set)), count_(count) {}
  bool Match(const net::IpAddr& ip) const override { return cidrSet_->IsContain(ip); }
  int Count() const override { return count_; }

 private:
  std::shared_ptr<cidr::IpCidrSet> cidrSet_;
  int count_;
};

class notIPMatcher final : public IPMatcher {
 public:
  explicit notIPMatcher(IPMatcherPtr inner) : inner_(std::move(inner)) {}
  bool Match(const net::IpAddr& ip) const override { return !inner_->Match(ip); }
  int Count() const override { return inner_->Count(); }

 private:
  IPMatcherPtr inner_;
};

// Writes the bytes in decimal, so 0x01 0x0a gives "[1 10]". Without the cast to unsigned char,
// 0xff would come out as -1 where char is signed.
std::string HexBytes(std::string_view b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += std::to_string(static_cast<unsigned char>(b[i]));
  }
  out.push_back(']');
  return out;
}

}  // namespace

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& domains) {
  trie::DomainSetBuilder builder;
  std::vector<sm::MatcherPtr> others;
  for (const auto& d : domains) {
    switch (d.type) {
      case Domain::Plain:
      case Domain::Regex: {
        // The dereference relies on the case labels: both types have a kind in MatcherKind. A
        // pattern that can't be compiled, such as the regex "(", fails the whole group.
        BK_TRY(auto m, sm::New(*MatcherKind(d.type), d.value));
        others.push_back(std::move(m));
        break;
      }
      case Domain::Domain_:
        // The "+." prefix makes the set match the name and its subdomains: "+.example.com" covers
        // example.com and b.example.com but not badexample.com.
        BK_CHECK(builder.Insert("+." + d.value));
        break;
      case Domain::Full:
        BK_CHECK(builder.Insert(d.value));
        break;
      // Entries of unknown type are skipped here, while NewMphMatcherGroup returns an error for
      // them.
      default:
        break;
    }
  }
  return std::make_shared<succinctDomainMatcher>(builder.Build(), std::move(others), static_cast<int>(domains.size()));
}

Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains) {
  auto g = std::make_unique<sm::MphMatcherGroup>();
  for (const auto& d : domains) {
    auto kind = MatcherKind(d.type);
    if (!kind) return Failf("unsupported domain type {}", DomainTypeName(d.type));
    BK_TRY([[maybe_unused]] auto id, g->AddPattern(d.value, *kind));
  }
  // Runs once, after the last AddPattern and before the group is handed to the matcher.
  g->Build();
  return std::make_shared<v2rayDomainMatcher>(std::move(g), static_cast<int>(domains.size()));
}

Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& cidrs) {
  auto set = std::make_shared<cidr::IpCidrSet>();
  for (const auto& c : cidrs) {
    net::IpAddr ip;
    // Only raw IPv4 (4 bytes) or IPv6 (16 bytes) addresses are accepted. The decoder doesn't check
    // the length, so it has to happen here.
    if (c.ip.size() == 4 || c.ip.size() == 16) {
      ip = net::IpAddr::FromBytes({reinterpret_cast<const std::uint8_t*>(c.ip.data()), c.ip.size()});
    } else {
      return Failf("error when loading GeoIP: invalid IP: {}", HexBytes(c.ip));
    }
    // The prefix is an unsigned 32-bit value from the file, and 4294967295 would turn into -1 as
    // an int. Capping at 255 keeps it positive and still beyond 128, the longest valid prefix.
    const int bits = c.prefix > 255 ? 255 : static_cast<int>(c.prefix);
    if (auto st = set->AddIpCidr(cidr::Prefix{ip, bits}); !st) {
      return Fail(Error::Wrap("error when loading GeoIP", st.error()));
    }
  }
  // Must follow the last AddIpCidr, as the matcher only looks up from here on.
  BK_CHECK(set->Merge());
  return std::make_shared<geoIPMatcher>(std::move(set), static_cast<int>(cidrs.size()));
}

DomainMatcherPtr NewNotDomainMatcher(DomainMatcherPtr inner) { return std::make_shared<notDomainMatcher>(std::move(inner)); }
IPMatcherPtr NewNotIPMatcher(IPMatcherPtr inner) { return std::make_shared<notIPMatcher>(std::move(inner)); }

}  // namespace bk::component::geodata::router
