/*
 * Works out a peer's effective status and the peer counts, and converts peers and their snapshots
 * to and from JSON. effectiveStatus puts management presence ahead of the connection status, and
 * onlineCount applies it to the remote peers. The JSON functions nest: a session snapshot holds a
 * peer snapshot, which holds the peers and perhaps this device's own entry. JSON carries the
 * stored status and the presence separately, so the effective status is worked out afresh after a
 * read and is not itself sent.
 */
#include "contract/peer.h"

#include "contract/codecs.h"

namespace orvane::contract {

// With presence online, a peer counts as connected even if its stored status is disconnected;
// offline overrides a stored connected in the same way. Unknown presence lets the stored status
// through, including connecting.
Peer::Status Peer::effectiveStatus() const {
  switch (managementPresence) {
    case ManagementPresence::online:
      return Status::connected;
    case ManagementPresence::offline:
      return Status::disconnected;
    case ManagementPresence::unknown:
      break;
  }
  return status;
}

// Leaves out the public key, IP and domain name, and tells only whether at least one endpoint is
// present. A peer with little known prints as "Peer(status: connected, presence: unknown, path:
// nil, endpoints: none, rttMs: nil)".
std::string Peer::debugDescription() const {
  std::string text = "Peer(status: " + std::string(rawValue(status)) +
                     ", presence: " + std::string(rawValue(managementPresence)) + ", path: ";
  text += pathKind ? std::string(rawValue(*pathKind)) : "nil";
  text += ", endpoints: ";
  text += (localEndpoint || remoteEndpoint) ? "<redacted>" : "none";
  text += ", rttMs: ";
  text += rttMs ? std::to_string(*rttMs) : "nil";
  return text + ")";
}

// This device adds one when its entry is present: three peers and an entry make 4, and no peers
// and no entry make 0.
std::int64_t PeerSnapshot::totalCount() const {
  return static_cast<std::int64_t>(peers.size()) + (currentDevice ? 1 : 0);
}

std::int64_t PeerSnapshot::onlineCount() const {
  std::int64_t count = 0;
  for (const auto& peer : peers) {
    // A peer whose stored status is disconnected still counts when its presence is online.
    if (peer.effectiveStatus() == Peer::Status::connected) ++count;
  }
  // CurrentDevicePeer has no management presence, so its stored status decides alone, and
  // connecting does not count.
  if (currentDevice && currentDevice->status == Peer::Status::connected) ++count;
  return count;
}

Peer readJson(Tag<Peer>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  Peer peer;
  peer.publicKey = object.required<std::string>("publicKey");
  peer.ip = object.optional<std::string>("ip");
  peer.fqdn = object.optional<std::string>("fqdn");
  peer.status = object.required<Peer::Status>("status");
  // A missing presence becomes unknown, which leaves effectiveStatus to follow the stored status.
  peer.managementPresence = object.optionalOr<Peer::ManagementPresence>(
      "managementPresence", Peer::ManagementPresence::unknown);
  peer.lastHandshakeAt = object.optional<Date>("lastHandshakeAt");
  peer.connStatusUpdateTime = object.optional<Date>("connStatusUpdateTime");
  peer.routedNetworks = object.optionalOr<std::vector<std::string>>("routedNetworks", {});
  peer.pathKind = object.optional<Peer::PathKind>("pathKind");
  peer.localEndpoint = object.optional<std::string>("localEndpoint");
  peer.remoteEndpoint = object.optional<std::string>("remoteEndpoint");
  peer.rttMs = object.optional<std::uint64_t>("rttMs");
  peer.txBytes = object.optional<std::uint64_t>("txBytes");
  peer.rxBytes = object.optional<std::uint64_t>("rxBytes");
  return peer;
}

void writeJson(JsonOut& out, const Peer& peer) {
  ObjectWriter object(out);
  object.put("publicKey", peer.publicKey);
  object.putOptional("ip", peer.ip);
  object.putOptional("fqdn", peer.fqdn);
  object.put("status", peer.status);
  object.put("managementPresence", peer.managementPresence);
  object.putOptional("lastHandshakeAt", peer.lastHandshakeAt);
  object.putOptional("connStatusUpdateTime", peer.connStatusUpdateTime);
  // Written even when empty, while the members held as std::optional go through putOptional.
  object.put("routedNetworks", peer.routedNetworks);
  object.putOptional("pathKind", peer.pathKind);
  object.putOptional("localEndpoint", peer.localEndpoint);
  object.putOptional("remoteEndpoint", peer.remoteEndpoint);
  object.putOptional("rttMs", peer.rttMs);
  object.putOptional("txBytes", peer.txBytes);
  object.putOptional("rxBytes", peer.rxBytes);
}

CurrentDevicePeer readJson(Tag<CurrentDevicePeer>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  CurrentDevicePeer device;
  device.ip = object.required<std::string>("ip");
  device.fqdn = object.optional<std::string>("fqdn");
  device.status = object.required<Peer::Status>("status");
  return device;
}

void writeJson(JsonOut& out, const CurrentDevicePeer& device) {
  ObjectWriter object(out);
  object.put("ip", device.ip);
  object.putOptional("fqdn", device.fqdn);
  object.put("status", device.status);
}

PeerSnapshot readJson(Tag<PeerSnapshot>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  PeerSnapshot snapshot;
  snapshot.peers = object.required<std::vector<Peer>>("peers");
  snapshot.currentDevice = object.optional<CurrentDevicePeer>("currentDevice");
  return snapshot;
}

void writeJson(JsonOut& out, const PeerSnapshot& snapshot) {
  ObjectWriter object(out);
  object.put("peers", snapshot.peers);
  object.putOptional("currentDevice", snapshot.currentDevice);
}

PeerSessionSnapshot readJson(Tag<PeerSessionSnapshot>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  PeerSessionSnapshot snapshot;
  snapshot.tunnelState = object.required<TunnelState>("tunnelState");
  snapshot.peerSnapshot = object.required<PeerSnapshot>("peerSnapshot");
  // Required, so a message without an epoch is refused instead of passing as epoch 0, the default
  // in the struct.
  snapshot.sessionEpoch = object.required<std::uint64_t>("sessionEpoch");
  return snapshot;
}

void writeJson(JsonOut& out, const PeerSessionSnapshot& snapshot) {
  ObjectWriter object(out);
  object.put("tunnelState", snapshot.tunnelState);
  object.put("peerSnapshot", snapshot.peerSnapshot);
  object.put("sessionEpoch", snapshot.sessionEpoch);
}

ORVANE_CONTRACT_JSON(Peer)
ORVANE_CONTRACT_JSON(CurrentDevicePeer)
ORVANE_CONTRACT_JSON(PeerSnapshot)
ORVANE_CONTRACT_JSON(PeerSessionSnapshot)

}  // namespace orvane::contract
