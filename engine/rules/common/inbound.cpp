/*
 * Builds and evaluates rules on how a connection came in. Factories do the parsing: they split "/"
 * lists, fold case where the values are keywords, and return an error for bad input. Matching is
 * then a plain comparison of one metadata field with the stored values. User-defined names stay
 * case-sensitive, while inbound types and networks are upper-cased before they are recognised.
 */
#include "engine/rules/common/inbound.h"

#include <algorithm>

namespace bk::rules::common {
namespace {

// Returns a view into the caller's text, so the result must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits on "/" and trims each part: "a / b" gives "a" and "b". One empty part fails the whole
// list, so "", "a//b" and "a/" all return empty_error. Duplicates are kept.
Result<std::vector<std::string>> SplitNames(std::string_view payload, const char* empty_error) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = payload.find('/', start);
    // After a trailing "/" start equals the payload size, for which substr returns an empty view
    // instead of throwing. With "a/" the second pass therefore reaches the empty check.
    const std::string_view item =
        TrimSpace(payload.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (item.empty()) return Fail(empty_error);
    out.emplace_back(item);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Changes just ASCII a to z; other bytes pass through untouched.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Result<std::shared_ptr<NameList>> NewNameList(constant::RuleType type, std::string_view payload, std::string adapter,
                                              const char* empty_error) {
  BK_TRY(auto names, SplitNames(payload, empty_error));
  // The names are trimmed copies, while the payload is kept exactly as written.
  return std::make_shared<NameList>(type, std::move(names), std::move(adapter), std::string(payload));
}

}  // namespace

std::pair<bool, std::string> NameList::Match(Metadata& metadata, const RuleMatchHelper&) {
  // InName is the default: a type other than InUser or RematchName also reads this field. The
  // pointer avoids copying the string.
  const std::string* field = &metadata.InName;
  if (type_ == RuleType::InUser) field = &metadata.InUser;
  if (type_ == RuleType::RematchName) field = &metadata.RematchName;
  // Exact and case-sensitive. An empty field cannot match a list from the factories, since
  // SplitNames refuses empty names.
  return Answer(std::find(names_.begin(), names_.end(), *field) != names_.end(), adapter_);
}

Result<std::shared_ptr<NameList>> NewInName(std::string_view payload, std::string adapter) {
  return NewNameList(RuleType::InName, payload, std::move(adapter), "in name couldn't be empty");
}
Result<std::shared_ptr<NameList>> NewInUser(std::string_view payload, std::string adapter) {
  return NewNameList(RuleType::InUser, payload, std::move(adapter), "in user couldn't be empty");
}
Result<std::shared_ptr<NameList>> NewRematchName(std::string_view payload, std::string adapter) {
  return NewNameList(RuleType::RematchName, payload, std::move(adapter), "rematch name couldn't be empty");
}

std::pair<bool, std::string> InType::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Answer(std::find(types_.begin(), types_.end(), metadata.Type) != types_.end(), adapter_);
}

Result<std::shared_ptr<InType>> NewInType(std::string_view payload, std::string adapter) {
  BK_TRY(auto items, SplitNames(payload, "in type couldn't be empty"));
  std::vector<constant::Type> types;
  for (const auto& item : items) {
    const std::string up = Upper(item);
    // This word names two types, so it is expanded here before ParseType sees it: "socks" ends up
    // as SOCKS4 and SOCKS5 in the list.
    if (up == "SOCKS") {
      types.push_back(constant::Type::SOCKS4);
      types.push_back(constant::Type::SOCKS5);
      continue;
    }
    // One unknown type fails the whole rule; the types already collected are dropped.
    BK_TRY(auto t, constant::ParseType(up));
    types.push_back(t);
  }
  // The payload is upper-cased as a whole, so spaces around "/" remain in it.
  return std::make_shared<InType>(std::move(types), std::move(adapter), Upper(payload));
}

std::pair<bool, std::string> NetworkType::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Answer(metadata.NetWork == network_, adapter_);
}

Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view payload, std::string adapter) {
  // Case is folded but spaces are not trimmed, so "tcp" is accepted and " tcp" is refused.
  const std::string up = Upper(payload);
  if (up == "TCP") return std::make_shared<NetworkType>(constant::NetWork::TCP, std::move(adapter));
  if (up == "UDP") return std::make_shared<NetworkType>(constant::NetWork::UDP, std::move(adapter));
  return Fail("unsupported network type, only TCP/UDP");
}

std::pair<bool, std::string> DSCP::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Answer(ranges_.Check(metadata.DSCP), adapter_);
}

Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view payload, std::string adapter) {
  // Parsed wide so that values above 255 are refused rather than wrapped.
  auto wide = utils::NewUnsignedRanges<std::uint32_t>(payload);
  if (!wide) return Fail(Error::Wrap("parse DSCP rule fail", wide.error()));
  std::vector<utils::Range<std::uint8_t>> ranges;
  for (const auto& r : wide->Ranges()) {
    // DSCP is a six-bit field, so 63 is its highest value. A range from 10 to 300 is refused
    // because 300 exceeds it, and what passes fits the narrowing casts below.
    if (r.End() > 63) return Fail("DSCP couldn't be negative or exceed 63");
    ranges.emplace_back(static_cast<std::uint8_t>(r.Start()), static_cast<std::uint8_t>(r.End()));
  }
  // Payload comes before adapter here, the opposite of NameList and InType. Both are strings, so a
  // swap would still compile.
  return std::make_shared<DSCP>(utils::IntRanges<std::uint8_t>(std::move(ranges)), std::string(payload),
                                std::move(adapter));
}

std::shared_ptr<MatchRule> NewMatch(std::string adapter) { return std::make_shared<MatchRule>(std::move(adapter)); }

}  // namespace bk::rules::common
