/*
 * Cuts the prefix length off a tunnel address before parsing it, and keeps that parsed form in
 * step with the stored configuration.
 */
#include "core/virarov/dataplane/runtime/handles.h"

namespace orvane::virarov::dataplane::runtime {

std::optional<net::IpAddress> tunnel_local_address(std::string_view address) {
  const auto slash = address.find('/');
  return net::IpAddress::parse(slash == std::string_view::npos ? address
                                                               : address.substr(0, slash));
}

void DataPlaneHandles::set_config(model::platform::TunnelConfig applied) {
  // Parsed first, because the move below may leave `applied.address` empty.
  local_address = tunnel_local_address(applied.address);
  config = std::move(applied);
}

std::shared_ptr<HandlesLock> make_handles() {
  return std::make_shared<HandlesLock>(kHandlesLock);
}

}  // namespace orvane::virarov::dataplane::runtime
