// The core's connectivity client, the device profile, its preferences and the tenant store as
// the platform layer uses them: thin classes over one core handle each, every call one flat call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/core_api/api_types.h"
#include "platform/core_api/callback_interfaces.h"
#include "platform/core_api/core_object.h"

namespace orvane::core_api {

// Wraps four kinds of core object, each class deriving from CoreHandle with a Flat struct that
// supplies clone and free for that kind's 64-bit handles. A profile comes from a configuration
// path or from the tenant store; it hands out the preferences and is what a client is built from.
// The client is then configured, run through a coroutine, and stopped or retired. Operations are
// virtual and factories return shared_ptr, so a derived class can take an object's place.
struct OrvaneClientFlat {
  static std::uint64_t clone(std::uint64_t handle);
  static void free(std::uint64_t handle);
};
struct OrvanePreferencesFlat {
  static std::uint64_t clone(std::uint64_t handle);
  static void free(std::uint64_t handle);
};
struct OrvaneProfileFlat {
  static std::uint64_t clone(std::uint64_t handle);
  static void free(std::uint64_t handle);
};
struct TenantStoreFlat {
  static std::uint64_t clone(std::uint64_t handle);
  static void free(std::uint64_t handle);
};

// The setters and commit() are separate calls, so a caller can change several settings and then
// commit them together. No return type here carries an error, so a failure cannot be read from a
// result.
class OrvanePreferences : public CoreHandle<OrvanePreferencesFlat> {
 public:
  using CoreHandle::CoreHandle;
  // Opens the preferences of the configuration file at `configPath`.
  static std::shared_ptr<OrvanePreferences> open(const std::string& configPath);
  virtual ~OrvanePreferences() = default;

  virtual void commit();
  virtual std::string getAdminUrl();
  virtual bool getBlockInbound();
  virtual bool getDisableClientRoutes();
  virtual bool getDisableDns();
  virtual bool getDisableFirewall();
  virtual bool getDisableServerRoutes();
  virtual bool getLazyConnectionEnabled();
  virtual std::string getManagementUrl();
  virtual std::string getPreSharedKey();
  virtual bool getRosenpassEnabled();
  virtual bool getRosenpassPermissive();
  virtual bool getServerSshAllowed();
  // Tells whether a key is set without handing the key text to the caller, as getPreSharedKey
  // does.
  virtual bool hasPreSharedKey();
  virtual void setAdminUrl(const std::string& url);
  virtual void setBlockInbound(bool block);
  virtual void setDisableClientRoutes(bool disable);
  virtual void setDisableDns(bool disable);
  virtual void setDisableFirewall(bool disable);
  virtual void setDisableServerRoutes(bool disable);
  virtual void setLazyConnectionEnabled(bool enabled);
  virtual void setManagementUrl(const std::string& url);
  virtual void setPreSharedKey(const std::string& key);
  virtual void setRosenpassEnabled(bool enabled);
  virtual void setRosenpassPermissive(bool permissive);
  virtual void setServerSshAllowed(bool allowed);
};

class OrvaneProfile : public CoreHandle<OrvaneProfileFlat> {
 public:
  using CoreHandle::CoreHandle;
  static std::shared_ptr<OrvaneProfile> open(const std::string& configPath);
  virtual ~OrvaneProfile() = default;

  virtual void ensureDeviceIdentity();
  virtual SelectionMigrationInspection inspectSelectionMigration(const std::string& stateBasePath);
  virtual std::shared_ptr<OrvanePreferences> preferences();
  // The choice is tied to an earlier inspection by inspectionId, so inspectSelectionMigration
  // comes first, for the same state base path.
  virtual void resolveSelectionMigration(const std::string& stateBasePath,
                                         const std::string& inspectionId,
                                         const SelectionMigrationChoice& choice);
};

class OrvaneClient : public CoreHandle<OrvaneClientFlat> {
 public:
  using CoreHandle::CoreHandle;
  // The profile is borrowed by reference for the call, while the platform object comes as a
  // shared_ptr so that its ownership can be shared beyond it.
  static std::shared_ptr<OrvaneClient> fromProfile(const OrvaneProfile& profile,
                                                   const std::string& udpBind,
                                                   const std::string& stateBasePath,
                                                   const std::vector<std::string>& dnsServers,
                                                   const std::shared_ptr<Platform>& platform);
  virtual ~OrvaneClient() = default;

  virtual SelectionReceipt deselectAllNetworks();
  virtual SelectionReceipt deselectNetworks(const std::vector<std::string>& ids);
  virtual Diagnostics getDiagnostics();
  virtual std::vector<NetworkInfo> networks();
  virtual void onNetworkChanged();
  virtual void onUpdatedHostDns(const std::vector<std::string>& dns);
  virtual std::vector<PeerInfo> peers();
  // Takes no listener argument, so there is a single listener slot, the one setConnectionListener
  // fills.
  virtual void removeConnectionListener();
  // Final for this client: it admits no run afterwards, and its session is asked to shut down.
  virtual void retire();
  // Completes when the session ends; cancelling the awaiting task asks the session to stop.
  virtual boost::asio::awaitable<void> run(std::shared_ptr<AuthCallbacks> auth);
  // Takes no AuthCallbacks, so this run has no callback through which to ask for a sign-in.
  virtual boost::asio::awaitable<void> runWithoutLogin();
  virtual SelectionReceipt selectAllNetworks();
  virtual SelectionReceipt selectNetworks(const std::vector<std::string>& ids, bool append);
  virtual void setConnectionListener(const std::shared_ptr<ConnectionListener>& listener);
  // Applies to the next run, not one in progress, so set it before awaiting run or
  // runWithoutLogin.
  virtual void setExitNodeRoutingEnabledForNextRun(bool enabled);
  virtual void setLogLevel(const std::string& level);
  virtual void stop();
};

class TenantStore : public CoreHandle<TenantStoreFlat> {
 public:
  using CoreHandle::CoreHandle;
  static std::shared_ptr<TenantStore> open(const std::string& tenantBaseDir,
                                           const std::string& stateBasePath);
  virtual ~TenantStore() = default;

  // Empty when no tenant is current, so check before using the record.
  virtual std::optional<TenantInfo> currentTenant();
  virtual void forgetTenant(const std::string& accountId);
  virtual std::vector<TenantInfo> listEnrolledTenants();
  virtual std::shared_ptr<OrvaneProfile> openTenantProfile(const std::string& accountId);
  // Makes the enrolled account the active tenant durably, besides opening its profile.
  virtual std::shared_ptr<OrvaneProfile> switchTenant(const std::string& accountId);
};

}  // namespace orvane::core_api
