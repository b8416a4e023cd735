// Proxies and vehicles with scripted answers for the provider tests.
#pragma once

#include "engine/adapter/provider/proxies_parser.h"
#include "engine/constant/provider/provider.h"

#include <deque>
#include <mutex>

namespace bk::provider::testing {

using constant::awaitable;
using constant::StatusRanges;

// A proxy that carries only the three texts it was built from. Dialling, packet listening and URL
// tests fail at once with "x", so no test reaches the network through it, while AliveForTestUrl
// answers true for every URL.
class MapProxy : public constant::Proxy {
 public:
  MapProxy(std::string n, std::string t, std::string dp) : n_(std::move(n)), t_(std::move(t)), dp_(std::move(dp)) {}
  std::string Addr() const override { return {}; }
  Status Close() override { return Ok(); }
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr, constant::MetadataPtr) override { co_return Fail("x"); }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr, constant::MetadataPtr) override {
    co_return Fail("x");
  }
  Result<std::string> MarshalJSON() const override { return "{\"name\":\"" + n_ + "\"}"; }
  std::string Name() const override { return n_; }
  constant::ProxyInfo ProxyInfo() const override {
    constant::ProxyInfo i;
    // The one field filled in, so tests can see which "dialer-proxy" text reached the proxy.
    i.DialerProxy = dp_;
    return i;
  }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Socks5; }
  ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  std::uint16_t LastDelayForTestUrl(const std::string&) const override { return 0xFFFF; }
  awaitable<Result<std::uint16_t>> URLTest(ContextPtr, std::string, StatusRanges) override { co_return Fail("x"); }
  // The "type" text as parsed. Type() cannot show it, since it answers Socks5 whatever the map
  // said.
  const std::string& KindText() const { return t_; }

 private:
  std::string n_, t_, dp_;
};

// A missing key and a value that is not a string both give empty text: for {port: 80}, asking for
// "port" returns "".
inline std::string Text(const structure::Value& m, const char* k) {
  const auto* v = m.Find(k);
  return v != nullptr && v->IsString() ? v->AsString() : std::string();
}

// Any map with a "type" builds; "type: broken" fails.
inline ParseProxyFn MapParser() {
  return [](const structure::Value& m, const std::string&) -> Result<ProxyPtr> {
    // A map without "type" reads as empty text here and therefore builds as well. The second
    // argument is ignored.
    if (Text(m, "type") == "broken") return Fail("unknown type");
    return std::make_shared<MapProxy>(Text(m, "name"), Text(m, "type"), Text(m, "dialer-proxy"));
  };
}

// Keeps the order of the list, so a comparison checks order as well as content.
inline std::vector<std::string> Names(const std::vector<ProxyPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->Name());
  return out;
}

// A download source answering from a script, one answer per read.
class ScriptVehicle : public constant::provider::Vehicle {
 public:
  explicit ScriptVehicle(std::string path) : path_(std::move(path)) {}
  // nullopt answers an error; an empty text answers "not modified".
  void Push(std::optional<std::string> answer) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(answer));
  }
  int Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  // Takes one answer from the front of the script. After Push("a"), Push("") and Push(nullopt),
  // the reads give the content, the caller's own hash with no bytes, and an error; a fourth read
  // finds the script empty and fails the same way, and Reads() is then 4.
  awaitable<Result<constant::provider::VehicleContent>> Read(ContextPtr, utils::HashType held) override {
    std::optional<std::string> a;
    {
      std::lock_guard lock(mu_);
      // Counted before the script is looked at, so failed reads count too.
      ++reads_;
      if (script_.empty()) co_return Fail("503 Service Unavailable");
      a = std::move(script_.front());
      script_.pop_front();
    }
    if (!a) co_return Fail("503 Service Unavailable");
    if (a->empty()) co_return constant::provider::VehicleContent{{}, held};
    // The hash comes from the text alone, so pushing the same text twice yields equal hashes.
    co_return constant::provider::VehicleContent{std::vector<std::uint8_t>(a->begin(), a->end()), utils::MakeHash(*a)};
  }
  // Reports HTTP without being an HTTPVehicle, so the cast in NewProxySetProvider fails and no
  // header hook is installed.
  constant::provider::VehicleType Type() const override { return constant::provider::VehicleType::HTTP; }
  std::string Url() const override { return "http://sub/"; }
  // Accepts the bytes and drops them; a later Read still answers from the script.
  awaitable<Status> Write(std::vector<std::uint8_t>) override { co_return Ok(); }

 private:
  std::string path_;
  mutable std::mutex mu_;
  std::deque<std::optional<std::string>> script_;
  int reads_ = 0;
};

}  // namespace bk::provider::testing
