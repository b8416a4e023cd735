// The common part of every named inbound of the `listeners` list: its
// option record (name, listen address, port list, rule and proxy
// overrides, routing mark) and the addresses it opens.
#pragma once

#include "engine/adapter/inbound/addition.h"
#include "engine/common/structure/structure.h"
#include "engine/constant/listener.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bk::listener::inbound {

struct BaseOption {
  std::string NameStr;
  std::string Listen;
  std::string Port;
  std::string SpecialRules;
  std::string SpecialProxy;
  int RoutingMark = 0;
  // Set only by programs that build inbounds directly; never decoded.
  std::shared_ptr<constant::InboundListenConfig> ListenConfigForAPI;

  // The inbound name, rule-list override and outbound override, in that
  // order, for every connection the inbound hands on.
  adapter::inbound::Additions Additions() const;
};
BK_STRUCTURE(BaseOption, BK_FIELD(NameStr, R"(inbound:"name")"), BK_FIELD(Listen, R"(inbound:"listen,omitempty")"),
             BK_FIELD(Port, R"(inbound:"port,omitempty")"), BK_FIELD(SpecialRules, R"(inbound:"rule,omitempty")"),
             BK_FIELD(SpecialProxy, R"(inbound:"proxy,omitempty")"),
             BK_FIELD(RoutingMark, R"(inbound:"routing-mark,omitempty")"));

using PortRange = std::pair<std::uint16_t, std::uint16_t>;

// "7890,7892-7893" (or with "/"): at most 28 pieces, reversed pairs put in
// order; an empty text or "*" gives no ranges.
Result<std::vector<PortRange>> ParsePortRanges(std::string_view text);

class Base {
 public:
  // Fills an empty Listen with "0.0.0.0"; the listen text must be an IP
  // literal.
  static Result<Base> New(BaseOption& option);

  const std::string& Name() const { return name_; }
  // Every address to open, in order: each port of each range, or port 0
  // when there are none.
  std::vector<std::string> Addresses() const;
  // Addresses() joined with ",".
  std::string RawAddress() const;

 private:
  std::string name_;
  std::string special_rules_;
  net::IpAddr listen_;
  std::vector<PortRange> ports_;
};

}  // namespace bk::listener::inbound
