/*
 * Adapts the network map's TURN entries to the parser's entry view, one for one and in order, so a
 * URL's id is also its entry's position in the network map list.
 */
#include "core/mgmt_client/network_map.h"
#include "core/virarov/model/turn_uri/turn_uri.h"

namespace orvane::virarov::model {

TurnEntryView view_of(const mgmt_client::network_map::TurnConfig& entry) {
  TurnEntryView view{entry.user, entry.password.reveal(), std::nullopt};
  // Without a host the uri stays absent, and parse_turn_entry then refuses the whole list with
  // NoHostConfig.
  if (entry.host) view.uri = entry.host->uri;
  return view;
}

tl::expected<std::vector<TurnUrl>, TurnUriError> turn_urls(
    std::span<const mgmt_client::network_map::TurnConfig> entries) {
  std::vector<TurnEntryView> views;
  views.reserve(entries.size());
  for (const auto& entry : entries) views.push_back(view_of(entry));
  return turn_urls(std::span<const TurnEntryView>(views));
}

}  // namespace orvane::virarov::model
