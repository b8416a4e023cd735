/*
 * Turns key-file text into identity and recipient objects, and derives recipients from identities.
 * Both list parsers share one line walker, which hands each key line and its number to a callback;
 * the callback picks the concrete type by prefix and appends the result in file order. One bad
 * line fails the whole parse, so a caller gets a full list or an error.
 */
#include "engine/component/age/keys.h"

#include "engine/component/age/hybrid.h"
#include "engine/component/age/x25519.h"

namespace bk::age {
namespace {

// Calls f(line, number) for every line that holds a key; stops at the
// first error.
template <class F>
Status ForEachKeyLine(std::string_view text, F&& f) {
  size_t pos = 0;
  int n = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Counted before the skip below, so blank and comment lines keep reported numbers in step with
    // the file.
    ++n;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    BK_CHECK(f(line, n));
  }
  return Ok();
}

Result<IdentityPtr> ParseIdentity(std::string_view line) {
  if (line.starts_with("AGE-SECRET-KEY-PQ-1")) {
    BK_TRY(auto id, HybridIdentity::Parse(line));
    return id;
  }
  if (line.starts_with("AGE-SECRET-KEY-1")) {
    BK_TRY(auto id, X25519Identity::Parse(line));
    return id;
  }
  // The message leaves the line out because it may hold secret key text.
  return Fail("unknown identity type");
}

Result<RecipientPtr> ParseRecipient(std::string_view line) {
  // Must be tested before "age1", which is a prefix of "age1pq1" and would send hybrid keys to the
  // X25519 parser.
  if (line.starts_with("age1pq1")) {
    BK_TRY(auto r, HybridRecipient::Parse(line));
    return r;
  }
  if (line.starts_with("age1")) {
    BK_TRY(auto r, X25519Recipient::Parse(line));
    return r;
  }
  return Failf("unknown recipient type: {:?}", line);
}

}  // namespace

Result<std::vector<IdentityPtr>> parseIdentities(std::string_view text) {
  std::vector<IdentityPtr> ids;
  BK_CHECK(ForEachKeyLine(text, [&](std::string_view line, int n) -> Status {
    auto id = ParseIdentity(line);
    if (!id) return Fail(Error::Wrapf(id.error(), "error at line {}", n));
    ids.push_back(std::move(*id));
    return Ok();
  }));
  if (ids.empty()) return Fail("no identities found");
  return ids;
}

Result<std::vector<RecipientPtr>> parseRecipients(std::string_view text) {
  std::vector<RecipientPtr> rs;
  BK_CHECK(ForEachKeyLine(text, [&](std::string_view line, int n) -> Status {
    auto r = ParseRecipient(line);
    if (!r) return Fail(Error::Wrapf(r.error(), "error at line {}", n));
    rs.push_back(std::move(*r));
    return Ok();
  }));
  if (rs.empty()) return Fail("no recipients found");
  return rs;
}

Result<RecipientPtr> convertToRecipient(const IdentityPtr& identity) {
  // A null identity fails both casts and reaches the error below, which prints "<nil>" for it.
  if (auto* x = dynamic_cast<const X25519Identity*>(identity.get())) return RecipientPtr(x->Recipient());
  if (auto* h = dynamic_cast<const HybridIdentity*>(identity.get())) return RecipientPtr(h->Recipient());
  return Failf("unexpected identity type: {}", identity ? identity->TypeName() : std::string("<nil>"));
}

}  // namespace bk::age
