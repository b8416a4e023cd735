#include "engine/transport/tls/fingerprint.h"

#include "engine/log/log.h"

#include <map>
#include <mutex>
#include <random>

namespace bk::tls {

namespace {

const std::map<std::string, ClientHelloID, std::less<>>& Table() {
  static const auto* t = [] {
    std::random_device rd;
    uint64_t seed = (uint64_t(rd()) << 32) | rd();
    return new std::map<std::string, ClientHelloID, std::less<>>{
        {"random", {}},
        {"chrome", {"Chrome", "133", {}}},
        {"firefox", {"Firefox", "148", {}}},
        {"safari", {"Safari", "26.3", {}}},
        {"ios", {"iOS", "14", {}}},
        {"android", {"Android", "11", {}}},
        {"edge", {"Edge", "85", {}}},
        {"360", {"360Browser", "7.5", {}}},
        {"qq", {"QQBrowser", "11.1", {}}},
        {"chrome120", {"Chrome", "120", {}}},
        {"firefox120", {"Firefox", "120", {}}},
        {"safari16", {"Safari", "16.0", {}}},
        {"chrome_psk", {"Chrome", "100_PSK", {}}},
        {"chrome_psk_shuffle", {"Chrome", "106", {}}},
        {"chrome_padding_psk_shuffle", {"Chrome", "114_PSK", {}}},
        {"chrome_pq", {"Chrome", "115_PQ", {}}},
        {"chrome_pq_psk", {"Chrome", "115_PQ_PSK", {}}},
        {"randomized", {"Randomized", "0", seed}},
    };
  }();
  return *t;
}

const ClientHelloID& RandomPick() {
  static std::once_flag once;
  static ClientHelloID pick;
  std::call_once(once, [] {
    static const std::pair<const char*, int> kWeights[] = {{"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}};
    std::random_device rd;
    int r = int(rd() % 12);
    const char* name = "chrome";
    for (auto& [n, w] : kWeights) {
      if (r < w) {
        name = n;
        break;
      }
      r -= w;
    }
    log::Debugln("initial random HelloID:{}", name);
    auto it = Table().find(name);
    if (it == Table().end()) {
      log::Warnln("error in initial random HelloID:{}", name);
      return;
    }
    pick = it->second;
  });
  return pick;
}

ClientHelloSpec Chrome133() {
  ClientHelloSpec s;
  s.recordVersion = 0x0301;
  s.cipherSuites = {kGreasePlaceholder, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                    0xcca9,             0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {kGreasePlaceholder,
                  ext::kServerName,
                  ext::kExtendedMasterSecret,
                  ext::kRenegotiationInfo,
                  ext::kSupportedGroups,
                  ext::kEcPointFormats,
                  ext::kSessionTicket,
                  ext::kAlpn,
                  ext::kStatusRequest,
                  ext::kSignatureAlgorithms,
                  ext::kSct,
                  ext::kKeyShare,
                  ext::kPskKeyExchangeModes,
                  ext::kSupportedVersions,
                  ext::kCompressCertificate,
                  ext::kApplicationSettings,
                  ext::kEncryptedClientHello,
                  kGreasePlaceholder};
  s.supportedGroups = {kGreasePlaceholder, kGroupX25519MLKEM768, kGroupX25519, kGroupP256, kGroupP384};
  s.keyShareGroups = {kGreasePlaceholder, kGroupX25519MLKEM768, kGroupX25519};
  s.signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  s.alpn = {"h2", "http/1.1"};
  s.versions = {kGreasePlaceholder, 0x0304, 0x0303};
  s.certCompression = {0x0002};
  s.applicationSettings = {"h2"};
  s.shuffleExtensions = true;
  return s;
}

}  // namespace

std::pair<ClientHelloID, bool> GetFingerprint(std::string_view name) {
  if (name.empty() || name == "none") return {{}, false};
  if (name == "random") {
    const auto& p = RandomPick();
    log::Debugln("use initial random HelloID:{}", p.Client);
    return {p, !p.IsZero()};
  }
  auto it = Table().find(name);
  if (it != Table().end()) {
    log::Debugln("use specified fingerprint:{}", it->second.Client);
    return {it->second, true};
  }
  log::Warnln("wrong clientFingerprint:{}", name);
  return {{}, false};
}

Result<ClientHelloSpec> SpecFor(const ClientHelloID& id) {
  if (id.Client == "Chrome" && id.Version == "133") return Chrome133();
  return Fail(fmt::format("tls: hello preset {} {} is not available", id.Client, id.Version));
}

}  // namespace bk::tls
