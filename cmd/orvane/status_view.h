// How the tunnel's state and its peers read for a person, and as one JSON document: the state
// in words with the next thing to do, the management and rendezvous connections as the core
// last saw them, and a peer table in the manner of `wg show` (name, overlay address, status,
// path, remote endpoint, last handshake, bytes received and sent, round-trip time). Everything
// shown that came from the provider is cleaned first.
#pragma once

#include <optional>
#include <string>

#include "cmd/orvane/cli.h"
#include "contract/diagnostics.h"
#include "contract/peer.h"
#include "contract/tunnel_state.h"

namespace orvane::cmd {

// What a start attempt was, for the words of its failure.
struct StartContext {
  bool setupKey = false;
  std::string managementUrl;
  std::string providerLog;
};

// The state in words ("connected", "disconnected", or what failed and what to do).
std::string stateSentence(const contract::TunnelState& state, const StartContext& context);
// True for a state that is a failure a person must act on.
bool isFailure(const contract::TunnelState& state);

struct StatusView {
  bool configured = false;
  contract::TunnelState state = contract::TunnelState::disconnected();
  std::string managementUrl;
  std::optional<contract::PeerSnapshot> peers;
  // While the tunnel runs: the core's connections, or an empty record when the provider did not
  // report them.
  std::optional<contract::ControlPlaneDiag> connections;
  // In sign-in mode: what the device needs ("signInRequired", "secondFactorRequired",
  // "anotherUsersSignIn") and the sentence that says so.
  std::optional<std::pair<std::string, std::string>> signIn;
};

std::string statusText(const StatusView& view, const StartContext& context);
Json statusJson(const StatusView& view, const StartContext& context);

// The path's word: "direct", "turn" (an ICE pair through TURN), "relay" (the organisation's
// relay), "ice" (an ICE pair not yet reported) or "-".
std::string pathWord(const contract::Peer& peer);

}  // namespace orvane::cmd
