/*
 * Gives a callback a short kind name and a log text, both chosen by the alternative it holds.
 */
#include "core/virarov/engine/scheduler/platform_callback.h"

#include <fmt/format.h>

namespace orvane::virarov::engine {

std::string_view kind_name(const PlatformCallback& value) {
  // Looked up by index(), so the names must keep the order of PlatformCallback's alternatives: a
  // PeersUpdate is at 1 and gives "peers".
  static constexpr std::string_view kNames[] = {"state", "peers", "networks", "local_address"};
  return kNames[value.index()];
}

std::string log_form(const PlatformCallback& value) {
  return value.visit(model::Overloaded{
      [](const callback::StateChange& c) {
        return fmt::format("StateChange({})", model::platform::log_form(c.state));
      },
      [](const callback::PeersUpdate& c) {
        return fmt::format("PeersUpdate {{ count: {} }}", c.peers.size());
      },
      [](const callback::NetworksUpdate& c) {
        return fmt::format("NetworksUpdate {{ count: {} }}", c.networks.size());
      },
      [](const callback::LocalAddressUpdate& c) {
        // Only whether each string is non-empty goes out, not its text.
        return fmt::format("LocalAddressUpdate {{ fqdn_configured: {}, address_configured: {} }}",
                           !c.fqdn.empty(), !c.address.empty());
      },
  });
}

}  // namespace orvane::virarov::engine
