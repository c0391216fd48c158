// The last signalling activity of each peer, as seen from the negotiations it sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/signal_client/proto.h"

namespace orvane::signal_client::state {

enum class PeerActivity : std::uint8_t { Idle = 0, Active = 1 };

struct PeerSignal {
  enum class Kind { Offer, Answer, Candidate, ModeUpdate, EnterIdle, Unknown };
  Kind kind = Kind::Offer;
  // ModeUpdate: the link mode's flag, absent when the mode or its flag is.
  std::optional<bool> is_direct;
  // Unknown: the raw kind.
  std::int32_t raw_kind = 0;

  friend bool operator==(const PeerSignal&, const PeerSignal&) = default;
};

struct PeerTransition {
  PeerSignal event;
  PeerActivity previous = PeerActivity::Idle;
  PeerActivity current = PeerActivity::Idle;

  friend bool operator==(const PeerTransition&, const PeerTransition&) = default;
};

// Keeps an entry for every sender it has seen; it only grows.
class PeerStateTracker {
 public:
  std::optional<PeerTransition> apply(const proto::PlainEnvelope& envelope);
  PeerActivity activity(std::string_view peer_key) const;
  std::size_t size() const { return peers_.size(); }

 private:
  std::unordered_map<std::string, PeerActivity> peers_;
};

}  // namespace orvane::signal_client::state
