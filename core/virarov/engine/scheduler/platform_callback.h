// One report on its way to the host: a state change, a peer or network snapshot, or the local
// address. The payload of a scheduler job.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/virarov/model/events/one_of.h"
#include "core/virarov/model/platform/records.h"

namespace orvane::virarov::engine {

namespace callback {
struct StateChange {
  model::platform::SessionState state = model::platform::SessionState::Idle;
  friend bool operator==(const StateChange&, const StateChange&) = default;
};
struct PeersUpdate {
  std::vector<model::platform::PeerInfo> peers;
  friend bool operator==(const PeersUpdate&, const PeersUpdate&) = default;
};
struct NetworksUpdate {
  std::vector<model::platform::NetworkInfo> networks;
  friend bool operator==(const NetworksUpdate&, const NetworksUpdate&) = default;
};
struct LocalAddressUpdate {
  std::string fqdn;
  std::string address;
  friend bool operator==(const LocalAddressUpdate&, const LocalAddressUpdate&) = default;
};
}  // namespace callback

struct PlatformCallback : model::OneOf<callback::StateChange, callback::PeersUpdate,
                                       callback::NetworksUpdate, callback::LocalAddressUpdate> {
  using OneOf::OneOf;
};

// "state", "peers", "networks", "local_address".
std::string_view kind_name(const PlatformCallback& value);
// Counts and flags only: never a peer, a network, a name or an address.
std::string log_form(const PlatformCallback& value);

}  // namespace orvane::virarov::engine
