// The host side a facade needs and the sign-in never uses: sockets are protected, no tunnel.
// Shared by the facade's tests and benchmarks.
#pragma once

#include <cstdint>
#include <vector>

#include "core/auth/auth_client.h"

namespace orvane::auth::test {

class AcceptingPlatform final : public Platform {
 public:
  bool protect_socket(std::int32_t) override { return true; }
  tl::expected<std::int32_t, OrvaneError> configure_tunnel(const types::TunnelConfig&) override {
    return tl::unexpected(OrvaneError::Platform("unused"));
  }
  void on_state_change(types::SessionState) override {}
  void on_peers_update(const std::vector<types::PeerInfo>&) override {}
  void on_networks_update(const std::vector<types::NetworkInfo>&) override {}
};

}  // namespace orvane::auth::test
