// Protected sockets carry this mark; the tunnel's routing rule sends every unmarked packet to
// the tunnel's own table first, so marked ones use the main table and leave through the uplink.
#pragma once

#include <cstdint>

namespace orvane::host {

inline constexpr std::uint32_t kProtectionMark = 0x4f56;
// The tunnel's routing table, and the priority of the rule that leads unmarked traffic there
// (after the local table's rule 0, so loopback stays local).
inline constexpr std::uint32_t kTunnelTable = 0x4f56;
inline constexpr std::uint32_t kTunnelRulePriority = 5270;

}  // namespace orvane::host
