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
// Routes learnt from routers' DNS answers yield to every route the host has, bar the main table's
// default: two rules just ahead of the main table's own (32766), added after any other program's
// rules of this priority, look up the main table without its default route and then the answers'
// table. Whatever the host routes now, through any table consulted earlier, wins without being
// read.
inline constexpr std::uint32_t kResolvedTable = 0x4f57;
inline constexpr std::uint32_t kResolvedRulePriority = 32765;

}  // namespace orvane::host
