#include "engine/common/convert/converter.h"

#include "engine/common/convert/base64.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <regex>

namespace bk::convert {
namespace {

using V = structure::Value;

V Y(const std::string& text) {
  auto v = structure::FromYaml(YAML::Load(text));
  EXPECT_TRUE(v.has_value());
  return v ? *v : V();
}

// Equality of mappings regardless of key order.
bool Same(const V& a, const V& b) {
  if (a.IsMap() && b.IsMap()) {
    if (a.AsMap().size() != b.AsMap().size()) return false;
    for (const auto& e : a.AsMap()) {
      const V* o = b.Find(e.key.AsString());
      if (o == nullptr || !Same(e.value, *o)) return false;
    }
    return true;
  }
  if (a.IsList() && b.IsList()) {
    if (a.AsList().size() != b.AsList().size()) return false;
    for (std::size_t i = 0; i < a.AsList().size(); ++i) {
      if (!Same(a.AsList()[i], b.AsList()[i])) return false;
    }
    return true;
  }
  return a == b;
}

std::string Show(const V& v) {
  YAML::Emitter out;
  std::function<void(const V&)> emit = [&](const V& x) {
    if (x.IsMap()) {
      out << YAML::BeginMap;
      for (const auto& e : x.AsMap()) {
        out << YAML::Key << e.key.Text() << YAML::Value;
        emit(e.value);
      }
      out << YAML::EndMap;
    } else if (x.IsList()) {
      out << YAML::Flow << YAML::BeginSeq;
      for (const auto& e : x.AsList()) emit(e);
      out << YAML::EndSeq;
    } else if (x.IsString()) {
      out << YAML::DoubleQuoted << x.AsString();
    } else {
      out << x.Text();
    }
  };
  emit(v);
  return out.c_str();
}

// Random User-Agent headers are checked against the list, then masked.
void MaskUserAgent(V& proxy) {
  V* ws = nullptr;
  for (auto& e : proxy.AsMap()) {
    if (e.key.AsString() == "ws-opts") ws = &e.value;
  }
  if (ws == nullptr) return;
  for (auto& e : ws->AsMap()) {
    if (e.key.AsString() != "headers") continue;
    for (auto& h : e.value.AsMap()) {
      if (h.key.AsString() != "User-Agent") continue;
      const auto& all = BrowserUserAgents();
      EXPECT_NE(std::find(all.begin(), all.end(), h.value.AsString()), all.end());
      h.value = V("<ua>");
    }
  }
}

struct Golden {
  const char* link;
  const char* want;  // YAML list of entries
};

TEST(ConverterTest, GoldenLinksOfEveryScheme) {
  const std::vector<Golden> cases = {
      {"ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#HK",
       R"([{name: HK, type: ss, server: 1.2.3.4, port: "8388", cipher: aes-128-gcm, password: pass, udp: true}])"},
      {"ss://aes-256-gcm:pw@h.example:443?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dh&uot=1#A",
       R"([{name: A, type: ss, server: h.example, port: "443", cipher: aes-256-gcm, password: pw, udp: true,
            udp-over-tcp: true, plugin: obfs, plugin-opts: {mode: http, host: h}}])"},
      {"ss://aes-256-gcm:pw@h.example:443?plugin=v2ray-plugin%3Btls%3Bhost%3Dh%3Bpath%3D%2Fp&udp-over-tcp=1",
       R"([{name: "", type: ss, server: h.example, port: "443", cipher: aes-256-gcm, password: pw, udp: true,
            plugin: v2ray-plugin, plugin-opts: {mode: "", host: h, path: /p, tls: true}}])"},
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwd0A1LjYuNy44OjEyMzQ?uot=1#Old",
       R"([{name: Old, type: ss, server: 5.6.7.8, port: "1234", cipher: chacha20-ietf-poly1305, password: pw,
            udp: true}])"},
      {"ssr://MS4xLjEuMTo0NDM6YXV0aF9hZXMxMjhfbWQ1OmFlcy0yNTYtY2ZiOnRsczEuMl90aWNrZXRfYXV0aDpjSGMvP3JlbWFya3M9VWpFJm9iZnNwYXJhbT1ieTVsZUdGdGNHeGw=",
       R"([{name: R1, type: ssr, server: 1.1.1.1, port: "443", cipher: aes-256-cfb, password: pw,
            obfs: tls1.2_ticket_auth, protocol: auth_aes128_md5, udp: true, obfs-param: o.example}])"},
      {"vless://id1@v.example:443?security=reality&pbk=PK&sid=ab&type=grpc&serviceName=svc&flow=XTLS-RPRX-VISION"
       "&sni=s.example&support-x25519mlkem768=1#V",
       R"([{name: V, type: vless, server: v.example, port: "443", uuid: id1, udp: true, tls: true,
            client-fingerprint: chrome, servername: s.example,
            reality-opts: {public-key: PK, short-id: ab, support-x25519mlkem768: true}, xudp: true,
            network: grpc, grpc-opts: {grpc-service-name: svc}, flow: xtls-rprx-vision}])"},
      {"vless://id1@w.example:80?type=ws&path=%2Fws&host=h.example&ed=2048&packetEncoding=packet#W",
       R"([{name: W, type: vless, server: w.example, port: "80", uuid: id1, udp: true, packet-addr: true,
            network: ws, ws-opts: {path: /ws, headers: {User-Agent: <ua>, Host: h.example}, max-early-data: 2048,
            early-data-header-name: Sec-WebSocket-Protocol}}])"},
      {"vless://id1@u.example:80?type=httpupgrade&ed=2048&packetEncoding=none&security=tls&alpn=h2,http/1.1&fp=firefox#U",
       R"([{name: U, type: vless, server: u.example, port: "80", uuid: id1, udp: true, tls: true,
            client-fingerprint: firefox, alpn: [h2, http/1.1], network: ws,
            ws-opts: {path: "", headers: {User-Agent: <ua>, Host: ""}, v2ray-http-upgrade: true,
            v2ray-http-upgrade-fast-open: true}}])"},
      {"vless://id1@x.example:443?type=xhttp&path=/x&mode=auto&extra=%7B%22xPaddingBytes%22%3A%20%22100-1000%22%2C%20"
       "%22sessionPlacement%22%3A%20%22query%22%2C%20%22sessionIDLength%22%3A%208%2C%20%22uplinkChunkSize%22%3A%20"
       "1024.7%2C%20%22xmux%22%3A%20%7B%22maxConnections%22%3A%2016%2C%20%22hKeepAlivePeriod%22%3A%2030%7D%2C%20"
       "%22downloadSettings%22%3A%20%7B%22address%22%3A%20%22d.example%22%2C%20%22port%22%3A%20443%2C%20%22"
       "security%22%3A%20%22TLS%22%2C%20%22tlsSettings%22%3A%20%7B%22alpn%22%3A%20%5B%22h2%22%2C%203%2C%20%22"
       "http%2F1.1%22%5D%7D%7D%2C%20%22noGRPCHeader%22%3A%20false%2C%20%22xPaddingObfsMode%22%3A%20false%7D#X",
       R"([{name: X, type: vless, server: x.example, port: "443", uuid: id1, udp: true, xudp: true, network: xhttp,
            xhttp-opts: {path: /x, mode: auto, x-padding-bytes: 100-1000, x-padding-obfs-mode: false,
              session-placement: query, session-length: "8", uplink-chunk-size: 1024,
              reuse-settings: {max-connections: "16", h-keep-alive-period: 30},
              download-settings: {server: d.example, port: 443, tls: true, alpn: [h2, http/1.1]}}}])"},
      {"vmess://id2@m.example:443?type=http&security=tls&encryption=aes-128-gcm#M",
       R"([{name: M, type: vmess, server: m.example, port: "443", uuid: id2, udp: true, tls: true,
            client-fingerprint: chrome, xudp: true, network: h2, h2-opts: {path: /}, alterId: 0,
            cipher: aes-128-gcm}])"},
      {"vmess://id2@m.example:443?type=tcp&headerType=http&host=hh#M2",
       R"([{name: M2, type: vmess, server: m.example, port: "443", uuid: id2, udp: true, xudp: true, network: http,
            http-opts: {path: [/], headers: {Host: [hh]}}, alterId: 0, cipher: auto}])"},
      {"vmess://eyJ2IjogIjIiLCAicHMiOiAiSiIsICJhZGQiOiAiai5leGFtcGxlIiwgInBvcnQiOiA0NDMsICJpZCI6ICJ1dWlkIiwgImFpZCI6ICIwIiwgInNjeSI6ICJhdXRvIiwgIm5ldCI6ICJ3cyIsICJ0eXBlIjogIm5vbmUiLCAiaG9zdCI6ICJoIiwgInBhdGgiOiAiL3dzP2VkPTIwNDgmeD0xIiwgInRscyI6ICJ0bHMiLCAic25pIjogInMifQ==",
       R"([{name: J, type: vmess, server: j.example, port: 443, uuid: uuid, alterId: "0", udp: true, xudp: true,
            tls: true, skip-cert-verify: false, cipher: auto, servername: s, network: ws,
            ws-opts: {path: "/ws?x=1", headers: {Host: h}, max-early-data: 2048,
            early-data-header-name: Sec-WebSocket-Protocol}}])"},
      {"trojan://pw@t.example:443?type=httpupgrade&path=/p&allowInsecure=1&sni=s#T",
       R"([{name: T, type: trojan, server: t.example, port: "443", password: pw, udp: true, skip-cert-verify: true,
            sni: s, network: ws, ws-opts: {path: /p, headers: {User-Agent: <ua>}, v2ray-http-upgrade: true},
            client-fingerprint: chrome}])"},
      {"tuic://id3:pw@u.example:443?congestion_control=bbr&alpn=h3&disable_sni=1&udp_relay_mode=native#U",
       R"([{name: U, type: tuic, server: u.example, port: "443", udp: true, uuid: id3, password: pw,
            congestion-controller: bbr, alpn: [h3], disable-sni: true, udp-relay-mode: native}])"},
      {"tuic://tok@u.example:443",
       R"([{name: "", type: tuic, server: u.example, port: "443", udp: true, token: tok}])"},
      {"hysteria://h.example:443?peer=p&upmbps=50&downmbps=100&auth=a&insecure=1#H",
       R"([{name: H, type: hysteria, server: h.example, port: "443", sni: p, obfs: "", auth_str: a, protocol: "",
            up: "50", down: "100", skip-cert-verify: true}])"},
      {"hysteria2://user:pass@h2.example:443,20000-30000/?sni=s&obfs=salamander&obfs-password=op#H2",
       R"([{name: H2, type: hysteria2, server: h2.example, port: "443", ports: "443,20000-30000", obfs: salamander,
            obfs-password: op, sni: s, skip-cert-verify: false, fingerprint: "", down: "", up: "",
            password: "user:pass"}])"},
      {"hy2://us:p%3Aw%20@h2.example:443",
       R"([{name: "", type: hysteria2, server: h2.example, port: "443", obfs: "", obfs-password: "", sni: "",
            skip-cert-verify: false, fingerprint: "", down: "", up: "", password: "us:p%3Aw%20"}])"},
      {"hy2://h2.example",
       R"([{name: "", type: hysteria2, server: h2.example, port: "443", obfs: "", obfs-password: "", sni: "",
            skip-cert-verify: false, fingerprint: "", down: "", up: ""}])"},
      {"hy2+realm://tok:en@realm.example:8443/room%201?auth=pw&stun=s1&stun=s2#R",
       R"([{name: R, type: hysteria2, server: realm.example, port: "8443", obfs: "", obfs-password: "", sni: "",
            skip-cert-verify: false, fingerprint: "", down: "", up: "",
            realm-opts: {enable: true, server-url: "https://realm.example:8443", token: "tok:en",
              realm-id: room 1, stun-servers: [s1, s2]}, password: pw}])"},
      {"anytls://user@a.example:443?sni=s&insecure=1",
       R"([{name: "a.example:443", type: anytls, server: a.example, port: "443", username: user, password: user,
            sni: s, fingerprint: "", skip-cert-verify: true, udp: true}])"},
      {"mierus://u:p@m.example?port=2999&port=3000-3010&protocol=TCP&protocol=UDP&profile=prof&multiplexing=HIGH",
       R"([{name: "prof:2999/TCP", type: mieru, server: m.example, transport: TCP, udp: true, username: u,
            password: p, port: 2999, multiplexing: HIGH},
           {name: "prof:3000-3010/UDP", type: mieru, server: m.example, transport: UDP, udp: true, username: u,
            password: p, port-range: 3000-3010, multiplexing: HIGH}])"},
      {"https://dXNlcjpwYXNz@p.example:8443#P",
       R"([{name: P, type: http, server: p.example, port: "8443", username: user, password: pass,
            skip-cert-verify: false, tls: true}])"},
      {"socks5h://u:p@s.example:1080",
       R"([{name: "s.example:1080", type: socks5, server: s.example, port: "1080", username: u, password: p,
            skip-cert-verify: false}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto got = ConvertsV2Ray(c.link);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    V list{V::List{}};
    for (auto p : *got) {
      MaskUserAgent(p);
      list.AsList().push_back(std::move(p));
    }
    EXPECT_TRUE(Same(list, Y(c.want))) << Show(list);
  }
}

// Lines that give no entry, and the less common branches of a scheme.
TEST(ConverterTest, SkippedLinesAndEdgeBranches) {
  const std::vector<Golden> cases = {
      // Plug-in text without ";" writes no plug-in; padded standard base64 user information.
      {"ss://YWVzLTEyOC1nY206cCt3L2Q=@h:1?plugin=obfs-local#S",
       R"([{name: S, type: ss, server: h, port: "1", cipher: aes-128-gcm, password: p+w/d, udp: true}])"},
      {"vmess://eyJwcyI6ICJUIiwgImFkZCI6ICJhIiwgInBvcnQiOiAiNDQzIiwgImlkIjogImkiLCAibmV0IjogInRjcCIsICJ0eXBlIjogImh0dHAiLCAidGxzIjogIiIsICJhbHBuIjogImgyIn0=",
       R"([{name: T, type: vmess, server: a, port: "443", uuid: i, alterId: 0, udp: true, xudp: true, tls: false,
            skip-cert-verify: false, cipher: auto, alpn: [h2], network: http,
            http-opts: {path: [/], headers: {}}}])"},
      {"vmess://eyJwcyI6ICJOIiwgImFkZCI6ICJhIiwgInBvcnQiOiAxLCAiaWQiOiAiaSIsICJuZXQiOiAiaHR0cCIsICJhbHBuIjogImgyIn0=",
       R"([{name: N, type: vmess, server: a, port: 1, uuid: i, alterId: 0, udp: true, xudp: true, tls: false,
            skip-cert-verify: false, cipher: auto, network: h2, h2-opts: {path: /}}])"},
      {"hysteria2://[::1]:443,1000-2000/?sni=s#6",
       nullptr},
      {"ssr://MS4xLjEuMTo0NDM6b3JpZ2luOmFlcy0yNTYtY2ZiOnBsYWluOmNIYw==", nullptr},
      {"ssr://OjoxOjQ0MzpvcmlnaW46YWVzLTI1Ni1jZmI6cGxhaW46Y0hjLz9yZW1hcmtzPWVB", nullptr},
      {"mierus://u:p@m.example?port=1&port=2&protocol=TCP", nullptr},
      {"anytls://user@a.example", nullptr},
      {"vless://u@a:1?type=ws&ed=x#E", nullptr},
      {"ss://bm90LWJhc2U2NA=@h#x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto got = ConvertsV2Ray(c.link);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << Show(got->front());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    V list{V::List{}};
    for (auto p : *got) list.AsList().push_back(std::move(p));
    EXPECT_TRUE(Same(list, Y(c.want))) << Show(list);
  }
}

TEST(ConverterTest, BodiesPlainAndBase64AgreeAndNamesRepeat) {
  const std::string plain =
      "socks5://a.example:1080#HK\r\n\nSOCKS5://b.example:1080#HK   \nhttp://c.example:80#HK\n"
      "wireguard://x@y:1#W\n";
  auto want = ConvertsV2Ray(plain);
  ASSERT_TRUE(want.has_value());
  ASSERT_EQ(want->size(), 3u);
  EXPECT_EQ((*want)[0].Find("name")->AsString(), "HK");
  EXPECT_EQ((*want)[1].Find("name")->AsString(), "HK-01");
  EXPECT_EQ((*want)[2].Find("name")->AsString(), "HK-02");
  std::string wrapped = Base64Encode(plain, false, true);
  wrapped.insert(20, "\r\n");
  for (const std::string& body : {Base64Encode(plain, false, true), Base64Encode(plain, false, false), wrapped}) {
    auto got = ConvertsV2Ray(body);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), want->size());
    for (std::size_t i = 0; i < got->size(); ++i) EXPECT_TRUE(Same((*got)[i], (*want)[i]));
  }

  auto derived = ConvertsV2Ray("socks5://a:1#HK\nsocks5://a:1#HK-01\nsocks5://a:1#HK\n");
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ((*derived)[2].Find("name")->AsString(), "HK-01");
  auto unnamed = ConvertsV2Ray("vless://u@a:1\nvless://u@b:1\n");
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ((*unnamed)[0].Find("name")->AsString(), "");
  EXPECT_EQ((*unnamed)[1].Find("name")->AsString(), "-01");
  // A failed VLESS link still takes its name.
  auto failed = ConvertsV2Ray("vless://u@a#N\nvless://u@a:1#N\n");
  ASSERT_TRUE(failed.has_value());
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].Find("name")->AsString(), "N-01");
}

TEST(ConverterTest, FormatInvalid) {
  for (const std::string& body : std::vector<std::string>{"", "wireguard://a@b:1\n", "hello world", "vless://u@a:1?type=ws&ed=x#E",
                                 Base64Encode("socks5://a.example:1080\xff\xfe", true, false) + "_-"}) {
    auto got = ConvertsV2Ray(body);
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_EQ(got.error().Message(), "convert v2ray subscribe error: format invalid");
  }
}

TEST(ConverterTest, Base64Forms) {
  EXPECT_EQ(*TryDecodeBase64("YWJjZA"), "abcd");
  EXPECT_EQ(*TryDecodeBase64("YWJjZA=="), "abcd");
  EXPECT_EQ(*TryDecodeBase64("-_-_"), "\xfb\xff\xbf");
  EXPECT_EQ(*TryDecodeBase64("-_8"), "\xfb\xff");
  EXPECT_FALSE(TryDecodeBase64("a===").has_value());
  EXPECT_EQ(TryDecodeBase64("@@@@").error().Message(), "invalid base64-encoded string");
  EXPECT_EQ(detail::urlSafe("a+b/c="), "a-b_c=");
}

TEST(ConverterTest, RandomHostAndUserAgent) {
  const std::regex shape(R"(^[a-z0-9]{3}---[a-z0-9]{2}-[a-z0-9]{8}[.-].+$)");
  const std::string a = RandHost(), b = RandHost();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);
  const auto& agents = BrowserUserAgents();
  EXPECT_EQ(agents.size(), 250u);
  for (const auto& ua : agents) {
    EXPECT_TRUE(ua.starts_with("Mozilla/5.0"));
    EXPECT_GE(ua.size(), 93u);
    EXPECT_LE(ua.size(), 164u);
  }
  std::map<std::string, std::vector<std::string>> h{{"User-Agent", {"mine"}}};
  SetUserAgent(h);
  EXPECT_EQ(h["User-Agent"], std::vector<std::string>{"mine"});
  std::map<std::string, std::vector<std::string>> empty;
  SetUserAgent(empty);
  ASSERT_EQ(empty["User-Agent"].size(), 1u);
}

}  // namespace
}  // namespace bk::convert
