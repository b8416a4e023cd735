// Redirects the TCP that would enter the TUN to a local redirect server
// through nftables (table "inet kovrin"), so the kernel's TCP serves those
// connections without the device. Rules are built as nftables JSON with
// every value as data, never as rule text.
#pragma once

#include "engine/common/async/runtime.h"
#include "engine/component/cidr/prefix.h"
#include "engine/listener/tun/parse.h"
#include "engine/listener/tun/system_stack.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace bk::listener::tun {

struct AutoRedirectOptions {
  std::string table_name = "kovrin";
  std::string tun_name;
  uint32_t input_mark = 0x2023;
  uint32_t output_mark = 0x2024;
  std::vector<component::cidr::Prefix> exclude_address;
  std::vector<Range> include_uid, exclude_uid;
  std::vector<Range> exclude_src_port, exclude_dst_port;
  // Mark mode (route-address-set / route-exclude-address-set in use): TCP
  // routed to the device but outside the route sets, or inside the exclude
  // sets, gets the output mark and leaves by the main table instead.
  bool mark_mode = false;
  bool has_route_address_set = false;
  bool has_route_exclude_address_set = false;
};

// The contents of the route-address sets; an empty list with its switch on
// matches nothing.
struct RouteSets {
  std::vector<component::cidr::Prefix> route_address;
  std::vector<component::cidr::Prefix> route_exclude_address;
};

// The batch that replaces the route sets' elements.
Result<nlohmann::json> BuildRouteSetUpdate(const AutoRedirectOptions& o, const RouteSets& sets);

// The nftables JSON batch that (re)creates the table; port is the
// redirect server's. Validates every value first.
Result<nlohmann::json> BuildRedirectRules(const AutoRedirectOptions& o, uint16_t port);

// Runs one nftables JSON batch.
Status RunNftJson(const nlohmann::json& batch);
// Deletes the table if it exists.
Status DeleteNftTable(const std::string& table_name);

class AutoRedirect {
 public:
  AutoRedirect(async::Executor ex, AutoRedirectOptions options, std::shared_ptr<TcpConnHandler> handler)
      : ex_(std::move(ex)), options_(std::move(options)), handler_(std::move(handler)) {}
  ~AutoRedirect() { (void)Close(); }

  // Opens the redirect server on loopback and installs the rules (after
  // removing a table a previous run left).
  Status Start();
  Status Close();
  // Re-reads the route sets (mark mode).
  Status UpdateRouteSets(const RouteSets& sets);
  uint16_t Port() const { return port_; }

 struct Server;

 private:
  async::Executor ex_;
  AutoRedirectOptions options_;
  std::shared_ptr<TcpConnHandler> handler_;
  std::shared_ptr<Server> server_;
  uint16_t port_ = 0;
  bool installed_ = false;
};

}  // namespace bk::listener::tun
