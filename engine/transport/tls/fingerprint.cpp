/*
 * Turns a preset name into a ClientHello description in two separate steps. GetFingerprint maps
 * the name to a small identity of client, version and optional seed, and SpecFor matches that
 * identity against fixed strings and runs the builder for its family. The builders fill a spec
 * from literal lists, and their flags only add, drop or place entries. Two values live as long as
 * the process, the seed of "randomized" and the preset behind "random", so repeated lookups of
 * either name agree. A new preset needs both a table row and a branch in SpecFor.
 */
#include "engine/transport/tls/fingerprint.h"

#include "engine/log/log.h"

#include <map>
#include <mutex>
#include <algorithm>
#include <random>

namespace bk::tls {

namespace {

// The map is built on the first call and never freed, so references into it stay valid even while
// other statics are being destroyed. std::less<> lets find() take a string_view without building a
// std::string first.
const std::map<std::string, ClientHelloID, std::less<>>& Table() {
  static const auto* t = [] {
    std::random_device rd;
    // Two draws are joined because random_device yields an unsigned int. The seed is fixed once
    // here, which is why "randomized" keeps one shape until the process ends.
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

// Draws under call_once, so concurrent first callers wait for one result and later callers read it
// without a lock. If the drawn name has no table row, pick stays zero and GetFingerprint reports
// that as no fingerprint.
const ClientHelloID& RandomPick() {
  static std::once_flag once;
  static ClientHelloID pick;
  std::call_once(once, [] {
    // The weights add up to 12, the modulus used for r below. Change both together: with a smaller
    // sum the leftover draws fall through to the default "chrome", and with a larger one the last
    // rows lose their share.
    static const std::pair<const char*, int> kWeights[] = {{"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}};
    std::random_device rd;
    int r = int(rd() % 12);
    const char* name = "chrome";
    // Walks the weights by subtraction. For r = 9, chrome leaves 3, safari leaves 0, and 0 < 2
    // selects ios. So 0-5 give chrome, 6-8 safari, 9-10 ios and 11 firefox.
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

// Marks a GREASE slot in a spec rather than a final value; the tests find real GREASE values at
// these positions once the hello is built.
constexpr uint16_t G = kGreasePlaceholder;
constexpr uint16_t kGroupP521 = 25, kFfdhe2048 = 256, kFfdhe3072 = 257;

// The Chromium family: what changed between the versions the table names.
struct ChromiumShape {
  bool shuffle = false;
  bool padding = false;  // padding extension with BoringSSL's rule
  bool pq = false;       // X25519MLKEM768 offered and shared
  bool newAlps = false;  // ALPS on its current code point
  bool ech = false;      // GREASE ECH
  // On unless a preset says otherwise: OldChromium(false), used for Edge 85 and 360Browser 7.5, is
  // the one case that drops the extension.
  bool alps = true;
};

// Starts from the lists common to the family and applies the flags on top, so a flag left at its
// default yields the plain variant.
ClientHelloSpec Chromium(const ChromiumShape& k) {
  ClientHelloSpec s;
  s.cipherSuites = {G, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                    0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {G,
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
                  ext::kCompressCertificate};
  if (k.alps) s.extensions.push_back(k.newAlps ? ext::kApplicationSettings : ext::kApplicationSettingsOld);
  if (k.ech) s.extensions.push_back(ext::kEncryptedClientHello);
  // The second GREASE entry has to follow the optional ALPS and ECH entries, and padding has to
  // follow it, because the spec closes with GREASE and then padding if there is any.
  s.extensions.push_back(G);
  if (k.padding) s.extensions.push_back(ext::kPadding);
  s.supportedGroups = {G, kGroupX25519, kGroupP256, kGroupP384};
  s.keyShareGroups = {G, kGroupX25519};
  // Inserting at begin() + 1 keeps GREASE in front and puts the hybrid group before X25519, giving
  // {G, hybrid, X25519} for the key shares. Both lists change together so that the group offered
  // as a share is also listed as supported.
  if (k.pq) {
    s.supportedGroups.insert(s.supportedGroups.begin() + 1, kGroupX25519MLKEM768);
    s.keyShareGroups.insert(s.keyShareGroups.begin() + 1, kGroupX25519MLKEM768);
  }
  s.signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  s.alpn = {"h2", "http/1.1"};
  s.versions = {G, 0x0304, 0x0303};
  s.certCompression = {0x0002};
  s.applicationSettings = {"h2"};
  s.shuffleExtensions = k.shuffle;
  // Padding takes two settings, the entry in the extension list and this flag. Each builder here
  // sets both or neither.
  s.boringPadding = k.padding;
  return s;
}

// Differs from the 115_PQ presets in newAlps alone.
ClientHelloSpec Chrome133() { return Chromium({.shuffle = true, .pq = true, .newAlps = true, .ech = true}); }

// Chromium builds before the extension shuffle: a fixed order and the
// padding extension.
ClientHelloSpec OldChromium(bool alps) { return Chromium({.padding = true, .alps = alps}); }

// The pq flag really separates the newer Firefox from the older one, since it controls the
// certificate compression extension as well as the hybrid group.
ClientHelloSpec Firefox(bool pq) {
  ClientHelloSpec s;
  s.cipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                    0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {ext::kServerName,         ext::kExtendedMasterSecret, ext::kRenegotiationInfo,
                  ext::kSupportedGroups,    ext::kEcPointFormats,       ext::kSessionTicket,
                  ext::kAlpn,               ext::kStatusRequest,        ext::kDelegatedCredentials,
                  ext::kKeyShare,           ext::kSupportedVersions,    ext::kSignatureAlgorithms,
                  ext::kPskKeyExchangeModes, ext::kRecordSizeLimit};
  if (pq) s.extensions.push_back(ext::kCompressCertificate);
  // Pushed after the optional entry so that ECH ends the list in both variants.
  s.extensions.push_back(ext::kEncryptedClientHello);
  s.supportedGroups = {kGroupX25519, kGroupP256, kGroupP384, kGroupP521, kFfdhe2048, kFfdhe3072};
  s.keyShareGroups = {kGroupX25519, kGroupP256};
  if (pq) {
    // There is no GREASE in this family, so the hybrid group goes to the very front, not to the
    // second place as in Chromium and Apple.
    s.supportedGroups.insert(s.supportedGroups.begin(), kGroupX25519MLKEM768);
    s.keyShareGroups.insert(s.keyShareGroups.begin(), kGroupX25519MLKEM768);
  }
  s.signatureAlgorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  s.delegatedCredentials = {0x0403, 0x0503, 0x0603, 0x0203};
  s.alpn = {"h2", "http/1.1"};
  s.versions = {0x0304, 0x0303};
  s.certCompression = {0x0001, 0x0002, 0x0003};
  s.recordSizeLimit = 0x4001;
  return s;
}

// Apple's stack: GREASE but a fixed order, CBC suites kept, zlib for
// certificate compression.
ClientHelloSpec Apple(bool pq, bool padding) {
  // Safari 16.0 and iOS 14 both call this with (false, true) and therefore get identical specs;
  // Safari 26.3 uses (true, false).
  ClientHelloSpec s;
  s.cipherSuites = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
                    0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  s.extensions = {G,
                  ext::kServerName,
                  ext::kExtendedMasterSecret,
                  ext::kRenegotiationInfo,
                  ext::kSupportedGroups,
                  ext::kEcPointFormats,
                  ext::kAlpn,
                  ext::kStatusRequest,
                  ext::kSignatureAlgorithms,
                  ext::kSct,
                  ext::kKeyShare,
                  ext::kPskKeyExchangeModes,
                  ext::kSupportedVersions,
                  ext::kCompressCertificate,
                  G};
  if (padding) s.extensions.push_back(ext::kPadding);
  s.supportedGroups = {G, kGroupX25519, kGroupP256, kGroupP384, kGroupP521};
  s.keyShareGroups = {G, kGroupX25519};
  if (pq) {
    s.supportedGroups.insert(s.supportedGroups.begin() + 1, kGroupX25519MLKEM768);
    s.keyShareGroups.insert(s.keyShareGroups.begin() + 1, kGroupX25519MLKEM768);
  }
  s.signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  s.alpn = {"h2", "http/1.1"};
  // Reaches down to TLS 1.0, while the other builders stop at TLS 1.2.
  s.versions = {G, 0x0304, 0x0303, 0x0302, 0x0301};
  s.certCompression = {0x0001};
  s.boringPadding = padding;
  return s;
}

// OkHttp on Android 11: no GREASE, TLS 1.3 and 1.2 only.
ClientHelloSpec Android11() {
  ClientHelloSpec s;
  s.cipherSuites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f,
                    0xc030, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {ext::kServerName,      ext::kExtendedMasterSecret, ext::kRenegotiationInfo,
                  ext::kSupportedGroups, ext::kEcPointFormats,       ext::kSessionTicket,
                  ext::kAlpn,            ext::kStatusRequest,        ext::kSignatureAlgorithms,
                  ext::kKeyShare,        ext::kPskKeyExchangeModes,  ext::kSupportedVersions,
                  ext::kPadding};
  s.supportedGroups = {kGroupX25519, kGroupP256, kGroupP384};
  s.keyShareGroups = {kGroupX25519};
  s.signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  s.alpn = {"h2", "http/1.1"};
  s.versions = {0x0304, 0x0303};
  s.boringPadding = true;
  return s;
}

// One shape per seed: the same seed always gives the same spec. TLS 1.3 is
// always the highest version and P-256 never the first key share.
ClientHelloSpec Randomized(uint64_t seed) {
  // Each draw advances the same generator, so adding, removing or moving a coin() or shuffle
  // changes what existing seeds produce. std::shuffle is not specified draw by draw, so a seed may
  // also give another shape under a different standard library.
  std::mt19937_64 rng(seed);
  auto coin = [&](int percent) { return int(rng() % 100) < percent; };
  ClientHelloSpec s;
  // Decided once and reused for suites, extensions, groups, key shares and versions, so a hello
  // has GREASE in all of them or in none.
  bool grease = coin(50);
  std::vector<uint16_t> suites = {0x1301, 0x1302, 0x1303};
  std::vector<uint16_t> legacy = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d};
  std::shuffle(suites.begin(), suites.end(), rng);
  std::shuffle(legacy.begin(), legacy.end(), rng);
  // Keeps 4 to 10 suites: a draw of 9 gives 4 + 2 = 6. The list holds 10 entries, so this only
  // shortens it; a higher bound would append zero suites.
  legacy.resize(4 + rng() % 7);
  s.cipherSuites = suites;
  s.cipherSuites.insert(s.cipherSuites.end(), legacy.begin(), legacy.end());
  if (grease) s.cipherSuites.insert(s.cipherSuites.begin(), G);
  s.extensions = {ext::kServerName,         ext::kExtendedMasterSecret, ext::kRenegotiationInfo,
                  ext::kSupportedGroups,    ext::kEcPointFormats,       ext::kSignatureAlgorithms,
                  ext::kKeyShare,           ext::kPskKeyExchangeModes,  ext::kSupportedVersions};
  if (coin(70)) s.extensions.push_back(ext::kAlpn);
  if (coin(50)) s.extensions.push_back(ext::kStatusRequest);
  if (coin(50)) s.extensions.push_back(ext::kSct);
  if (coin(50)) s.extensions.push_back(ext::kSessionTicket);
  if (coin(40)) s.extensions.push_back(ext::kCompressCertificate);
  if (coin(30)) s.extensions.push_back(ext::kRecordSizeLimit);
  // Shuffled before GREASE and padding are added, which leaves those in their fixed places at the
  // ends.
  std::shuffle(s.extensions.begin(), s.extensions.end(), rng);
  if (grease) {
    s.extensions.insert(s.extensions.begin(), G);
    s.extensions.push_back(G);
  }
  if (coin(50)) {
    s.extensions.push_back(ext::kPadding);
    s.boringPadding = true;
  }
  s.supportedGroups = {kGroupX25519, kGroupP256, kGroupP384};
  s.keyShareGroups = {kGroupX25519};
  if (coin(50)) {
    s.supportedGroups.insert(s.supportedGroups.begin(), kGroupX25519MLKEM768);
    s.keyShareGroups.insert(s.keyShareGroups.begin(), kGroupX25519MLKEM768);
  }
  if (coin(30)) s.keyShareGroups.push_back(kGroupP256);  // never first
  // Comes after the hybrid and P-256 steps so that GREASE lands in front of them. With every coin
  // won the shares are {G, hybrid, X25519, P-256}.
  if (grease) {
    s.supportedGroups.insert(s.supportedGroups.begin(), G);
    s.keyShareGroups.insert(s.keyShareGroups.begin(), G);
  }
  s.signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  s.alpn = coin(50) ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{"http/1.1"};
  s.versions = {0x0304, 0x0303};
  if (grease) s.versions.insert(s.versions.begin(), G);
  s.certCompression = {0x0002};
  return s;
}

}  // namespace

// Names match exactly, including case. An empty name or "none" is a normal way to ask for no
// fingerprint and returns quietly, while an unknown name logs a warning.
std::pair<ClientHelloID, bool> GetFingerprint(std::string_view name) {
  if (name.empty() || name == "none") return {{}, false};
  // Must be handled before the table lookup, because the table's own "random" row holds an empty
  // identity that would be returned as a success.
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

// Both client and version must match, so an empty identity or an unlisted version ends in the
// error at the bottom.
Result<ClientHelloSpec> SpecFor(const ClientHelloID& id) {
  const auto& c = id.Client;
  const auto& v = id.Version;
  if (c == "Chrome") {
    if (v == "133") return Chrome133();
    if (v == "120") return Chromium({.shuffle = true, .ech = true});
    if (v == "100_PSK") return OldChromium(true);
    if (v == "106") return Chromium({.shuffle = true});
    if (v == "114_PSK") return Chromium({.shuffle = true, .padding = true});
    // The post-quantum presets share the hybrid group this engine speaks.
    if (v == "115_PQ" || v == "115_PQ_PSK") return Chromium({.shuffle = true, .pq = true, .ech = true});
  }
  if (c == "Firefox" && v == "148") return Firefox(true);
  if (c == "Firefox" && v == "120") return Firefox(false);
  if (c == "Safari" && v == "26.3") return Apple(true, false);
  if (c == "Safari" && v == "16.0") return Apple(false, true);
  if (c == "iOS" && v == "14") return Apple(false, true);
  if (c == "Android" && v == "11") return Android11();
  if (c == "Edge" && v == "85") return OldChromium(false);
  if (c == "360Browser" && v == "7.5") return OldChromium(false);
  if (c == "QQBrowser" && v == "11.1") return OldChromium(true);
  // The version is not compared here, but the seed is required: without one the identity falls
  // through to the error.
  if (c == "Randomized" && id.Seed) return Randomized(*id.Seed);
  return Fail(fmt::format("tls: hello preset {} {} is not available", id.Client, id.Version));
}

}  // namespace bk::tls
