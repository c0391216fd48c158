// What follows the policy authority that the engine's events carry, as they are queued and
// ahead of the actor: the data plane's packet filter. The engine handle calls it on its
// producers' threads; the filter itself stays with the data plane, which reads it per packet.
#pragma once

#include "core/virarov/model/events/engine_event.h"

namespace orvane::virarov::model::event {

// An applied map, a stop, a shutdown, or the management service's refusal of this device.
bool is_authority_event(const EngineEvent& event);

class AuthorityObserver {
 public:
  virtual ~AuthorityObserver() = default;
  // Before the event is queued: an applied map installs its authority, any other authority
  // event blocks.
  virtual void observe(const EngineEvent& event) = 0;
  // Fails closed for ever: an authority event went undelivered, or the management service's
  // stream said this device may no longer pass traffic.
  virtual void block() = 0;
};

}  // namespace orvane::virarov::model::event
