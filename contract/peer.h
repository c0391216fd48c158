// Remote peers, this device's own entry, and the peer snapshots.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/codec.h"
#include "contract/date.h"
#include "contract/enum_text.h"
#include "contract/tunnel_state.h"

namespace orvane::contract {

// One remote peer, identified by its public key. An empty optional means that no value was given,
// which is not the same as zero: an empty rttMs differs from an rttMs of 0.
struct Peer {
  enum class Status { connected, connecting, disconnected };
  enum class ManagementPresence { unknown, online, offline };
  enum class PathKind { direct, directPeerDiscovered, relayed, relayedServer, pending };

  std::string publicKey;
  std::optional<std::string> ip;
  std::optional<std::string> fqdn;
  Status status = Status::disconnected;
  ManagementPresence managementPresence = ManagementPresence::unknown;
  std::optional<Date> lastHandshakeAt;
  std::optional<Date> connStatusUpdateTime;
  std::vector<std::string> routedNetworks;
  std::optional<PathKind> pathKind;
  std::optional<std::string> localEndpoint;
  std::optional<std::string> remoteEndpoint;
  std::optional<std::uint64_t> rttMs;
  std::optional<std::uint64_t> txBytes;
  std::optional<std::uint64_t> rxBytes;

  // The reference points into this peer, so it must not outlive the peer.
  const std::string& id() const { return publicKey; }
  // The management service's word overrides the connection state.
  Status effectiveStatus() const;
  std::string debugDescription() const;
  // Compares every member, so a change in rxBytes alone makes two readings of the same peer
  // unequal; compare id() to tell whether they are the same peer.
  bool operator==(const Peer&) const = default;
};

// Names and enumerators are matched by position, so adding or moving an enumerator needs the same
// change in this array.
template <>
struct EnumText<Peer::Status> {
  static constexpr std::array<std::string_view, 3> names{"connected", "connecting", "disconnected"};
};
template <>
struct EnumText<Peer::ManagementPresence> {
  static constexpr std::array<std::string_view, 3> names{"unknown", "online", "offline"};
};
template <>
struct EnumText<Peer::PathKind> {
  static constexpr std::array<std::string_view, 5> names{"direct", "directPeerDiscovered",
                                                         "relayed", "relayedServer", "pending"};
};

// Unlike a Peer, this device must have an IP and has no management presence that could override
// its status.
struct CurrentDevicePeer {
  std::string ip;
  std::optional<std::string> fqdn;
  Peer::Status status = Peer::Status::disconnected;
  bool operator==(const CurrentDevicePeer&) const = default;
};

// This device's entry is kept outside peers, so a loop over peers alone misses it; both counts add
// it.
struct PeerSnapshot {
  std::vector<Peer> peers;
  std::optional<CurrentDevicePeer> currentDevice;

  std::int64_t totalCount() const;
  std::int64_t onlineCount() const;
  bool operator==(const PeerSnapshot&) const = default;
};

struct PeerSessionSnapshot {
  TunnelState tunnelState = TunnelState::disconnected();
  PeerSnapshot peerSnapshot;
  // Takes part in equality, so the same peers under two epochs make unequal snapshots.
  std::uint64_t sessionEpoch = 0;
  bool operator==(const PeerSessionSnapshot&) const = default;
};

ORVANE_CONTRACT_DECLARE_JSON(Peer)
ORVANE_CONTRACT_DECLARE_JSON(CurrentDevicePeer)
ORVANE_CONTRACT_DECLARE_JSON(PeerSnapshot)
ORVANE_CONTRACT_DECLARE_JSON(PeerSessionSnapshot)

}  // namespace orvane::contract
