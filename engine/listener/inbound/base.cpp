/*
 * Turns an inbound's listen text and port list into the addresses to open. Base::New parses both
 * once and stores the IP and the ranges; Addresses later expands them into one "host:port" text
 * per port, and RawAddress joins those. Bad input fails in New, before anything is opened.
 */
#include "engine/listener/inbound/base.h"

#include <fmt/format.h>

#include <charconv>

namespace bk::listener::inbound {
namespace {

std::string_view Trim(std::string_view s, std::string_view cut = " \t\r\n") {
  auto b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(cut);
  return s.substr(b, e - b + 1);
}

std::optional<std::uint16_t> Number(std::string_view s) {
  // Brackets are cut off too, so "[7891]" reads as 7891.
  s = Trim(s, " []");
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so the check on p rejects text such as "80x".
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

adapter::inbound::Additions BaseOption::Additions() const {
  return {adapter::inbound::WithInName(NameStr), adapter::inbound::WithSpecialRules(SpecialRules),
          adapter::inbound::WithSpecialProxy(SpecialProxy)};
}

Result<std::vector<PortRange>> ParsePortRanges(std::string_view text) {
  std::string s(Trim(text));
  std::vector<PortRange> out;
  if (s.empty() || s == "*") return out;
  for (auto& c : s) {
    if (c == ',') c = '/';
  }
  std::vector<std::string_view> pieces;
  std::string_view rest(s);
  for (;;) {
    auto at = rest.find('/');
    pieces.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  // Empty pieces count towards the limit, though they are skipped below.
  if (pieces.size() > 28) {
    return Fail("intRanges error, too many ranges to use, maximum support 28 ranges");
  }
  for (auto piece : pieces) {
    piece = Trim(piece);
    if (piece.empty()) continue;
    // Splits at the first dash only: "1-2-3" leaves "2-3", which Number rejects.
    auto dash = piece.find('-');
    std::optional<std::uint16_t> a, b;
    if (dash == std::string_view::npos) {
      a = b = Number(piece);
    } else {
      a = Number(piece.substr(0, dash));
      b = Number(piece.substr(dash + 1));
    }
    if (!a || !b) return Fail(Error::Format("invalid range: {}", piece));
    out.emplace_back(std::min(*a, *b), std::max(*a, *b));
  }
  return out;
}

Result<Base> Base::New(BaseOption& option) {
  // Written into the caller's record, so a copy made afterwards shows the default.
  if (option.Listen.empty()) option.Listen = "0.0.0.0";
  BK_TRY(auto ip, net::IpAddr::Parse(option.Listen));
  BK_TRY(auto ports, ParsePortRanges(option.Port));
  Base b;
  b.name_ = option.NameStr;
  b.special_rules_ = option.SpecialRules;
  b.listen_ = std::move(ip);
  b.ports_ = std::move(ports);
  return b;
}

std::vector<std::string> Base::Addresses() const {
  const auto host = listen_.String();
  const bool v6 = host.find(':') != std::string::npos;
  auto one = [&](unsigned port) { return v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port); };
  std::vector<std::string> out;
  for (const auto& [lo, hi] : ports_) {
    // p is wider than 16 bits because a uint16_t would wrap to 0 after 65535 and the loop would
    // never end.
    for (unsigned p = lo; p <= hi; ++p) out.push_back(one(p));
  }
  if (ports_.empty()) out.push_back(one(0));
  return out;
}

std::string Base::RawAddress() const { return fmt::format("{}", fmt::join(Addresses(), ",")); }

}  // namespace bk::listener::inbound
