/*
 * Answers two address look-ups from the country, ASN and city databases. Each handler only spawns
 * a coroutine on the default runtime and returns; the coroutine takes the set-up lock, parses the
 * address and sends the one reply itself. The country code leads: a city entry counts only when it
 * names the same country.
 */
#include "core/geo_actions.h"

#include "core/dispatcher.h"
#include "core/lifecycle.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/addr.h"
#include "engine/common/text/json_writer.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/constant/path.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace bk::core {

namespace {

namespace asio = boost::asio;

std::string firstCode(const net::IpAddr& ip) {
  auto codes = component::mmdb::IPInstance()->LookupCode(ip);
  return codes.empty() ? std::string() : codes.front();
}

asio::awaitable<void> countryCode(std::string data, std::function<void(std::string)> reply) {
  auto guard = co_await setupMu().Lock();
  auto ip = net::IpAddr::Parse(data);
  reply(ip ? firstCode(*ip) : std::string());
}

asio::awaitable<void> ipGeo(std::string data, std::function<void(std::string)> reply) {
  auto guard = co_await setupMu().Lock();
  auto ip = net::IpAddr::Parse(data);
  if (!ip) {
    // A text that is no address gets an empty reply, not a JSON object with empty fields.
    reply("");
    co_return;
  }
  std::string code = firstCode(*ip);
  // The country reader may give de where the city table has DE; without this the comparison below
  // would fail.
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string asn, org, region, city;
  struct stat st {};
  if (::stat(constant::Path().ASN().c_str(), &st) == 0) {
    auto r = component::mmdb::ASNInstance()->LookupASN(*ip);
    if (!r.number.empty() && r.number != "0") {
      asn = r.number;
      org = r.organization;
    }
  }
  if (!code.empty()) {
    auto bytes = ip->As16();
    if (auto t = cityDatabase().lookupCity(bytes); t && t->code == code) {
      region = t->region;
      city = t->city;
    }
  }
  std::string out;
  text::JsonWriter w(out);
  w.BeginObject().Key("countryCode").String(code).Key("asn").String(asn).Key("org").String(org);
  w.Key("region").String(region).Key("city").String(city).EndObject();
  reply(std::move(out));
}

}  // namespace

CityDatabase& cityDatabase() {
  // Never deleted, so look-ups still running while the process exits keep a valid object.
  static CityDatabase* db = new CityDatabase([] {
    std::string home = constant::Path().HomeDir();
    return home.empty() ? std::string() : constant::JoinPath({home, "bkcity.bin"});
  });
  return *db;
}

void installGeoHandlers() {
  registerHandler("getCountryCode", [](const Call& c) -> asio::awaitable<void> {
    // The coroutine owns its text and reply, since the handler returns before the look-up is done.
    async::Spawn(async::Runtime::Default().NextExecutor(), countryCode(c.text(), c.reply()));
    co_return;
  });
  registerHandler("getIpGeo", [](const Call& c) -> asio::awaitable<void> {
    async::Spawn(async::Runtime::Default().NextExecutor(), ipGeo(c.text(), c.reply()));
    co_return;
  });
}

}  // namespace bk::core
