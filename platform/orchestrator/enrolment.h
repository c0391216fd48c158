// The device's enrolment as the orchestrator's objects see it: the profile in use, the tenant
// store, and the organisation policy the device was last enrolled under ("session-org-policy").
// Strand-only but for the policy, which status readers take under its own leaf lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <spdlog/logger.h>

#include "platform/orchestrator/core_seam.h"
#include "platform/orchestrator/orchestrator_options.h"

namespace orvane::provider {

// The device's own profile: its key, management service and preferences. A device without one was
// never set up.
inline constexpr char kDeviceProfileName[] = "orvane.cfg";

class Enrolment {
 public:
  struct Options {
    std::shared_ptr<CoreFactory> core;
    std::function<CoreResult<std::filesystem::path>()> containerDirectory;
    std::string defaultManagementUrl;
    std::function<std::filesystem::path()> containerPath;
  };
  explicit Enrolment(Options options);

  CoreResult<std::filesystem::path> directory() const { return options_.containerDirectory(); }

  // The tenant store, made when missing: for whoever enrols or moves the device.
  CoreResult<std::shared_ptr<CoreTenantStore>> tenantStore();
  // The tenant store when one was ever made, else null: a look at the device's organisations
  // makes no store, folder or lock file (a device never signed in to one has none).
  CoreResult<std::shared_ptr<CoreTenantStore>> existingTenantStore();
  // The profile in use, or the current tenant's; makes no store (none: no current tenant).
  CoreResult<std::shared_ptr<CoreProfile>> profile();
  // The profile a reconnect starts from, with the policy it was enrolled under.
  CoreResult<std::pair<std::shared_ptr<CoreProfile>, SessionOrgPolicy>> enrolledForReconnect();
  // The profile in use, if any; set by whoever starts a session or a sign-in on one.
  const std::shared_ptr<CoreProfile>& current() const { return profile_; }
  void use(std::shared_ptr<CoreProfile> profile) { profile_ = std::move(profile); }
  void forget() { profile_.reset(); }

  // Whether the device's profile is there (unreadable counts as not).
  bool setUp() const;
  // Set up through a setup key, as its stored policy says; read without opening any store.
  bool enrolledWithSetupKey() const;

  // Stores `url` (the default when blank) in the profile's preferences when it changed.
  CoreResult<void> commitManagementUrl(const std::string& url, CoreProfile& profile);
  // Removes the local enrolment (the server pin stays) before an account switch.
  CoreResult<void> wipeLocal(const std::filesystem::path& dir);

  SessionOrgPolicy policy() const;
  void setPolicy(SessionOrgPolicy policy);
  // Sets the policy and persists it.
  void adoptPolicy(SessionOrgPolicy policy);

 private:
  CoreResult<std::filesystem::path> containerFolder() const;
  Options options_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<CoreProfile> profile_;
  std::shared_ptr<CoreTenantStore> tenantStore_;
  mutable std::mutex policyLock_;
  SessionOrgPolicy policy_ = SessionOrgPolicy::sso;
};

}  // namespace orvane::provider
