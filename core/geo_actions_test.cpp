/*
 * Builds small country, ASN and city databases in a temporary home directory and sends five
 * requests through the dispatcher. The answers come from the default runtime, not from the test's
 * own io_context, so they are gathered under a mutex and awaited before they are compared.
 */
#include "core/geo_actions.h"

#include "core/dispatcher.h"
#include "engine/common/async/runtime.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/component/mmdb/test_writer.h"
#include "engine/constant/path.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

namespace bk::core {
namespace {

namespace fs = std::filesystem;
using component::mmdb::testing::BuildMmdb;
using component::mmdb::testing::Value;

net::IpAddr Ip(const char* s) { return *net::IpAddr::Parse(s); }

void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(GeoActions, CountryAsnAndCityOfTheSameCountryOnly) {
  fs::path home = fs::temp_directory_path() / ("bkgeo-" + std::to_string(::getpid()));
  fs::create_directories(home);
  constant::SetHomeDir(home.string());
  auto country = [](const char* code) {
    return Value::Map({{"country", Value::Map({{"iso_code", Value::Str(code)}})}});
  };
  write(constant::Path().MMDB(), BuildMmdb("GeoLite2-Country", {{Ip("1.2.3.0"), 24, country("de")},
                                                                {Ip("5.6.7.0"), 24, country("FR")}}));
  write(constant::Path().ASN(),
        BuildMmdb("GeoLite2-ASN", {{Ip("1.2.3.0"), 24,
                                    Value::Map({{"autonomous_system_number", Value::U32(3320)},
                                                {"autonomous_system_organization", Value::Str("DTAG")}})}}));
  component::mmdb::ReloadIP();
  component::mmdb::ReloadASN();
  // 1.2.3.x lies in a German city; 5.6.7.x has a city entry of another country.
  write((home / "bkcity.bin").string(),
        writeCityDB({{"DE", "Berlin", "Berlin"}, {"NL", "Noord-Holland", "Amsterdam"}},
                    {{0x010203, 1, 0}, {0x050607, 1, 1}}, {}, 1));

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> got;
  setAnswerSink([&](const ActionResult& r) {
    std::lock_guard lk(mu);
    got[r.id] = std::get<std::string>(r.data);
    cv.notify_all();
  });
  installGeoHandlers();
  boost::asio::io_context io;
  for (auto [id, method, data] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"a", "getIpGeo", "1.2.3.4"}, {"b", "getIpGeo", "5.6.7.8"}, {"c", "getIpGeo", "not an ip"},
           {"d", "getCountryCode", "1.2.3.4"}, {"e", "getCountryCode", "9.9.9.9"}}) {
    async::Spawn(io, handleAction(Action{id, method, nlohmann::json(data)}));
  }
  // This ends when the handlers have returned, which can be before the spawned look-ups have
  // answered.
  io.run();
  {
    std::unique_lock lk(mu);
    // The time limit keeps a lost answer from hanging the test.
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return got.size() == 5; });
  }
  // The sink holds references to locals of this test, so it is removed before they go away.
  setAnswerSink(nullptr);
  EXPECT_EQ(got["a"], R"({"countryCode":"DE","asn":"3320","org":"DTAG","region":"Berlin","city":"Berlin"})");
  // The city row for 5.6.7 says NL while the country is FR, so region and city stay empty; no ASN
  // network covers this address.
  EXPECT_EQ(got["b"], R"({"countryCode":"FR","asn":"","org":"","region":"","city":""})");
  EXPECT_EQ(got["c"], "");
  EXPECT_EQ(got["d"], "de") << "the reader's own letter case";
  EXPECT_EQ(got["e"], "");
  fs::remove_all(home);
}

}  // namespace
}  // namespace bk::core
