/*
 * Decodes YAML and hand-built Value trees into tagged C++ records and checks the filled fields,
 * the exact error texts and the conversions allowed. BK_STRUCTURE ties each member to its tag
 * string; a Decoder is set up with one tag area, a weak flag and an optional key normaliser, and
 * fills a record from a map Value. The fixture test chains two decoders: plugin_opts stays a raw
 * Value in the first pass and is decoded again with the obfs area. The ValueTest cases leave the
 * decoder out and check how FromYaml types scalars and limits alias expansion.
 */
#include "engine/common/structure/structure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace bk::structure {
namespace {

// ShadowSocksOption and VmessOption pull this in through BK_BASE, so one Decode call fills these
// members along with their own.
struct BasicOption {
  std::string interface_name;
  int routing_mark = 0;
  bool tfo = false;
};
BK_STRUCTURE(BasicOption, BK_FIELD(interface_name, R"(proxy:"interface-name,omitempty" group:"interface-name,omitempty")"),
             BK_FIELD(routing_mark, R"(proxy:"routing-mark,omitempty")"), BK_FIELD(tfo, R"(proxy:"tfo,omitempty")"));

struct ShadowSocksOption : BasicOption {
  std::string name, server, password, cipher, plugin;
  uint16_t port = 0;
  bool udp = false;
  Value plugin_opts;  // decoded again by the plug-in
};
BK_STRUCTURE(ShadowSocksOption, BK_BASE(BasicOption), BK_FIELD(name, R"(proxy:"name")"),
             BK_FIELD(server, R"(proxy:"server")"), BK_FIELD(port, R"(proxy:"port")"),
             BK_FIELD(password, R"(proxy:"password")"), BK_FIELD(cipher, R"(proxy:"cipher")"),
             BK_FIELD(udp, R"(proxy:"udp,omitempty")"), BK_FIELD(plugin, R"(proxy:"plugin,omitempty")"),
             BK_FIELD(plugin_opts, R"(proxy:"plugin-opts,omitempty")"));

struct ObfsOption {
  std::string mode, host;
};
BK_STRUCTURE(ObfsOption, BK_FIELD(mode, R"(obfs:"mode")"), BK_FIELD(host, R"(obfs:"host,omitempty")"));

struct V2rayPluginOption {
  std::string mode, host, path;
  bool tls = false, skip_cert_verify = false, mux = false;
  std::map<std::string, std::string> headers;
};
BK_STRUCTURE(V2rayPluginOption, BK_FIELD(mode, R"(obfs:"mode")"), BK_FIELD(host, R"(obfs:"host,omitempty")"),
             BK_FIELD(path, R"(obfs:"path,omitempty")"), BK_FIELD(tls, R"(obfs:"tls,omitempty")"),
             BK_FIELD(skip_cert_verify, R"(obfs:"skip-cert-verify,omitempty")"),
             BK_FIELD(mux, R"(obfs:"mux,omitempty")"), BK_FIELD(headers, R"(obfs:"headers,omitempty")"));

struct WSOptions {
  std::string path;
  std::map<std::string, std::string> headers;
  int max_early_data = 0;
  std::string early_data_header_name;
};
BK_STRUCTURE(WSOptions, BK_FIELD(path, R"(proxy:"path,omitempty")"), BK_FIELD(headers, R"(proxy:"headers,omitempty")"),
             BK_FIELD(max_early_data, R"(proxy:"max-early-data,omitempty")"),
             BK_FIELD(early_data_header_name, R"(proxy:"early-data-header-name,omitempty")"));

struct VmessOption : BasicOption {
  std::string name, server, uuid, cipher, network, servername;
  uint16_t port = 0;
  int alter_id = 0;
  bool tls = false, skip_cert_verify = false, udp = false;
  std::vector<std::string> alpn;
  // Errors inside the nested record carry its key as a path prefix, as in 'ws-opts.headers[Host]'.
  std::optional<WSOptions> ws_opts;
  std::string type;
};
// Keys tagged without omitempty (name, server, port, uuid, alterId, cipher) are required. A map
// that lacks the first two fails with "'' has unset fields: name, server", so a new required key
// here also means extending the YAML in GoldenErrorTexts.
BK_STRUCTURE(VmessOption, BK_BASE(BasicOption), BK_FIELD(name, R"(proxy:"name")"), BK_FIELD(server, R"(proxy:"server")"),
             BK_FIELD(port, R"(proxy:"port")"), BK_FIELD(uuid, R"(proxy:"uuid")"),
             BK_FIELD(alter_id, R"(proxy:"alterId")"), BK_FIELD(cipher, R"(proxy:"cipher")"),
             BK_FIELD(udp, R"(proxy:"udp,omitempty")"), BK_FIELD(network, R"(proxy:"network,omitempty")"),
             BK_FIELD(tls, R"(proxy:"tls,omitempty")"),
             BK_FIELD(skip_cert_verify, R"(proxy:"skip-cert-verify,omitempty" group:"skip-cert-verify,omitempty")"),
             BK_FIELD(servername, R"(proxy:"servername,omitempty")"), BK_FIELD(alpn, R"(proxy:"alpn,omitempty")"),
             BK_FIELD(ws_opts, R"(proxy:"ws-opts,omitempty")"), BK_FIELD(type, R"(proxy:"-")"));

// The settings are tag area, weak conversion and key normaliser, in that order. The normaliser is
// what lets skip_cert_verify match the tag skip-cert-verify.
Decoder ProxyDecoder() { return Decoder({"proxy", true, &DefaultKeyNormalizer()}); }
Decoder ObfsDecoder() { return Decoder({"obfs", true, nullptr}); }

std::vector<Value> LoadFixture() {
  auto doc = YAML::LoadFile(std::string(BK_SOURCE_DIR) + "/engine/common/structure/testdata/proxies.yaml");
  auto v = FromYaml(doc);
  EXPECT_TRUE(v);
  // AsList gives a reference into v, which dies at the end of this function; returning by value
  // copies the list out first.
  return v->Find("proxies")->AsList();
}

TEST(DecoderTest, RealisticProxiesFixture) {
  auto proxies = LoadFixture();
  ASSERT_EQ(proxies.size(), 3u);
  Decoder d = ProxyDecoder();

  ShadowSocksOption ss;
  ss.udp = false;
  // The streamed Decode runs only when the first one has failed, to fetch the message.
  ASSERT_TRUE(d.Decode(proxies[0], &ss)) << d.Decode(proxies[0], &ss).error().Message();
  EXPECT_EQ(ss.name, "ss-obfs");
  EXPECT_EQ(ss.server, "198.51.100.7");
  EXPECT_EQ(ss.port, 8388);
  EXPECT_EQ(ss.password, "p@ss:word");
  EXPECT_TRUE(ss.udp);
  EXPECT_EQ(ss.interface_name, "eth0");  // from the base record
  EXPECT_EQ(ss.routing_mark, 31);        // routing_mark, hex
  ObfsOption obfs;
  ASSERT_TRUE(ObfsDecoder().Decode(ss.plugin_opts, &obfs));
  EXPECT_EQ(obfs.mode, "tls");
  EXPECT_EQ(obfs.host, "bing.com");

  ShadowSocksOption ss2;
  ASSERT_TRUE(d.Decode(proxies[1], &ss2));
  EXPECT_EQ(ss2.port, 443);  // text port, weak
  V2rayPluginOption v2;
  ASSERT_TRUE(ObfsDecoder().Decode(ss2.plugin_opts, &v2));
  EXPECT_EQ(v2.mode, "websocket");
  EXPECT_TRUE(v2.tls);
  EXPECT_TRUE(v2.mux);                // integer 1, weak
  EXPECT_FALSE(v2.skip_cert_verify);  // no normaliser for plug-in options
  EXPECT_EQ(v2.headers.at("custom"), "value");
  EXPECT_EQ(v2.path, "/ray");

  VmessOption vm;
  // Set before the decode, so that the last check can show the field was left alone.
  vm.type = "preset";
  ASSERT_TRUE(d.Decode(proxies[2], &vm)) << d.Decode(proxies[2], &vm).error().Message();
  // 1*512 + 7*64 + 3*8 + 3 = 987.
  EXPECT_EQ(vm.port, 987);  // 0o1733
  EXPECT_EQ(vm.uuid, "b831381d-6324-4d53-ad4f-8cda48b30811");
  EXPECT_TRUE(vm.skip_cert_verify);  // Skip_Cert_Verify
  EXPECT_EQ(vm.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  ASSERT_TRUE(vm.ws_opts);
  EXPECT_EQ(vm.ws_opts->headers.at("Host"), "v2ray.example");
  EXPECT_EQ(vm.ws_opts->max_early_data, 2048);
  EXPECT_EQ(vm.ws_opts->early_data_header_name, "Sec-WebSocket-Protocol");
  EXPECT_EQ(vm.type, "preset");  // "-" is never decoded
}

// Parses inline YAML with the default node budget, so a test can state its input as one line of
// text.
Value Yaml(const std::string& text) {
  auto v = FromYaml(YAML::Load(text));
  EXPECT_TRUE(v);
  return *v;
}

// Compares whole messages, so any change of wording or of the comma that joins several errors
// shows up here. base supplies every required key, which leaves only the error under test; base0
// omits port for the cases that break it.
TEST(DecoderTest, GoldenErrorTexts) {
  const std::string base0 = "{name: a, server: s, uuid: u, alterId: 0, cipher: auto, ";
  const std::string base = base0 + "port: 1, ";
  struct Case {
    std::string yaml;
    // Only one case is strict. There even port: 1 fails, because a signed int is not taken for a
    // uint16, and its error is joined to the one for the null list item.
    bool weak;
    // The route a number takes decides its wording. Quoted '70000' fails in the text parser as
    // "value out of range", while plain 70000 is already an integer and fails the width check,
    // 65535 being the uint16 maximum. -40000 overflows too: sixteen two's-complement bits reach
    // down to -32768 only.
    std::string want;
  } cases[] = {
      {base0 + "port: '70000'}", true, R"(cannot parse 'port' as int: parsing "70000": value out of range)"},
      {base0 + "port: 70000}", true, "'port' value 70000 overflows type 'uint16'"},
      {base0 + "port: -40000}", true, "'port' value -40000 overflows type 'uint16'"},
      {base0 + "port: x1}", true, R"(cannot parse 'port' as int: parsing "x1": invalid syntax)"},
      {base + "ws-opts: {headers: {Host: [a]}}}", true,
       "'ws-opts.headers[Host]' expected type 'string', got unconvertible type 'slice'"},
      {base + "ws-opts: {headers: {Host: ~, X: y}}}", true, "filed ws-opts.headers[Host] invalid"},
      {base + "ws-opts: [1]}", true, "'ws-opts' expected a map, got 'slice'"},
      {base + "alpn: h2}", true, "'alpn' is not a slice"},
      {base + "alpn: [h2, ~]}", false,
       "'port' expected type 'uint16', got unconvertible type 'int','alpn[1]' can not be null"},
      {base + "alpn: [h2, [x]]}", true, "'alpn[1]' expected type 'string', got unconvertible type 'slice'"},
      {base + "tls: 'true'}", true, "'tls' expected type 'bool', got unconvertible type 'string'"},
      {base + "tls: 1.5}", true, "'tls' expected type 'bool', got unconvertible type 'float64'"},
      {"{port: 1.5e10, tls: x, uuid: u, alterId: 0, cipher: auto}", true,
       "'port' value 1.5e+10 overflows type 'uint16',"
       "'tls' expected type 'bool', got unconvertible type 'string',"
       "'' has unset fields: name, server"},
      {"[1, 2]", true, "'' expected a map, got 'slice'"},
  };
  for (const auto& c : cases) {
    Decoder d({"proxy", c.weak, &DefaultKeyNormalizer()});
    VmessOption vm;
    auto st = d.Decode(Yaml(c.yaml), &vm);
    // A case that decodes without an error ends the test here, before error() is read.
    ASSERT_FALSE(st) << c.yaml;
    EXPECT_EQ(st.error().Message(), c.want) << c.yaml;
  }
}

struct Required {
  std::string name, server;
};
BK_STRUCTURE(Required, BK_FIELD(name, R"(proxy:"name")"), BK_FIELD(server, R"(proxy:"server")"));
// Same keys as Required but with omitempty, so an empty map decodes. The default "keep" reveals
// whether a null value overwrites a member.
struct Optional {
  std::string name = "keep", server;
};
BK_STRUCTURE(Optional, BK_FIELD(name, R"(proxy:"name,omitempty")"), BK_FIELD(server, R"(proxy:"server,omitempty")"));

TEST(DecoderTest, UnsetFieldsNullsAndNilDestination) {
  Decoder d = ProxyDecoder();
  Required r;
  auto st = d.Decode(Value(Value::Map{}), &r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "'' has unset fields: name, server");
  Optional o;
  EXPECT_TRUE(d.Decode(Value(Value::Map{}), &o));
  // A key with an empty value keeps the default and counts as present.
  EXPECT_TRUE(d.Decode(Yaml("{name: , server: ~}"), &r));
  EXPECT_TRUE(d.Decode(Yaml("{name:}"), &o));
  EXPECT_EQ(o.name, "keep");
  // A typed null pointer, so the call still names a record type. Decode has to answer with an
  // error rather than write through it.
  Required* none = nullptr;
  auto nil = d.Decode(Value(Value::Map{}), none);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "decode must recive a ptr struct");
}

// Every tag carries omitempty, so a map may name just the members under test and leave out the
// rest.
struct Scalars {
  int64_t i = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  double f = 0;
  float f32 = 0;
  std::string s;
  bool b = false;
};
BK_STRUCTURE(Scalars, BK_FIELD(i, R"(proxy:"i,omitempty")"), BK_FIELD(u16, R"(proxy:"u16,omitempty")"),
             BK_FIELD(u32, R"(proxy:"u32,omitempty")"), BK_FIELD(f, R"(proxy:"f,omitempty")"),
             BK_FIELD(f32, R"(proxy:"f32,omitempty")"), BK_FIELD(s, R"(proxy:"s,omitempty")"),
             BK_FIELD(b, R"(proxy:"b,omitempty")"));

TEST(DecoderTest, WeakConversions) {
  Decoder d = ProxyDecoder();
  Scalars s;
  // Text numbers follow their prefix: "010" is octal 8 and "0x50" is 5*16 = 80. "2.5" becomes a
  // real, and the integer 2 becomes true.
  ASSERT_TRUE(d.Decode(Value::MakeMap({{"i", "010"}, {"u16", "0x50"}, {"u32", -1}, {"f", "2.5"}, {"b", 2}}), &s));
  EXPECT_EQ(s.i, 8);
  EXPECT_EQ(s.u16, 80);
  EXPECT_EQ(s.u32, 0xffffffffu);  // two's-complement bits of the field
  EXPECT_EQ(s.f, 2.5);
  EXPECT_TRUE(s.b);
  // Reals turn into exponent form even when whole (100.0 gives "1E+02"), while integers keep plain
  // digits. The last input is 2^64 - 1, which fits only the unsigned kind.
  struct {
    Value in;
    std::string want;
  } texts[] = {{1.5, "1.5E+00"}, {100.0, "1E+02"}, {123456, "123456"}, {uint64_t{18446744073709551615u}, "18446744073709551615"}};
  for (const auto& t : texts) {
    ASSERT_TRUE(d.Decode(Value::MakeMap({{"s", t.in}}), &s));
    EXPECT_EQ(s.s, t.want);
  }
  // -7.9 is cut toward zero to -7, where rounding down would give -8. MakeMap keeps both entries
  // for the repeated key, and the decoder accepts that.
  ASSERT_TRUE(d.Decode(Value::MakeMap({{"i", -7.9}, {"i", -7.9}}), &s));
  EXPECT_EQ(s.i, -7);
  // 1e39 fits a double but exceeds the largest float, about 3.4e38, so the range check has to use
  // the width of the member.
  auto big = d.Decode(Value::MakeMap({{"f32", "1e39"}}), &s);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), R"(cannot parse 'f32' as int: parsing "1e39": value out of range)");
  auto under = d.Decode(Value::MakeMap({{"i", "1__0"}}), &s);
  ASSERT_FALSE(under);
  // One underscore between digits is accepted where the doubled one above is not: -0b1_01 is
  // binary 101 negated, -5.
  EXPECT_EQ(d.Decode(Value::MakeMap({{"i", "-0b1_01"}}), &s), Ok());
  EXPECT_EQ(s.i, -5);
}

struct Lists {
  std::vector<std::vector<int64_t>> nested;
};
BK_STRUCTURE(Lists, BK_FIELD(nested, R"(proxy:"nested")"));

TEST(DecoderTest, StrictConversions) {
  Decoder d({"proxy", false, nullptr});
  Scalars s;
  auto st = d.Decode(Value::MakeMap({{"f", 3}}), &s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "'f' expected type 'float64', got unconvertible type 'int'");
  // Strict mode takes the unsigned kind for a real but refuses the signed 3 above. A plain 3 in
  // YAML resolves to the signed kind, so it is the refused one.
  EXPECT_TRUE(d.Decode(Value::MakeMap({{"f", uint64_t{3}}}), &s));
  EXPECT_EQ(s.f, 3.0);
  st = d.Decode(Value::MakeMap({{"s", 5}}), &s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "'s' expected type 'string', got unconvertible type 'int'");
  st = d.Decode(Value::MakeMap({{"u16", "80"}}), &s);
  ASSERT_FALSE(st);
  // Without weak conversion a list may not hold nulls, but a list of lists may.
  Lists l;
  ASSERT_TRUE(d.Decode(Yaml("{nested: [[1], ~, [2, 3]]}"), &l));
  ASSERT_EQ(l.nested.size(), 3u);
  // The null keeps its place as an empty list, so the items after it do not shift.
  EXPECT_TRUE(l.nested[1].empty());
  EXPECT_EQ(l.nested[2], (std::vector<int64_t>{2, 3}));
}

// Tries two spellings against the tag skip-cert-verify, which exists in both areas. The underscore
// form matches only with the normaliser; the upper-case form matches with and without it, so
// ignoring case does not depend on the normaliser.
TEST(DecoderTest, KeyMatchingPerArea) {
  Value in = Value::MakeMap({{"skip_cert_verify", true}});
  Value upper = Value::MakeMap({{"SKIP-CERT-VERIFY", true}});
  for (const char* area : {"proxy", "group"}) {
    bool normalised = std::string(area) == "proxy";
    Decoder d({area, true, normalised ? &DefaultKeyNormalizer() : nullptr});
    VmessOption a, b;
    // The result is left unread on purpose: in the proxy area the map lacks required keys such as
    // name, so Decode fails, yet it still fills the member checked below.
    d.Decode(in, &a);
    d.Decode(upper, &b);
    EXPECT_EQ(a.skip_cert_verify, normalised) << area;
    EXPECT_TRUE(b.skip_cert_verify) << area;
  }
}

// The ",remain" tag has no key of its own. It collects the entries that no other member claims, so
// name is absent from rest and two entries are left.
struct WithRemain {
  std::string name;
  std::map<std::string, Value> rest;
};
BK_STRUCTURE(WithRemain, BK_FIELD(name, R"(group:"name")"), BK_FIELD(rest, R"(group:",remain")"));

// Asks for squash on an int, which has no members to merge, in order to provoke the error checked
// below.
struct BadSquash {
  int n = 0;
  std::string name;
};
BK_STRUCTURE(BadSquash, BK_FIELD(n, R"(group:",squash")"), BK_FIELD(name, R"(group:"name")"));

TEST(DecoderTest, RemainderAndSquash) {
  Decoder d({"group", true, nullptr});
  WithRemain r;
  ASSERT_TRUE(d.Decode(Yaml("{name: g, type: select, proxies: [a, b]}"), &r));
  EXPECT_EQ(r.name, "g");
  ASSERT_EQ(r.rest.size(), 2u);
  EXPECT_EQ(r.rest.at("type"), Value("select"));
  EXPECT_EQ(r.rest.at("proxies"), Value::MakeList({"a", "b"}));

  BadSquash b;
  auto st = d.Decode(Yaml("{name: x}"), &b);
  ASSERT_FALSE(st);
  // The message starts with the C++ member name n, as the tag gives no key.
  EXPECT_EQ(st.error().Message(), "n: unsupported type for squash: int");
  EXPECT_EQ(b.name, "x");  // the rest still decoded
}

// A text given for a byte vector is read as base64 instead of being copied byte for byte.
struct Bytes {
  std::vector<uint8_t> key;
};
BK_STRUCTURE(Bytes, BK_FIELD(key, R"(proxy:"key")"));

struct Port {
  uint16_t v = 0;
  // The decoder hands a text value to this method and appends a returned error to its own message,
  // after "cannot parse 'port' as unsupported: ". On failure v keeps its old value.
  Status UnmarshalText(std::string_view s) {
    if (s == "http") {
      v = 80;
      return Ok();
    }
    return Failf("unknown port name {}", s);
  }
};
struct Named {
  Port port;
};
BK_STRUCTURE(Named, BK_FIELD(port, R"(proxy:"port")"));

TEST(DecoderTest, Base64AndTextForms) {
  Decoder d = ProxyDecoder();
  Bytes b;
  // The line break inside the text is skipped, so wrapped base64 still decodes.
  ASSERT_TRUE(d.Decode(Value::MakeMap({{"key", "aGVs\nbG8="}}), &b));
  EXPECT_EQ(std::string(b.key.begin(), b.key.end()), "hello");
  // Byte positions count from zero, so the '*' after the first letter is byte 1.
  auto st = d.Decode(Value::MakeMap({{"key", "a*=="}}), &b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "try decode 'key' by base64 error: illegal base64 data at input byte 1");
  std::vector<uint8_t> direct;
  // DecodeValue converts a single value without a record around it; the first argument is the name
  // used in errors.
  auto wrapped = d.DecodeValue("key", Value("!"), direct);
  ASSERT_FALSE(wrapped);
  EXPECT_TRUE(wrapped.error().HasCause());  // the decoder's own error stays attached

  Named n;
  ASSERT_TRUE(d.Decode(Value::MakeMap({{"port", "http"}}), &n));
  EXPECT_EQ(n.port.v, 80);
  st = d.Decode(Value::MakeMap({{"port", "gopher"}}), &n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot parse 'port' as unsupported: unknown port name gopher");
}

// Every text is parsed as the value under v, so the empty one stands for a key with no value and
// gives null. 9223372036854775808 is 2^63, one past the int64 maximum, and becomes unsigned. "0x"
// and "1e" lack the digits their form needs and stay text.
TEST(ValueTest, PlainScalarTyping) {
  struct {
    const char* yaml;
    Value want;
  } cases[] = {
      {"0x1F", 31},       {"0o17", 15},        {"0b101", 5},   {"010", 8},         {"1_000", 1000},
      {"-0x10", -16},     {"+12", 12},         {"1.5e3", 1500.0}, {"true", true},  {"False", false},
      {"~", nullptr},     {"null", nullptr},   {"", nullptr},  {"yes", "yes"},     {"'123'", "123"},
      {"\"true\"", "true"}, {"12:30", "12:30"}, {"!!str 5", "5"}, {"!!float 5", 5.0},
      {"9223372036854775808", uint64_t{9223372036854775808u}}, {"1.", 1.0}, {".5", 0.5},
      {"0x", "0x"},       {"1e", "1e"},
  };
  for (const auto& c : cases) {
    auto v = FromYaml(YAML::Load(std::string("v: ") + c.yaml)["v"]);
    ASSERT_TRUE(v) << c.yaml;
    // Equality compares kinds as well, so "1." passes only as a real and would fail as the integer
    // 1.
    EXPECT_EQ(*v, c.want) << c.yaml << " got " << v->KindName() << " " << v->Text();
  }
  auto inf = FromYaml(YAML::Load("[.inf, -.Inf, .NaN]"));
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf(inf->AsList()[0].AsFloat()) && inf->AsList()[0].AsFloat() > 0);
  EXPECT_TRUE(std::isinf(inf->AsList()[1].AsFloat()) && inf->AsList()[1].AsFloat() < 0);
  EXPECT_TRUE(std::isnan(inf->AsList()[2].AsFloat()));
  // An explicit tag that the text cannot satisfy is an error, with no fallback to text.
  EXPECT_FALSE(FromYaml(YAML::Load("!!int abc")));
}

TEST(ValueTest, AliasBombIsRefused) {
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // Each list from b to i holds ten aliases to the one before it, so every line multiplies the
  // expanded size by ten while the document itself grows by less than fifty bytes.
  for (char c = 'b'; c <= 'i'; ++c, ++prev) {
    doc += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) doc += std::string(i ? ", *" : "*") + prev;
    doc += "]\n";
  }
  // Counting each list with its items, a costs 11 values, b 111, c 1111, d 11111 and e 111111, so
  // a budget of 100000 runs out inside e.
  auto v = FromYaml(YAML::Load(doc), 100000);  // 10^9 values once expanded
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "yaml: document expands to too many values");
  // Aliases as such are fine within the budget; b receives its own copy of the list.
  auto small = FromYaml(YAML::Load("a: &a [1, 2]\nb: *a\n"));
  ASSERT_TRUE(small);
  EXPECT_EQ(*small->Find("b"), Value::MakeList({1, 2}));
}

}  // namespace
}  // namespace bk::structure
