// The three interfaces through which the core calls the host. Implementations are called on
// the core's threads, possibly several operations at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/base/api_types.h"
#include "core/base/orvane_error.h"

namespace orvane {

class Platform {
 public:
  virtual ~Platform() = default;
  // True when the socket now bypasses the tunnel, false when the host refused.
  virtual bool protect_socket(std::int32_t fd) = 0;
  // The tunnel interface's descriptor, owned by the core from then on.
  virtual tl::expected<std::int32_t, OrvaneError> configure_tunnel(
      const types::TunnelConfig& config) = 0;
  virtual void on_state_change(types::SessionState state) = 0;
  virtual void on_peers_update(const std::vector<types::PeerInfo>& peers) = 0;
  virtual void on_networks_update(const std::vector<types::NetworkInfo>& networks) = 0;
};

class ConnectionListener {
 public:
  virtual ~ConnectionListener() = default;
  virtual void on_address_changed(const std::string& fqdn, const std::string& ip) = 0;
  virtual void on_connected() = 0;
  virtual void on_connecting() = 0;
  virtual void on_disconnecting() = 0;
  virtual void on_disconnected() = 0;
  virtual void on_peers_list_changed(std::int64_t number_of_peers) = 0;
  virtual void on_policy_verified() = 0;
};

class AuthCallbacks {
 public:
  virtual ~AuthCallbacks() = default;
  virtual void open_url(const std::string& url) = 0;
  virtual void show_device_code(const std::string& verification_url,
                                const std::string& user_code) = 0;
  virtual void on_error(const OrvaneError& error) = 0;
};

}  // namespace orvane
