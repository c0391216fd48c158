/*
 * Keeps the route selection as a set of switched-off ids plus one flag that switches everything
 * off. Each change keeps the set empty while the flag is set, so two all-off selectors compare
 * equal. Selecting and deselecting check the request against the caller's known ids and hand back
 * those that were not found.
 */
#include "core/virarov/model/netmap/route_selector.h"

#include "core/virarov/model/platform/log_form.h"

namespace orvane::virarov::model::netmap {

RouteSelector RouteSelector::from_parts(IdSet deselected, bool deselect_all) {
  RouteSelector selector;
  selector.deselect_all_ = deselect_all;
  if (!deselect_all) selector.deselected_ = std::move(deselected);
  return selector;
}

void RouteSelector::select_all() {
  deselected_.clear();
  deselect_all_ = false;
}

void RouteSelector::deselect_all() {
  deselected_.clear();
  deselect_all_ = true;
}

// The flag is tested first because the set is empty while it is on, and the lookup alone would
// then report every id as selected. An id never seen before counts as selected.
bool RouteSelector::is_selected(std::string_view id) const {
  if (deselect_all_) return false;
  return deselected_.find(std::string(id)) == deselected_.end();
}

// With known {a, b, c}, ids [b, x] and no append, the set becomes {a, c} and [x] is returned. An
// empty request without append switches off every known id but leaves the flag off, so ids that
// appear later are still selected.
std::optional<std::vector<std::string>> RouteSelector::select_routes(
    const std::vector<std::string>& ids, bool append, const IdSet& known) {
  std::vector<std::string> unknown;
  // The pointers refer to the strings in ids and live only for this call.
  std::vector<const std::string*> matched;
  for (const auto& id : ids) {
    if (known.contains(id)) {
      matched.push_back(&id);
    } else {
      unknown.push_back(id);
    }
  }
  // Must stay ahead of the changes below, so that a request with no known id leaves the selection
  // as it was.
  if (!ids.empty() && matched.empty()) return unknown;
  // Without append the named ids become the whole selection; appending to an all-off selection
  // starts from nothing selected.
  if (!append || deselect_all_) {
    deselected_ = known;
    deselect_all_ = false;
  }
  for (const auto* id : matched) deselected_.erase(*id);
  if (unknown.empty()) return std::nullopt;
  return unknown;
}

std::optional<std::vector<std::string>> RouteSelector::deselect_routes(
    const std::vector<std::string>& ids, const IdSet& known) {
  // Inserting ids here would break the rule that the set is empty while the flag is set.
  if (deselect_all_) return std::nullopt;
  std::vector<std::string> unknown;
  for (const auto& id : ids) {
    if (known.contains(id)) {
      deselected_.insert(id);
    } else {
      unknown.push_back(id);
    }
  }
  if (unknown.empty()) return std::nullopt;
  return unknown;
}

std::string log_form(const RouteSelector& v) {
  return LogForm("RouteSelector")
      .count("deselected_count", v.deselected().size())
      .flag("deselect_all", v.all_deselected())
      .finish();
}

std::string SelectionRejected::message() const {
  return "route selection referenced " + std::to_string(unknown_ids) +
         " unknown route id(s) and no known route id";
}

std::string log_form(const SelectionRejected& v) {
  return LogForm("SelectionRejected").number("unknown_ids", v.unknown_ids).finish();
}

}  // namespace orvane::virarov::model::netmap
