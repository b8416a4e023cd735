/*
 * Answers DNS lookups over HTTP as JSON. The handler turns the type text into its number, builds a
 * query message, sends it through the current source's resolver and copies the reply's header
 * flags and sections into the JSON object. Failures before or during the exchange become rendered
 * errors, while a reply with a DNS error code is still a normal answer.
 */
#include "engine/constant/context.h"
#include "engine/hub/route/dns_types.h"
#include "engine/hub/route/render.h"
#include "engine/hub/route/resources.h"
#include "engine/hub/route/source.h"

#include <openssl/rand.h>

#include <unordered_map>

namespace bk::hub::route {

// The lookup is case-sensitive, so "a" gives nullopt where "A" gives 1. The string_view keys point
// at literals, which lets the static table hold them without copies.
std::optional<std::uint16_t> RecordTypeFromText(std::string_view text) {
  static const std::unordered_map<std::string_view, std::uint16_t> kTypes = {
      {"A", 1},         {"NS", 2},          {"MD", 3},          {"MF", 4},       {"CNAME", 5},     {"SOA", 6},
      {"MB", 7},        {"MG", 8},          {"MR", 9},          {"NULL", 10},    {"PTR", 12},      {"HINFO", 13},
      {"MINFO", 14},    {"MX", 15},         {"TXT", 16},        {"RP", 17},      {"AFSDB", 18},    {"X25", 19},
      {"ISDN", 20},     {"RT", 21},         {"NSAPPTR", 23},    {"SIG", 24},     {"KEY", 25},      {"PX", 26},
      {"GPOS", 27},     {"AAAA", 28},       {"LOC", 29},        {"NXT", 30},     {"EID", 31},      {"NIMLOC", 32},
      {"SRV", 33},      {"ATMA", 34},       {"NAPTR", 35},      {"KX", 36},      {"CERT", 37},     {"DNAME", 39},
      {"OPT", 41},      {"APL", 42},        {"DS", 43},         {"SSHFP", 44},   {"IPSECKEY", 45}, {"RRSIG", 46},
      {"NSEC", 47},     {"DNSKEY", 48},     {"DHCID", 49},      {"NSEC3", 50},   {"NSEC3PARAM", 51},
      {"TLSA", 52},     {"SMIMEA", 53},     {"HIP", 55},        {"NINFO", 56},   {"RKEY", 57},     {"TALINK", 58},
      {"CDS", 59},      {"CDNSKEY", 60},    {"OPENPGPKEY", 61}, {"CSYNC", 62},   {"ZONEMD", 63},   {"SVCB", 64},
      {"HTTPS", 65},    {"SPF", 99},        {"UINFO", 100},     {"UID", 101},    {"GID", 102},     {"UNSPEC", 103},
      {"NID", 104},     {"L32", 105},       {"L64", 106},       {"LP", 107},     {"EUI48", 108},   {"EUI64", 109},
      {"TKEY", 249},    {"TSIG", 250},      {"IXFR", 251},      {"AXFR", 252},   {"MAILB", 253},   {"MAILA", 254},
      {"ANY", 255},     {"URI", 256},       {"CAA", 257},       {"AVC", 258},    {"AMTRELAY", 260}, {"TA", 32768},
      {"DLV", 32769}};
  auto it = kTypes.find(text);
  if (it == kTypes.end()) return std::nullopt;
  return it->second;
}

namespace {

// Drops the owner, TTL, class and type fields of the one-line form.
std::string RecordData(const dnsmsg::RR& rr) {
  // Relies on the text form separating its fields with tabs. For n, 300, IN, TXT and "hi" joined
  // by tabs, four steps leave pos at the start of "hi". Tabs inside the data survive, and a line
  // with fewer than four tabs gives an empty string.
  auto s = rr.String();
  std::size_t pos = 0;
  for (int i = 0; i < 4 && pos != std::string::npos; ++i) {
    pos = s.find('\t', pos);
    if (pos != std::string::npos) ++pos;
  }
  return pos == std::string::npos ? std::string{} : s.substr(pos);
}

// Returns an array even for no records; the caller leaves empty sections out.
nlohmann::json Records(const std::vector<dnsmsg::RR>& rrs) {
  auto list = nlohmann::json::array();
  for (const auto& rr : rrs) {
    nlohmann::json r;
    r["TTL"] = rr.ttl;
    r["data"] = RecordData(rr);
    r["name"] = rr.name;
    r["type"] = rr.rtype;
    list.push_back(std::move(r));
  }
  return list;
}

awaitable<void> queryDNS(Request& req, ResponseWriter& w) {
  auto src = GetSource();
  if (!src->HasResolver()) {
    RenderError(w, http::status::internal_server_error, "DNS section is disabled");
    co_return;
  }
  auto name = req.Query("name");
  auto typeText = req.Query("type");
  // Query returns an empty string for both a missing and an empty parameter, so either one asks
  // for A.
  if (typeText.empty()) typeText = "A";
  auto qtype = RecordTypeFromText(typeText);
  if (!qtype) {
    RenderError(w, http::status::bad_request, "invalid query type");
    co_return;
  }
  // The id is filled as raw bytes; being random, it has no byte order to respect.
  std::uint16_t id = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
  auto query = dnsmsg::Message::Query(dnsmsg::Fqdn(name), *qtype, id);
  query.header.recursion_desired = true;
  // The context hangs off Background rather than the request, so the five seconds are the limit
  // set here on the exchange.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto answer = co_await src->Exchange(ctx, std::move(query));
  // Runs before the result is looked at, so that success and failure both release the timeout.
  cancel();
  if (!answer) {
    RenderError(w, http::status::internal_server_error, answer.error().Message());
    co_return;
  }
  const auto& m = *answer;
  nlohmann::json j;
  // A non-zero rcode is reported here with a successful HTTP status; only a failed exchange gives
  // an HTTP error.
  j["Status"] = m.header.rcode;
  auto questions = nlohmann::json::array();
  for (const auto& q : m.question) {
    nlohmann::json e;
    e["Name"] = q.name;
    e["Qtype"] = q.qtype;
    e["Qclass"] = q.qclass;
    questions.push_back(std::move(e));
  }
  j["Question"] = std::move(questions);
  j["TC"] = m.header.truncated;
  j["RD"] = m.header.recursion_desired;
  j["RA"] = m.header.recursion_available;
  j["AD"] = m.header.authenticated_data;
  j["CD"] = m.header.checking_disabled;
  // The three record sections appear only when they hold something, whereas Question is present
  // even as an empty array.
  if (!m.answer.empty()) j["Answer"] = Records(m.answer);
  if (!m.ns.empty()) j["Authority"] = Records(m.ns);
  if (!m.extra.empty()) j["Additional"] = Records(m.extra);
  RenderJSON(w, j);
}

}  // namespace

std::shared_ptr<Router> dnsRouter() {
  auto r = std::make_shared<Router>();
  r->Get("/query", queryDNS);
  return r;
}

}  // namespace bk::hub::route
