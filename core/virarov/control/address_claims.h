// Who else holds an IPv4 address: the peers' own addresses, the organisation's overlay network,
// the networks peers route, the host's own neighbourhood (its connected networks, with their
// broadcast addresses, and its gateways), the services the device uses and the peers' underlay
// endpoints. A domain route's answer must not hand any of these to its router: installed, such
// an address would send another peer's or the host's own traffic to the router and let the
// router speak with that address. Checking an address costs a few hash probes, not a walk over
// every peer and route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/virarov/control/netmap_state.h"

namespace orvane::virarov::control {

// The addresses the device itself needs outside the tunnel, as the session learnt them when it
// started. Routes the host gains later keep their traffic all the same: the tunnel carries an
// answer's address only where the host has no route of its own but its default.
struct HostClaims {
  struct Network {
    stun::IpAddress address;
    std::uint8_t length = 0;
    friend bool operator==(const Network&, const Network&) = default;
  };
  std::vector<Network> networks;          // connected to the host's interfaces
  std::vector<stun::IpAddress> gateways;  // the host's next hops
  std::vector<stun::IpAddress> services;  // management, rendezvous, relays, STUN, TURN
  friend bool operator==(const HostClaims&, const HostClaims&) = default;
};

class AddressClaims {
 public:
  // Each returns whether what the index holds changed.
  bool set_map(const NetmapState& state);
  bool set_host(const HostClaims& host);
  bool set_endpoint(const std::string& peer, std::optional<stun::IpAddress> endpoint);

  struct Claim {
    const char* why = nullptr;  // as a clause
    // Traffic to it would not go where the device means it to (a peer's or the overlay's
    // address, the host's own, its gateway, its networks' broadcast): an answer must not carry
    // it. Otherwise the host or the tunnel reaches it on its own, and an answer may carry it.
    bool withheld = false;
    explicit operator bool() const { return why != nullptr; }
    friend bool operator==(const Claim&, const Claim&) = default;
  };
  // Why `ip` belongs to someone other than `router`; empty when it does not.
  Claim claimed(const std::string& router, const stun::IpAddress& ip) const;
  // Rises with every change of what the index holds, never repeating.
  std::uint64_t version() const { return version_; }

 private:
  struct Net {
    std::uint32_t base = 0;
    std::uint32_t mask = 0;
    bool contains(std::uint32_t address) const { return (address & mask) == base; }
    friend bool operator==(const Net&, const Net&) = default;
  };
  static std::optional<Net> net_of(std::string_view text);

  // The routed networks of one prefix length, with their routers.
  struct Level {
    std::uint32_t mask = 0;
    std::unordered_map<std::uint32_t, std::vector<std::string>> networks;
    friend bool operator==(const Level&, const Level&) = default;
  };

  // What one map claims.
  struct MapPart {
    std::unordered_set<std::uint32_t> peer_hosts;
    std::vector<Net> peer_networks;  // own addresses wider than a host, rare
    std::optional<Net> overlay;
    std::vector<Level> routed;  // one probe per length present, however many networks
    friend bool operator==(const MapPart&, const MapPart&) = default;
  };
  // What the host claims.
  struct HostPart {
    std::vector<Net> networks;
    std::unordered_map<std::uint32_t, Claim> hosts;  // with the reason
    friend bool operator==(const HostPart&, const HostPart&) = default;
  };

  void changed();

  MapPart map_;
  HostPart host_;
  std::unordered_map<std::string, std::uint32_t> endpoint_of_;      // per peer
  std::unordered_map<std::uint32_t, std::uint32_t> endpoint_refs_;  // per address
  std::uint64_t version_ = 0;
};

}  // namespace orvane::virarov::control
