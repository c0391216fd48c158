// Longest-prefix lookup over every registered peer's allowed addresses, rebuilt whenever the
// registry changes. A lookup probes one hash table per prefix length present, so its cost does
// not grow with the number of peers. Among equal prefixes a peer's own address beats a route
// (another peer's route to it would take its traffic and its source address), then the smaller
// peer id wins, as a scan of every peer would decide.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/virarov/dataplane/prefix/ip_prefix.h"

namespace orvane::virarov::dataplane::runtime {

using RoutePeer = std::shared_ptr<const std::string>;

class RouteTable {
 public:
  void clear();
  // Prefixes whose length exceeds their family's width never match and are left out.
  // `own`: the prefix is one of the peer's own addresses, not a network it routes.
  void add(const wg_data::ParsedPrefix& prefix, const RoutePeer& peer, bool own);
  // `mark`: a packet goes to `destination`; a single IPv4 address routed to a peer (not one of
  // its own) is marked used, for `take_used`.
  RoutePeer lookup(const net::IpAddress& destination, bool mark = false) const;
  // Whether the longest match for `address` is `peer`; no reference count is touched. `mark`: a
  // packet came from `address`, marked used as `lookup` marks.
  bool picks(const net::IpAddress& address, std::string_view peer, bool mark = false) const;
  // Appends the marked addresses to `out` and clears their marks. The marks live as long as
  // their routes, across `clear` and the same routes added again.
  void take_used(std::vector<net::IpAddress>& out);

 private:
  struct Key {
    std::array<std::uint8_t, 16> bytes{};
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    RoutePeer peer;
    bool own = false;
    // Set by the packet paths under the lock that guards the table, read and cleared by the
    // engine's tick: one store into a line the lookup has just read.
    mutable bool used = false;
  };
  struct Level {
    std::uint8_t length = 0;
    std::unordered_map<Key, Entry, KeyHash> networks;
  };
  // `length`: set to the length of the prefix found.
  const Entry* find(const net::IpAddress& address, std::uint8_t* length = nullptr) const;
  static void mark(const Entry& entry, std::uint8_t length);
  static Key masked(const net::IpAddress& address, std::uint8_t length);
  // Longest first, per family (0: IPv4, 1: IPv6).
  std::array<std::vector<Level>, 2> levels_;
  // The marks of the table `clear` emptied, handed to the same routes when they are added again.
  std::unordered_set<Key, KeyHash> carried_marks_;
};

}  // namespace orvane::virarov::dataplane::runtime
