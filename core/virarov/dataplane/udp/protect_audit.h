// Counts, per kind of network socket, how often a protect hook accepted one, and holds the
// catalogue of where each kind is opened and protected, with a consistency check over it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/virarov/peer/socket/shared_udp_socket.h"

namespace orvane::virarov::dataplane::protect_audit {

using ProtectHook = peer::socket::ProtectHook;

enum class SocketClass : std::uint8_t {
  MgmtGrpc,
  SignalGrpc,
  RelayWsHome,
  RelayWsForeign,
  IceSharedUdp,
  IcePunch,
  IceTurnAlloc,
  DnsProbe,
  ExplicitResolverDns,
  DnsForwarderUdp,
  DnsForwarderTcp,
  IceTurnStream,
};
inline constexpr std::size_t kSocketClassCount = 12;
std::string_view to_string(SocketClass c);

class SocketProtectAudit {
 public:
  SocketProtectAudit() = default;
  std::uint64_t hits(SocketClass c) const;
  // A hook answering as `inner` does; each acceptance counts once for `c`.
  static ProtectHook wrap_hook(std::shared_ptr<SocketProtectAudit> audit, SocketClass c,
                               ProtectHook inner);

 private:
  std::array<std::atomic<std::uint64_t>, kSocketClassCount> hits_{};
};

// 0 protected before use, 1 protection deferred to name resolution, 2 none.
enum class ProtectPosture : std::uint8_t { BeforeUse = 0, ResolveDeferred = 1, None = 2 };

struct SocketCatalogueEntry {
  SocketClass cls;
  std::string_view open_site;
  std::string_view protect_site;
  std::string_view notes;
  ProtectPosture posture;
  bool opened;
};

extern const std::array<SocketClass, kSocketClassCount> kAllSocketClasses;
extern const std::array<SocketCatalogueEntry, kSocketClassCount> kSocketCatalogue;

// Throws std::logic_error on the first inconsistency of `catalogue` (the built-in one when
// called without arguments).
void assert_all_sockets_protected();
void assert_all_sockets_protected(const std::array<SocketClass, kSocketClassCount>& all,
                                  const std::array<SocketCatalogueEntry, kSocketClassCount>& catalogue);

}  // namespace orvane::virarov::dataplane::protect_audit
