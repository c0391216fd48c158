// Two ICE agent drivers in two network namespaces, each on a shared socket that also carries
// its WireGuard tunnel, driven by a small pump as the data plane drives them (a 50 ms ICE tick,
// datagram hand-off, TURN passes and events, output draining). Used by the interop tests and the
// connection-time bench.
#pragma once

#include <chrono>
#include <optional>

#include "core/virarov/model/events/peer_records.h"

namespace orvane::virarov::ice_pair {

struct SideResult {
  std::optional<model::event::IceReadyInfo> ready;
  std::chrono::steady_clock::time_point started{}, ready_at{};
  bool pong = false;
  bool answered_ping = false;
};

// Runs one pair until both sides had an answer to a WireGuard ping or 40 s passed. With
// `relay_only`, coturn runs in the second namespace and both sides use RelayOnly. Needs root.
void run_pair(bool relay_only, SideResult& a, SideResult& b);

}  // namespace orvane::virarov::ice_pair
