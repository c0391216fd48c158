/*
 * Tells by alternative which events touch the policy authority; a raw management NetworkMap does
 * not count, an ApplyMap does.
 */
#include "core/virarov/model/events/authority_observer.h"

namespace orvane::virarov::model::event {

bool is_authority_event(const EngineEvent& event) {
  namespace ev = engine_event;
  if (event.is<ev::ApplyMap>() || event.is<ev::Stop>() || event.is<ev::Shutdown>()) return true;
  if (const auto* m = event.get_if<ev::Mgmt>()) {
    return m->event.is<mgmt::PermissionDenied>() || m->event.is<mgmt::TenantBlocked>();
  }
  return false;
}

}  // namespace orvane::virarov::model::event
