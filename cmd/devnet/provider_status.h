// What a device run as the provider process reports: the provider's answer to a peer-session
// snapshot request, as the app's command line prints it, read into the rows of the device's
// status file (the same rows the in-process session runner writes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace orvane::devnet {

struct PeerRow {
  std::string key;
  std::string ip;
  std::string fqdn;
  std::string status;  // "Connected", "Connecting" or "Idle"
  std::string path;    // path_word's: "direct", "turn", "relay", "ice" or "-"
  std::string remote;
  std::uint64_t handshake_ms = 0;  // since 1970; 0: never
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  std::optional<std::uint64_t> rtt_ms;
};

struct ProviderView {
  std::string state;                  // the tunnel's state, capitalised ("Connected", ...)
  std::optional<std::string> own_ip;  // this device's overlay address, when the map named it
  std::vector<PeerRow> peers;
};

// What the client reports of how a peer is reached, as both device runners read it.
struct PathFacts {
  enum class Transport { none, ice, relay, pending };
  Transport transport = Transport::none;
  bool relayed = false;        // an end of the selected ICE pair is a TURN candidate
  bool pair_reported = false;  // the kinds of both ends of that pair are reported
};

// The status file's word for the path: "relay" (the organisation's relay server), "turn" (an
// ICE pair through TURN), "direct" (an ICE pair whose two ends are known and neither is a TURN
// candidate), "ice" (the ICE path while its pair is not reported: it may yet be either of the
// two before) or "-" (no path, or one the client cannot name yet).
std::string path_word(const PathFacts& facts);

inline constexpr std::size_t kMaxSnapshotBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxSnapshotPeers = 10'000;

// Reads one answer; an error naming what is wrong when it is not a peer-session snapshot (an
// error reply, malformed JSON, a field of the wrong type, more than the bounds above).
tl::expected<ProviderView, std::string> parse_session_snapshot(std::string_view reply);

}  // namespace orvane::devnet
