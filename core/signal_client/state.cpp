/*
 * Maps each peer's negotiation kinds to typed signals and keeps the activity that the latest one
 * implies, keyed by sender. Kind 5 alone makes a peer Idle; unrecognised kinds count as Active
 * too.
 */
#include "core/signal_client/state.h"

namespace orvane::signal_client::state {

std::optional<PeerTransition> PeerStateTracker::apply(const proto::PlainEnvelope& envelope) {
  // An envelope without a negotiation leaves the map untouched, so it adds no entry for its
  // sender.
  if (!envelope.negotiation) return std::nullopt;
  const auto& n = *envelope.negotiation;
  PeerTransition transition;
  transition.current = PeerActivity::Active;
  switch (n.kind) {
    case 0:
      transition.event.kind = PeerSignal::Kind::Offer;
      break;
    case 1:
      transition.event.kind = PeerSignal::Kind::Answer;
      break;
    case 2:
      transition.event.kind = PeerSignal::Kind::Candidate;
      break;
    case 4:
      transition.event.kind = PeerSignal::Kind::ModeUpdate;
      if (n.link_mode) transition.event.is_direct = n.link_mode->is_direct;
      break;
    case 5:
      transition.event.kind = PeerSignal::Kind::EnterIdle;
      transition.current = PeerActivity::Idle;
      break;
    default:
      transition.event.kind = PeerSignal::Kind::Unknown;
      transition.event.raw_kind = n.kind;
  }
  // Read before the entry is overwritten. A first envelope of kind 0 gives Idle to Active, because
  // unseen senders read as Idle.
  transition.previous = activity(envelope.sender_key);
  peers_.insert_or_assign(envelope.sender_key, transition.current);
  return transition;
}

PeerActivity PeerStateTracker::activity(std::string_view peer_key) const {
  auto it = peers_.find(std::string(peer_key));
  return it == peers_.end() ? PeerActivity::Idle : it->second;
}

}  // namespace orvane::signal_client::state
