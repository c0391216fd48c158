/*
 * Turns a signal into log text: the visitor picks one arm per alternative, and offers and answers
 * pass their payload to the model's own formatter, while peer and candidate strings are not read
 * but replaced by a fixed marker.
 */
#include "core/virarov/dataplane/outbound/signal_outbound.h"

namespace orvane::virarov::dataplane {

std::string log_form(const SignalOutbound& value) {
  return value.visit(model::Overloaded{
      [](const signal_outbound::Offer& o) {
        return "Offer { peer: \"[redacted]\", payload: " + model::event::log_form(o.payload) + " }";
      },
      [](const signal_outbound::Answer& a) {
        return "Answer { peer: \"[redacted]\", payload: " + model::event::log_form(a.payload) +
               " }";
      },
      [](const signal_outbound::GoIdle&) { return std::string("GoIdle { peer: \"[redacted]\" }"); },
      [](const signal_outbound::Candidate&) {
        return std::string("Candidate { peer: \"[redacted]\", candidate: \"[redacted]\" }");
      },
  });
}

}  // namespace orvane::virarov::dataplane
