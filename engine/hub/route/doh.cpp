/*
 * Serves DNS over HTTPS by relaying raw DNS messages. A GET carries the message as base64url in
 * the dns parameter and a POST carries it as the body; both end in one byte vector that goes to
 * the source's relay, and the reply bytes become the response body. Errors are answered as plain
 * text.
 */
#include "engine/constant/context.h"
#include "engine/hub/route/render.h"
#include "engine/hub/route/resources.h"
#include "engine/hub/route/source.h"

namespace bk::hub::route {
namespace {

constexpr std::size_t kMaxQuery = 65535;
constexpr std::size_t kAnswerLimit = 2048;

// base64url without padding (RFC 8484); a "=" or any other foreign byte
// is an error naming its offset.
Result<std::vector<std::uint8_t>> DecodeBase64Url(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int v = val(s[i]);
    if (v < 0) return Failf("illegal base64 data at input byte {}", i);
    // Old bits are left to shift out of the top, since only the low ones are read. At most 12 are
    // pending here, and the cast below keeps eight. "TWE" gives the two bytes "Ma" and leaves two
    // zero bits.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // A lone trailing character, or leftover bits that are not zero.
  if (s.size() % 4 == 1) return Failf("illegal base64 data at input byte {}", s.size() - 1);
  // Makes each byte string have a single spelling: "TWF" leaves the bits 01 and fails at offset 2.
  // The length test above is still needed, because a lone "A" leaves six zero bits.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Failf("illegal base64 data at input byte {}", s.size() - 1);
  return out;
}

}  // namespace

awaitable<void> dohHandler(Request& req, ResponseWriter& w) {
  auto src = GetSource();
  if (!src || !src->HasResolver()) {
    PlainText(w, http::status::internal_server_error, "DNS section is disabled");
    co_return;
  }
  std::vector<std::uint8_t> query;
  if (req.method == "GET") {
    auto q = DecodeBase64Url(req.Query("dns"));
    if (!q) {
      PlainText(w, http::status::internal_server_error, q.error().Message());
      co_return;
    }
    query = std::move(*q);
  } else if (req.method == "POST") {
    // The match is exact, so a value with parameters added is refused.
    if (req.Header("Content-Type") != "application/dns-message") {
      PlainText(w, http::status::internal_server_error, "invalid content-type");
      co_return;
    }
    // Bytes beyond the limit are dropped rather than refused.
    auto n = std::min(req.body.size(), kMaxQuery);
    query.assign(req.body.begin(), req.body.begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    PlainText(w, http::status::method_not_allowed, "method not allowed");
    co_return;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto answer = co_await src->RelayDnsPacket(ctx, std::move(query), kAnswerLimit);
  cancel();
  if (!answer) {
    PlainText(w, http::status::internal_server_error, answer.error().Message());
    co_return;
  }
  w.SetHeader("Content-Type", "application/dns-message");
  w.WriteHeader(http::status::ok);
  w.MutableBody().assign(answer->begin(), answer->end());
}

}  // namespace bk::hub::route
