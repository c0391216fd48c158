// The host's callback objects seen from the core: proxies that call the registered tables, and
// the lifting and lowering of callback handles (odd: the host's, even: the core's own).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/base/host_callbacks.h"
#include "core/base/object_ref.h"
#include "core/ffi/buffer_codec.h"
#include "core/ffi/orvane_client_core.h"

namespace orvane::ffi {

void register_table(const PlatformCallbackTable* table);
void register_table(const ConnectionListenerCallbackTable* table);
void register_table(const AuthCallbacksCallbackTable* table);

class ForeignPlatform final : public Platform {
 public:
  explicit ForeignPlatform(std::uint64_t handle) : handle_(handle) {}
  ~ForeignPlatform() override;
  std::uint64_t handle() const { return handle_; }

  bool protect_socket(std::int32_t fd) override;
  tl::expected<std::int32_t, OrvaneError> configure_tunnel(
      const types::TunnelConfig& config) override;
  void on_state_change(types::SessionState state) override;
  void on_peers_update(const std::vector<types::PeerInfo>& peers) override;
  void on_networks_update(const std::vector<types::NetworkInfo>& networks) override;

 private:
  std::uint64_t handle_;
};

class ForeignConnectionListener final : public ConnectionListener {
 public:
  explicit ForeignConnectionListener(std::uint64_t handle) : handle_(handle) {}
  ~ForeignConnectionListener() override;
  std::uint64_t handle() const { return handle_; }

  void on_address_changed(const std::string& fqdn, const std::string& ip) override;
  void on_connected() override;
  void on_connecting() override;
  void on_disconnecting() override;
  void on_disconnected() override;
  void on_peers_list_changed(std::int64_t number_of_peers) override;
  void on_policy_verified() override;

 private:
  std::uint64_t handle_;
};

class ForeignAuthCallbacks final : public AuthCallbacks {
 public:
  explicit ForeignAuthCallbacks(std::uint64_t handle) : handle_(handle) {}
  ~ForeignAuthCallbacks() override;
  std::uint64_t handle() const { return handle_; }

  void open_url(const std::string& url) override;
  void show_device_code(const std::string& verification_url, const std::string& user_code) override;
  void on_error(const OrvaneError& error) override;

 private:
  std::uint64_t handle_;
};

// A core-made implementation of a callback interface, crossing as an even handle.
template <typename Interface>
struct CoreCallbackObject {
  std::shared_ptr<Interface> impl;
};

// Takes over the reference a callback handle carries.
LiftResult<std::shared_ptr<Platform>> lift_callback_platform(std::uint64_t handle);
LiftResult<std::shared_ptr<ConnectionListener>> lift_callback_listener(std::uint64_t handle);
LiftResult<std::shared_ptr<AuthCallbacks>> lift_callback_auth(std::uint64_t handle);

// A handle carrying one new reference: the host's own handle cloned through its table, or a
// new core handle for a core-made object.
std::uint64_t lower_callback(const std::shared_ptr<Platform>& object);
std::uint64_t lower_callback(const std::shared_ptr<ConnectionListener>& object);
std::uint64_t lower_callback(const std::shared_ptr<AuthCallbacks>& object);

}  // namespace orvane::ffi
