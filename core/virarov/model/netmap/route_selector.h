// The user's route selection: the selection ids switched off, or everything switched off.
// Resources a later map adds are switched on unless everything is off.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::virarov::model::netmap {

class RouteSelector {
 public:
  using IdSet = std::set<std::string>;

  // Everything selected.
  RouteSelector() = default;
  // The selector as persisted; with the flag set the stored set is dropped.
  static RouteSelector from_parts(IdSet deselected, bool deselect_all);

  const IdSet& deselected() const { return deselected_; }
  bool all_deselected() const { return deselect_all_; }

  void select_all();
  void deselect_all();
  bool is_selected(std::string_view id) const;

  // Both return the ids that are not in `known`, in request order, or nothing when all are
  // known. A request whose ids are all unknown changes nothing.
  std::optional<std::vector<std::string>> select_routes(const std::vector<std::string>& ids,
                                                        bool append, const IdSet& known);
  std::optional<std::vector<std::string>> deselect_routes(const std::vector<std::string>& ids,
                                                          const IdSet& known);

  friend bool operator==(const RouteSelector&, const RouteSelector&) = default;

 private:
  IdSet deselected_;  // empty while deselect_all_ is set
  bool deselect_all_ = false;
};
// "RouteSelector { deselected_count: N, deselect_all: B }"; the ids are never shown.
std::string log_form(const RouteSelector& value);

// Every id a selection request named was unknown.
struct SelectionRejected {
  std::uint32_t unknown_ids = 0;
  // "route selection referenced N unknown route id(s) and no known route id"
  std::string message() const;
  friend bool operator==(const SelectionRejected&, const SelectionRejected&) = default;
};
std::string log_form(const SelectionRejected& value);

}  // namespace orvane::virarov::model::netmap
