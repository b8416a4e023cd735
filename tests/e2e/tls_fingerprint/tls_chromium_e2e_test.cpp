// The "chrome" preset next to the ClientHello of the installed Chromium:
// Chromium is pointed at a loopback listener that only reads the hello.
#include "engine/transport/tls/fingerprint.h"
#include "engine/transport/tls/record_layer.h"
#include "tests/support/peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace bk::tls {
namespace {

bool IsGreaseValue(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

template <class T>
std::vector<uint16_t> Norm(const std::vector<T>& v) {
  std::vector<uint16_t> out;
  for (auto x : v) out.push_back(IsGreaseValue(x) ? 0x0a0a : x);
  return out;
}
std::vector<uint16_t> ExtTypes(const ParsedClientHello& h) {
  std::vector<uint16_t> out;
  for (auto& e : h.extensions) out.push_back(IsGreaseValue(e.type) ? 0x0a0a : e.type);
  return out;
}
std::vector<uint16_t> ShareGroups(const ParsedClientHello& h) {
  std::vector<uint16_t> out;
  for (auto& k : h.keyShares) out.push_back(IsGreaseValue(k.first) ? 0x0a0a : k.first);
  return out;
}

// Listens on loopback; Capture returns the first ClientHello a client sends.
class HelloTrap {
 public:
  HelloTrap() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~HelloTrap() { close(fd_); }
  uint16_t Port() const { return port_; }

  Result<ParsedClientHello> Capture(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return Fail("no connection from the browser");
    int c = accept(fd_, nullptr, nullptr);
    RecordReader rr;
    Bytes hs;
    uint8_t buf[4096];
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, timeoutMs) != 1) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      rr.Feed(ByteView(buf, size_t(n)));
      while (auto rec = rr.Next()) {
        if (!*rec) break;
        hs.insert(hs.end(), (*rec)->body.begin(), (*rec)->body.end());
      }
      if (hs.size() >= 4 && hs.size() >= 4 + ((size_t(hs[1]) << 16) | (size_t(hs[2]) << 8) | hs[3])) break;
    }
    close(c);
    if (hs.empty()) return Fail("the browser sent no hello");
    return ParseClientHello(hs);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(ChromiumHello, ChromePresetFollowsChromiumRules) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  HelloTrap trap;
  support::PeerSpec spec;
  spec.name = "chromium";
  // Every other name fails to resolve, so the browser reaches nothing but
  // the trap; background fetches are off.
  spec.argv = {"/usr/bin/chromium",
               "--headless=new",
               "--no-sandbox",
               "--disable-gpu",
               "--no-first-run",
               "--disable-background-networking",
               "--disable-component-update",
               "--disable-sync",
               "--disable-domain-reliability",
               "--no-pings",
               "--user-data-dir={dir}/profile",
               "--host-resolver-rules=MAP capture.test 127.0.0.1, MAP * ~NOTFOUND",
               fmt::format("https://capture.test:{}/", trap.Port())};
  spec.ready = support::PeerSpec::Ready::kStarted;
  spec.stop_grace = support::Millis(2000);
  auto peer = support::Peer::Start(spec);
  ASSERT_TRUE(peer) << peer.error().Message();
  auto got = trap.Capture(30000);
  (*peer)->Stop();
  ASSERT_TRUE(got) << got.error().Message() << "\n" << (*peer)->Describe();
  const auto& browser = *got;

  auto ours = ParseClientHello(
                  BuildClientHello(SpecFor(GetFingerprint("chrome").first).value(), {"capture.test", {}}).value().Marshal())
                  .value();
  EXPECT_EQ(browser.serverName, "capture.test");
  EXPECT_EQ(Norm(ours.cipherSuites), Norm(browser.cipherSuites));
  EXPECT_EQ(Norm(ours.supportedGroups), Norm(browser.supportedGroups));
  EXPECT_EQ(ShareGroups(ours), ShareGroups(browser));
  EXPECT_EQ(Norm(ours.versions), Norm(browser.versions));
  // The preset is Chrome 133; later Chromium adds GREASE and ML-DSA
  // signature schemes and the trust anchor extension, which are left out.
  std::vector<uint16_t> browserSigs;
  for (auto v : browser.signatureAlgorithms)
    if (!IsGreaseValue(v) && !(v >= 0x0904 && v <= 0x0906)) browserSigs.push_back(v);
  EXPECT_EQ(ours.signatureAlgorithms, browserSigs);
  EXPECT_EQ(ours.alpn, browser.alpn);
  // Both shuffle, so the order is compared by its rules: the same set, a
  // GREASE extension first and last, two GREASE values in all.
  constexpr uint16_t kTrustAnchors = 0xCA34;
  auto a = ExtTypes(ours), b = ExtTypes(browser);
  std::multiset<uint16_t> later(b.begin(), b.end());
  later.erase(kTrustAnchors);
  EXPECT_EQ(std::multiset<uint16_t>(a.begin(), a.end()), later);
  for (auto* t : {&a, &b}) {
    EXPECT_EQ(t->front(), 0x0a0a);
    EXPECT_EQ(t->back(), 0x0a0a);
  }
}

}  // namespace
}  // namespace bk::tls
