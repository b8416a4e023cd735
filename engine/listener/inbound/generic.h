// The generic named inbounds: HTTP, SOCKS, mixed, redirect, TProxy and
// tunnel servers opened on every address of an entry's port list.
#pragma once

#include "engine/listener/auth/auth_store.h"
#include "engine/listener/inbound/base.h"

#include <optional>

namespace bk::listener::inbound {

// A username and password pair from an inbound entry; `AuthUsers` below holds a list of them.
struct AuthUser {
  std::string Username;
  std::string Password;
};
BK_STRUCTURE(AuthUser, BK_FIELD(Username, R"(inbound:"username")"), BK_FIELD(Password, R"(inbound:"password")"));

// Absent: the top-level users; empty: no authentication; else these.
using AuthUsers = std::optional<std::vector<AuthUser>>;
// Takes the optional itself and not a plain list, because an absent value and an empty list mean
// different things and both must reach this function.
auth::AuthStorePtr GetAuthStore(const AuthUsers& users);

// Only `max-time-difference` and `proxy` are tagged omitempty here; the other four keys are not.
struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  long long MaxTimeDifference = 0;
  std::string Proxy;
};
BK_STRUCTURE(RealityConfig, BK_FIELD(Dest, R"(inbound:"dest")"), BK_FIELD(PrivateKey, R"(inbound:"private-key")"),
             BK_FIELD(ShortID, R"(inbound:"short-id")"), BK_FIELD(ServerNames, R"(inbound:"server-names")"),
             BK_FIELD(MaxTimeDifference, R"(inbound:"max-time-difference,omitempty")"),
             BK_FIELD(Proxy, R"(inbound:"proxy,omitempty")"));

// SocksOption derives from this record, so a field added here also becomes a setting of the SOCKS
// and mixed kinds.
struct HTTPOption : BaseOption {
  AuthUsers Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  // Optional, so that an entry without the block can be told from one whose block holds empty
  // fields.
  std::optional<RealityConfig> Reality;
};
// This list ties each member to its configuration key, so a new member needs its own BK_FIELD here
// as well.
BK_STRUCTURE(HTTPOption, BK_BASE(BaseOption), BK_FIELD(Users, R"(inbound:"users,omitempty")"),
             BK_FIELD(Certificate, R"(inbound:"certificate,omitempty")"),
             BK_FIELD(PrivateKey, R"(inbound:"private-key,omitempty")"),
             BK_FIELD(ClientAuthType, R"(inbound:"client-auth-type,omitempty")"),
             BK_FIELD(ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")"),
             BK_FIELD(EchKey, R"(inbound:"ech-key,omitempty")"),
             BK_FIELD(Reality, R"(inbound:"reality-config,omitempty")"));

// Also the mixed kind's record.
struct SocksOption : HTTPOption {
  // Starts as true, so a default-built option has UDP on and turning it off takes an explicit
  // false.
  bool UDP = true;
};
BK_STRUCTURE(SocksOption, BK_BASE(HTTPOption), BK_FIELD(UDP, R"(inbound:"udp,omitempty")"));

struct RedirOption : BaseOption {};
BK_STRUCTURE(RedirOption, BK_BASE(BaseOption));

struct TProxyOption : BaseOption {
  bool UDP = true;
};
BK_STRUCTURE(TProxyOption, BK_BASE(BaseOption), BK_FIELD(UDP, R"(inbound:"udp,omitempty")"));

// Network is a list, so one entry can name both tcp and udp for the same Target.
struct TunnelOption : BaseOption {
  std::vector<std::string> Network;
  std::string Target;
};
BK_STRUCTURE(TunnelOption, BK_BASE(BaseOption), BK_FIELD(Network, R"(inbound:"network")"),
             BK_FIELD(Target, R"(inbound:"target")"));

// The SOCKS and mixed kinds share SocksOption, so the option type alone cannot tell all six kinds
// apart.
enum class Kind { kHTTP, kSocks, kMixed, kRedir, kTProxy, kTunnel };

Result<constant::InboundListenerPtr> NewHTTP(HTTPOption option);
Result<constant::InboundListenerPtr> NewSocks(SocksOption option);
Result<constant::InboundListenerPtr> NewMixed(SocksOption option);
Result<constant::InboundListenerPtr> NewRedir(RedirOption option);
Result<constant::InboundListenerPtr> NewTProxy(TProxyOption option);
Result<constant::InboundListenerPtr> NewTunnel(TunnelOption option);

}  // namespace bk::listener::inbound
