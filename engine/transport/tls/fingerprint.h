// Browser hello presets: the table behind "client-fingerprint" and the
// ClientHello spec of each preset that is built as data.
#pragma once

#include "engine/transport/tls/client_hello.h"

#include <optional>
#include <string>
#include <string_view>

namespace bk::tls {

struct ClientHelloID {
  std::string Client;
  std::string Version;
  std::optional<uint64_t> Seed;
  bool IsZero() const { return Client.empty() && Version.empty() && !Seed; }
  bool operator==(const ClientHelloID&) const = default;
};

// The identity for a fingerprint name, or false when none applies.
std::pair<ClientHelloID, bool> GetFingerprint(std::string_view name);

// The hello spec of a preset; an error for presets not built yet.
Result<ClientHelloSpec> SpecFor(const ClientHelloID& id);

}  // namespace bk::tls
