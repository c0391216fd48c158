/*
 * Turns the latest facts recorded about the session into the contract's types for status readers.
 * A terminal error is stored over those facts and from then on decides the tunnel state ahead of
 * the session state. Peers are converted one by one, with their path kind derived from the
 * transport and the ICE candidates, and gathered into a snapshot with the device itself.
 */
#include "platform/orchestrator/latest_state.h"

#include "contract/enum_text.h"
#include "contract/storage_migration_reason.h"

namespace orvane::provider {

// A given code replaces the one derived from the error, but the message still comes from the
// error. That matters for the storage migration code, whose message effectiveTunnelState reads as
// the reason. The post comes after the update has returned.
void LatestFacts::recordTerminal(const Error& error, std::optional<std::string> code) {
  const auto described = errorCodeAndMessage(error);
  update([&](LatestState& latest) {
    latest.terminalError = TerminalError{code.value_or(described.code), described.message};
  });
  post();
}

// A terminal error outranks the session state: with the code "NeedsLogin" the result is sign-in
// required even while the session still reads connected.
contract::TunnelState effectiveTunnelState(const LatestState& latest) {
  using contract::TunnelState;
  if (latest.terminalError) {
    const auto& [code, message] = *latest.terminalError;
    if (code == "NeedsLogin") return TunnelState::signInRequired();
    if (code == kStorageMigrationCode) {
      // The message must be the raw text of a known reason. If it is not, control falls through to
      // the engine failure below, which keeps code and message as they are.
      if (auto reason = contract::enumFromRaw<contract::StorageMigrationReasonDTO>(message)) {
        return TunnelState::failed(TunnelState::FailureReason::storageMigrationRequired(*reason));
      }
    }
    return TunnelState::failed(TunnelState::FailureReason::engine(code, message));
  }
  switch (latest.sessionState) {
    case api::SessionState::idle:
      return TunnelState::disconnected();
    case api::SessionState::connecting:
      return TunnelState::connecting();
    case api::SessionState::connected:
      return TunnelState::connected(latest.connectedSince);
    case api::SessionState::disconnecting:
      return TunnelState::disconnecting();
    case api::SessionState::needsLogin:
      return TunnelState::signInRequired();
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new state is left unhandled.
  return TunnelState::disconnected();
}

std::optional<contract::Peer::PathKind> pathKind(const api::PeerInfo& peer) {
  using K = contract::Peer::PathKind;
  using T = api::ActiveTransport;
  using C = api::IceCandidateKind;
  if (!peer.activeTransport) return std::nullopt;
  switch (*peer.activeTransport) {
    case T::customRelay:
      return K::relayedServer;
    case T::unknown:
      return K::pending;
    case T::ice:
      break;
  }
  const auto& local = peer.iceLocalCandidate;
  const auto& remote = peer.iceRemoteCandidate;
  // One relayed end is enough, and this test must come first: a relayed remote with a missing
  // local candidate is relayed, not direct. An empty optional compares unequal, so nothing is
  // dereferenced.
  if (local == C::relayed || remote == C::relayed) return K::relayed;
  // Plain direct needs both candidates known and neither peer reflexive; a half-known pair counts
  // as discovered.
  if (!local || !remote || local == C::peerReflexive || remote == C::peerReflexive)
    return K::directPeerDiscovered;
  return K::direct;
}

namespace {
std::optional<contract::Date> dateOfMs(std::optional<std::uint64_t> ms) {
  if (!ms) return std::nullopt;
  // Dividing by a floating-point 1000 keeps the fraction: 1500 ms becomes 1.5 s.
  return contract::Date::fromSecondsSince1970(static_cast<double>(*ms) / 1000.0);
}
}  // namespace

contract::Peer contractPeer(const api::PeerInfo& peer) {
  contract::Peer out;
  out.publicKey = peer.publicKey;
  out.ip = peer.ip;
  out.fqdn = peer.fqdn;
  switch (peer.connectionStatus) {
    case api::PeerConnectionStatus::connected:
      out.status = contract::Peer::Status::connected;
      break;
    case api::PeerConnectionStatus::connecting:
      out.status = contract::Peer::Status::connecting;
      break;
    case api::PeerConnectionStatus::idle:
      out.status = contract::Peer::Status::disconnected;
      break;
  }
  switch (peer.managementPresence) {
    case api::PeerManagementPresenceStatus::unknown:
      out.managementPresence = contract::Peer::ManagementPresence::unknown;
      break;
    case api::PeerManagementPresenceStatus::online:
      out.managementPresence = contract::Peer::ManagementPresence::online;
      break;
    case api::PeerManagementPresenceStatus::offline:
      out.managementPresence = contract::Peer::ManagementPresence::offline;
      break;
  }
  out.lastHandshakeAt = dateOfMs(peer.lastHandshakeAtMs);
  out.connStatusUpdateTime = dateOfMs(peer.connStatusUpdateMs);
  out.routedNetworks = peer.routedNetworks;
  out.pathKind = pathKind(peer);
  out.localEndpoint = peer.localEndpoint;
  out.remoteEndpoint = peer.remoteEndpoint;
  out.rttMs = peer.lastRttMs;
  out.txBytes = peer.txBytes;
  out.rxBytes = peer.rxBytes;
  return out;
}

// Needs both the connection time and the address, and does not look at the session state. The
// status can therefore be given as connected outright.
std::optional<contract::CurrentDevicePeer> currentDevice(const LatestState& latest) {
  if (!latest.connectedSince || !latest.deviceAddress) return std::nullopt;
  return contract::CurrentDevicePeer{*latest.deviceAddress, std::nullopt,
                                     contract::Peer::Status::connected};
}

// Keeps the order of the peers and copies their values, so the snapshot stays valid after the
// facts change.
contract::PeerSnapshot peerSnapshot(const LatestState& latest) {
  contract::PeerSnapshot snapshot;
  snapshot.peers.reserve(latest.peers.size());
  for (const auto& peer : latest.peers) snapshot.peers.push_back(contractPeer(peer));
  snapshot.currentDevice = currentDevice(latest);
  return snapshot;
}

}  // namespace orvane::provider
