// What the control plane keeps of a network map: the remote peers, this device's settings and
// the routes, the peer deltas of one map, and the high-availability identity of a route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/virarov/model/netmap/map_input.h"

namespace orvane::virarov::control {

// (network id, "prefix:{}" or "domains:{}"): routes with one identity are alternatives.
using HaIdentity = std::pair<std::string, std::string>;

struct TrackedPeer {
  std::string public_key;
  std::vector<std::string> allowed_prefixes;
  std::string fqdn;
  std::string agent_release;
  model::platform::PeerManagementPresence management_presence =
      model::platform::PeerManagementPresence::Unknown;

  static TrackedPeer from_input(const model::netmap::RemotePeerInput& input);
  // The first allowed prefix up to its "/", untrimmed; absent when none or empty.
  std::optional<std::string> primary_ip() const;
  friend bool operator==(const TrackedPeer&, const TrackedPeer&) = default;
};

struct AppliedLocalConfig {
  std::string address;
  std::string dns;
  std::string fqdn;
  bool router_resolves_dns = false;
  bool lazy_connection_enabled = false;

  static AppliedLocalConfig from(const model::netmap::LocalPeerInput& input);
  friend bool operator==(const AppliedLocalConfig&, const AppliedLocalConfig&) = default;
};

struct AppliedRoute {
  std::string id;
  std::string network_id;
  std::string network;
  std::string prefix;
  std::string router_key;
  std::vector<std::string> domains;
  std::int64_t metric = 0;
  bool is_domain = false;
  bool persist_route = false;

  static AppliedRoute from_input(const model::netmap::RouteInput& input);
  HaIdentity ha_identity() const;
  // The selection key: the network id, or the id when that is empty.
  const std::string& selection_key() const { return network_id.empty() ? id : network_id; }
  friend bool operator==(const AppliedRoute&, const AppliedRoute&) = default;
};

struct PeerRemoved {
  std::string peer;
};
struct PeerAdded {
  TrackedPeer peer;
};
struct PeerUpdated {
  TrackedPeer peer;
};
using PeerChange = std::variant<PeerRemoved, PeerAdded, PeerUpdated>;

// An IPv4 default route of a network that this device itself serves.
bool is_self_owned_default_resource(const AppliedRoute& route,
                                    const std::vector<AppliedRoute>& routes,
                                    const std::string& local_id);

}  // namespace orvane::virarov::control
