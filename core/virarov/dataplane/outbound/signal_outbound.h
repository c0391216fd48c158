// An outbound negotiation the data plane hands to the session's rendezvous pump.
#pragma once

#include <string>

#include "core/virarov/model/events/one_of.h"
#include "core/virarov/model/events/peer_records.h"

namespace orvane::virarov::dataplane {

namespace signal_outbound {
struct Offer {
  std::string peer;
  model::event::OfferAnswer payload;
  friend bool operator==(const Offer&, const Offer&) = default;
};
struct Answer {
  std::string peer;
  model::event::OfferAnswer payload;
  friend bool operator==(const Answer&, const Answer&) = default;
};
struct GoIdle {
  std::string peer;
  friend bool operator==(const GoIdle&, const GoIdle&) = default;
};
struct Candidate {
  std::string peer;
  std::string candidate;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};
}  // namespace signal_outbound
struct SignalOutbound : model::OneOf<signal_outbound::Offer, signal_outbound::Answer,
                                     signal_outbound::GoIdle, signal_outbound::Candidate> {
  using OneOf::OneOf;
};
// Peers and candidates as "[redacted]".
std::string log_form(const SignalOutbound& value);

}  // namespace orvane::virarov::dataplane
