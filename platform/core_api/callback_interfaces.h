// The interfaces the platform implements for the core, their handle maps and callback
// tables, and the wrappers of core-made objects of the same interfaces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ffi/orvane_client_core.h"
#include "platform/core_api/api_types.h"
#include "platform/core_api/core_object.h"
#include "platform/core_api/handle_map.h"
#include "platform/core_api/orvane_error.h"

namespace orvane::core_api {

// Called on the core's threads, possibly several at once.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual bool protectSocket(std::int32_t fd) = 0;
  // The tunnel interface's descriptor; throws OrvaneError (or any error) on failure.
  virtual std::int32_t configureTunnel(const TunnelConfig& config) = 0;
  virtual void onStateChange(SessionState state) = 0;
  virtual void onPeersUpdate(const std::vector<PeerInfo>& peers) = 0;
  virtual void onNetworksUpdate(const std::vector<NetworkInfo>& networks) = 0;
};

class ConnectionListener {
 public:
  virtual ~ConnectionListener() = default;
  virtual void onAddressChanged(const std::string& fqdn, const std::string& ip) = 0;
  virtual void onConnected() = 0;
  virtual void onConnecting() = 0;
  virtual void onDisconnecting() = 0;
  virtual void onDisconnected() = 0;
  virtual void onPeersListChanged(std::int64_t numberOfPeers) = 0;
  virtual void onPolicyVerified() = 0;
};

class AuthCallbacks {
 public:
  virtual ~AuthCallbacks() = default;
  virtual void openUrl(const std::string& url) = 0;
  virtual void showDeviceCode(const std::string& verificationUrl, const std::string& userCode) = 0;
  virtual void onError(const OrvaneError& error) = 0;
};

HandleMap<std::shared_ptr<Platform>>& platformHandleMap();
HandleMap<std::shared_ptr<ConnectionListener>>& connectionListenerHandleMap();
HandleMap<std::shared_ptr<AuthCallbacks>>& authCallbacksHandleMap();

// Registers the three tables with the core: AuthCallbacks, ConnectionListener, Platform.
void registerCallbackTables();

// The tables as the core receives them.
const PlatformCallbackTable& platformCallbackTable();
const ConnectionListenerCallbackTable& connectionListenerCallbackTable();
const AuthCallbacksCallbackTable& authCallbacksCallbackTable();

struct PlatformFlat {
  static std::uint64_t clone(std::uint64_t handle);
  static void free(std::uint64_t handle);
};
struct ConnectionListenerFlat {
  static std::uint64_t clone(std::uint64_t handle);
  static void free(std::uint64_t handle);
};
struct AuthCallbacksFlat {
  static std::uint64_t clone(std::uint64_t handle);
  static void free(std::uint64_t handle);
};

// Core-made implementations of the interfaces, used through the flat method functions.
class PlatformImpl : public Platform, public CoreHandle<PlatformFlat> {
 public:
  using CoreHandle::CoreHandle;
  bool protectSocket(std::int32_t fd) override;
  std::int32_t configureTunnel(const TunnelConfig& config) override;
  void onStateChange(SessionState state) override;
  void onPeersUpdate(const std::vector<PeerInfo>& peers) override;
  void onNetworksUpdate(const std::vector<NetworkInfo>& networks) override;
};

class ConnectionListenerImpl : public ConnectionListener,
                               public CoreHandle<ConnectionListenerFlat> {
 public:
  using CoreHandle::CoreHandle;
  void onAddressChanged(const std::string& fqdn, const std::string& ip) override;
  void onConnected() override;
  void onConnecting() override;
  void onDisconnecting() override;
  void onDisconnected() override;
  void onPeersListChanged(std::int64_t numberOfPeers) override;
  void onPolicyVerified() override;
};

class AuthCallbacksImpl : public AuthCallbacks, public CoreHandle<AuthCallbacksFlat> {
 public:
  using CoreHandle::CoreHandle;
  void openUrl(const std::string& url) override;
  void showDeviceCode(const std::string& verificationUrl, const std::string& userCode) override;
  void onError(const OrvaneError& error) override;
};

// A handle that carries one reference: a wrapper passes a clone of its core handle, any other
// object enters the interface's handle map under a new odd handle.
std::uint64_t lowerPlatform(const std::shared_ptr<Platform>& object);
std::uint64_t lowerConnectionListener(const std::shared_ptr<ConnectionListener>& object);
std::uint64_t lowerAuthCallbacks(const std::shared_ptr<AuthCallbacks>& object);

// Consumes the handle: an even one becomes a wrapper that owns it, an odd one leaves the map.
std::shared_ptr<Platform> liftPlatform(std::uint64_t handle);
std::shared_ptr<ConnectionListener> liftConnectionListener(std::uint64_t handle);
std::shared_ptr<AuthCallbacks> liftAuthCallbacks(std::uint64_t handle);

}  // namespace orvane::core_api
