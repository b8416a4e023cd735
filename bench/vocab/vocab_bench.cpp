// Costs paid per connection: the metadata JSON of connection lists, address
// text forms and parsing the destination.
#include "engine/common/net/addr.h"
#include "engine/constant/metadata.h"

#include <benchmark/benchmark.h>

namespace {

using bk::constant::Metadata;
using bk::net::IpAddr;

// Fills many fields so that encoding and cloning have realistic work. The source is IPv4 and the
// destination IPv6, so the JSON covers both text forms. value() throws if an address does not
// parse.
Metadata Sample() {
  Metadata m;
  m.Type = bk::constant::Type::TUN;
  m.SrcIP = IpAddr::Parse("198.18.0.1").value();
  m.DstIP = IpAddr::Parse("2001:db8:85a3::8a2e:370:7334").value();
  m.SrcPort = 51234;
  m.DstPort = 443;
  m.Host = "www.example.com";
  m.Process = "firefox";
  m.ProcessPath = "/usr/lib/firefox/firefox";
  m.Uid = 1000;
  m.DstGeoIP = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"US"});
  return m;
}

void BM_MetadataJSON(benchmark::State& state) {
  Metadata m = Sample();
  for (auto _ : state) benchmark::DoNotOptimize(m.MarshalJSON());
}
BENCHMARK(BM_MetadataJSON);

void BM_MetadataClone(benchmark::State& state) {
  Metadata m = Sample();
  for (auto _ : state) benchmark::DoNotOptimize(m.Clone());
}
BENCHMARK(BM_MetadataClone);

void BM_IPv6String(benchmark::State& state) {
  // The zero groups make the formatter find and shorten a run to "::".
  IpAddr a = IpAddr::Parse("2001:db8:85a3::8a2e:370:7334").value();
  for (auto _ : state) benchmark::DoNotOptimize(a.String());
}
BENCHMARK(BM_IPv6String);

void BM_SetRemoteAddress(benchmark::State& state) {
  Metadata m;
  // One iteration parses two destinations, a bracketed IPv6 literal and a host name, so the
  // reported time is their sum. The same Metadata is reused throughout.
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.SetRemoteAddress("[2001:db8::1]:443"));
    benchmark::DoNotOptimize(m.SetRemoteAddress("www.example.com:443"));
  }
}
BENCHMARK(BM_SetRemoteAddress);

}  // namespace
