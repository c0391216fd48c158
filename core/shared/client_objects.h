// The core client's API objects as they cross the flat interface: each handle names one of
// these, which shares the object with the core's other holders.
#pragma once

#include <memory>

#include "core/client/facade/orvane_client.h"
#include "core/profile/orvane_profile.h"
#include "core/profile/preferences.h"
#include "core/store/tenant_store.h"

namespace orvane::api_objects {

struct ClientObject {
  std::shared_ptr<facade::OrvaneClient> client;
};
struct PreferencesObject {
  std::shared_ptr<profile::OrvanePreferences> preferences;
};
struct ProfileObject {
  std::shared_ptr<profile::OrvaneProfile> profile;
};
struct TenantStoreObject {
  std::shared_ptr<store::TenantStore> store;
};

}  // namespace orvane::api_objects
