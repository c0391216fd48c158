/*
 * Renders an outcome as counts, with the error texts left out, and turns a route selection into
 * its stored pair and back.
 */
#include "core/virarov/model/events/control_plane.h"

namespace orvane::virarov::model::event {

std::string log_form(const ControlPlaneOutcome& v) {
  return LogForm("ControlPlaneOutcome")
      .count("commands", v.commands.size())
      .count("errors", v.errors.size())
      .number("unrecognized_ids", v.unrecognized_ids)
      .finish();
}

selection_store::PersistedSelection persisted_selection(const netmap::RouteSelector& selector) {
  return {selector.deselected(), selector.all_deselected()};
}

// The parameter is this function's own value, so moving from it spares the caller's.
netmap::RouteSelector selector_from(selection_store::PersistedSelection persisted) {
  return netmap::RouteSelector::from_parts(std::move(persisted.deselected),
                                           persisted.deselect_all);
}

}  // namespace orvane::virarov::model::event
