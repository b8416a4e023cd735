// Decoding 10,000 proxy entries into option records, against the time
// yaml-cpp alone takes to parse the same text.
#include "engine/common/structure/structure.h"

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

namespace bench_decoder {

// The nested record, which VmessOption holds as an optional, so that an entry without "ws-opts"
// can be told from one with default values.
struct WSOptions {
  std::string path;
  std::map<std::string, std::string> headers;
  int max_early_data = 0;
};
// Ties each member to its key in the text; the quoted name after "proxy:" is the key, so
// max_early_data is filled from "max-early-data".
BK_STRUCTURE(WSOptions, BK_FIELD(path, R"(proxy:"path,omitempty")"), BK_FIELD(headers, R"(proxy:"headers,omitempty")"),
             BK_FIELD(max_early_data, R"(proxy:"max-early-data,omitempty")"));

// Fields kept in a base class, so the benchmark also covers decoding through inheritance.
struct BasicOption {
  std::string interface_name;
  int routing_mark = 0;
  bool tfo = false;
};
BK_STRUCTURE(BasicOption, BK_FIELD(interface_name, R"(proxy:"interface-name,omitempty")"),
             BK_FIELD(routing_mark, R"(proxy:"routing-mark,omitempty")"), BK_FIELD(tfo, R"(proxy:"tfo,omitempty")"));

struct VmessOption : BasicOption {
  std::string name, server, uuid, cipher, network, servername;
  uint16_t port = 0;
  int alter_id = 0;
  bool tls = false, skip_cert_verify = false, udp = false;
  std::vector<std::string> alpn;
  std::optional<WSOptions> ws_opts;
};
// BK_BASE brings in the fields registered for BasicOption, whose keys stand at the same level of
// the entry as the ones listed here.
BK_STRUCTURE(VmessOption, BK_BASE(BasicOption), BK_FIELD(name, R"(proxy:"name")"), BK_FIELD(server, R"(proxy:"server")"),
             BK_FIELD(port, R"(proxy:"port")"), BK_FIELD(uuid, R"(proxy:"uuid")"),
             BK_FIELD(alter_id, R"(proxy:"alterId")"), BK_FIELD(cipher, R"(proxy:"cipher")"),
             BK_FIELD(udp, R"(proxy:"udp,omitempty")"), BK_FIELD(network, R"(proxy:"network,omitempty")"),
             BK_FIELD(tls, R"(proxy:"tls,omitempty")"),
             BK_FIELD(skip_cert_verify, R"(proxy:"skip-cert-verify,omitempty")"),
             BK_FIELD(servername, R"(proxy:"servername,omitempty")"), BK_FIELD(alpn, R"(proxy:"alpn,omitempty")"),
             BK_FIELD(ws_opts, R"(proxy:"ws-opts,omitempty")"));

std::string Profile(int n) {
  std::string out = "proxies:\n";
  for (int i = 0; i < n; ++i) {
    out += "  - name: node-" + std::to_string(i) +
           "\n    type: vmess\n    server: 203.0.113." + std::to_string(i % 250) +
           "\n    port: " + std::to_string(10000 + i % 50000) +
           "\n    uuid: b831381d-6324-4d53-ad4f-8cda48b30811\n    alterId: 0\n    cipher: auto\n"
           "    udp: true\n    tls: true\n    skip_cert_verify: true\n    servername: example.com\n"
           "    alpn: [h2, http/1.1]\n    network: ws\n    ws-opts:\n      path: /ws\n"
           "      headers:\n        Host: cdn.example\n      max-early-data: 2048\n";
  }
  return out;
}

// The text is built on the first call and kept, so the benchmarks parse identical input. Its 10000
// entries must match the item counts and the reserve below.
const std::string& Text() {
  static const std::string t = Profile(10000);
  return t;
}

// The baseline: what yaml-cpp takes before any decoding. Subtract it from BM_ParseAndDecode to see
// the cost of conversion and decoding.
void BM_YamlParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = YAML::Load(Text());
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_YamlParseOnly)->Unit(benchmark::kMillisecond);

// The full path from text to records: yaml-cpp parses, FromYaml converts the document to the
// decoder's value tree, and Decode fills one record per entry.
void BM_ParseAndDecode(benchmark::State& state) {
  bk::structure::Decoder d({"proxy", true, &bk::structure::DefaultKeyNormalizer()});
  for (auto _ : state) {
    auto doc = YAML::Load(Text());
    auto v = bk::structure::FromYaml(doc);
    std::vector<VmessOption> out;
    // Room for every record up front, so the vector does not reallocate and move filled ones while
    // it grows.
    out.reserve(10000);
    for (const auto& entry : v->Find("proxies")->AsList()) {
      // The record is created in place and decoded into directly, which avoids a copy.
      out.emplace_back();
      if (!d.Decode(entry, &out.back())) state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ParseAndDecode)->Unit(benchmark::kMillisecond);

// Parsing and conversion happen before the loop, so this times the decoder alone on a tree that is
// reused.
void BM_DecodeOnly(benchmark::State& state) {
  bk::structure::Decoder d({"proxy", true, &bk::structure::DefaultKeyNormalizer()});
  auto v = bk::structure::FromYaml(YAML::Load(Text()));
  const auto& list = v->Find("proxies")->AsList();
  for (auto _ : state) {
    for (const auto& entry : list) {
      // A fresh record for each entry, so no value from the previous one remains and allocation of
      // its strings is part of the cost.
      VmessOption o;
      if (!d.Decode(entry, &o)) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(o);
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace bench_decoder
