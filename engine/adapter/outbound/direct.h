// The outbounds without a server of their own: direct, dns (answered by the
// engine's DNS), reject (and drop), and rematch, which only marks the
// connection for another rule walk.
#pragma once

#include "engine/adapter/outbound/base.h"
#include "engine/component/loopback/detector.h"

#include <optional>

namespace bk::outbound {

// Opens connections straight to the destination in the metadata. As direct_test.cpp shows, a
// connection whose source is one this outbound opened itself is refused with loopback::ErrReject
// until that earlier one is closed.
class Direct final : public Base {
 public:
  Direct(const BaseOption& opt);
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  awaitable<Status> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

 private:
  // Belongs to one outbound: a connection opened through another Direct is not recognised here, so
  // two instances do not detect each other's loops.
  loopback::DetectorPtr loopBack_;
};

// A stream from DialContext carries queries and answers with a two-byte length prefix; a packet
// connection takes one bare query per datagram.
class Dns final : public Base {
 public:
  explicit Dns(const BaseOption& opt) : Base(opt) {}
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  awaitable<Status> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
};

// Queries one DNS datagram connection answers at once; later ones are
// dropped unanswered until an answer is taken.
inline constexpr std::size_t kDnsMaxInFlight = 64;

class Reject final : public Base {
 public:
  Reject(const BaseOption& opt, bool drop) : Base(opt), drop_(drop) {}
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  awaitable<Status> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;

 private:
  // Chooses how a stream ends: false gives EOF on the first read, true holds the read for 60
  // seconds on the clock before the same EOF. Datagrams are swallowed either way.
  bool drop_;
};

class Rematch final : public Base {
 public:
  Rematch(const BaseOption& opt, std::optional<std::string> name, std::optional<std::string> subRule)
      : Base(opt), targetRematchName_(std::move(name)), targetSubRule_(std::move(subRule)) {}
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;

 private:
  // Const because it changes the metadata, not the outbound; a target without a value leaves its
  // metadata field as it was.
  void mark(constant::Metadata& m) const;
  std::optional<std::string> targetRematchName_;
  std::optional<std::string> targetSubRule_;
};

struct DirectOption {
  BasicOption Basic;
  std::string Name;
};
struct DnsOption {
  BasicOption Basic;
  std::string Name;
};
struct RejectOption {
  BasicOption Basic;
  std::string Name;
};
struct RematchOption {
  BasicOption Basic;
  std::string Name;
  // At least one of the two targets must have a value, or NewRematch returns an error that names
  // the outbound.
  std::optional<std::string> TargetRematchName;
  std::optional<std::string> TargetSubRule;
};

std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& o);
std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& o);
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& o);
// The fixed "REJECT", "REJECT-DROP", "PASS" and "PASS-RULE" outbounds.
std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop();
std::shared_ptr<Reject> NewPass();
std::shared_ptr<Reject> NewPassRule();
Result<std::shared_ptr<Rematch>> NewRematch(const RematchOption& o);

}  // namespace bk::outbound
