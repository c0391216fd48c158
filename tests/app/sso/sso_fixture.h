// A store over the in-memory keychain and a real app-group container in a private folder, with
// the audit events it reported.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/sso/sso_credential_store.h"
#include "host/storage/app_groups.h"
#include "tests/support/host/storage/memory_keychain.h"
#include "tests/support/temp_dir.h"

namespace orvane::app::testing {

inline constexpr std::string_view kGroup = "group.test.orvane";
inline constexpr std::string_view kService = "test.orvane.sso-resume";
inline constexpr std::string_view kAccess = "TEAM.test.orvane";

// Exclusion that can be told to fail, standing in for a filesystem that refuses it.
class ScriptedExclusion : public SsoBackupExclusion {
 public:
  // The flag is read on each call, so a test can switch the failure on and off while stores hold
  // the same object.
  bool exclude(const std::filesystem::path& file) override {
    return fail ? false : SsoBackupExclusion::exclude(file);
  }
  bool fail = false;
};

class SsoFixture : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so dir_ has to stay declared above containers_,
  // which takes its paths from it.
  SsoFixture()
      : containers_({dir_ / "run", dir_ / "state"}, ::getuid()),
        memory_(std::make_shared<host::storage::fakes::MemoryKeychain>()) {
    container_ = *containers_.provision(kGroup);
  }

  SsoStoreHost host() { return {memory_, containers_, exclusion_}; }

  // Without a backend, each store works on the same memory_ and container, so a second store sees
  // what the first one wrote, as after a restart.
  std::shared_ptr<SsoCredentialStore> makeStore(
      std::shared_ptr<SsoCredentialKeychain> backend = nullptr) {
    if (!backend) backend = std::make_shared<SecuritySsoCredentialKeychain>(memory_);
    auto coordination = std::make_shared<AppGroupSsoCredentialCoordination>(
        containers_, std::string(kGroup), kService, exclusion_);
    // Both callbacks capture the fixture, so a store must not be used after it is gone.
    auto store = SsoCredentialStore::make(
        kAccess, kService, backend, coordination,
        [this] { return loadOrCreateInstallationID(containers_, kGroup, *exclusion_); },
        [this](SsoAuditEvent e) { events.emplace_back(rawValue(e)); });
    return *store;
  }

  // Opens the default stores' items directly, under the same service and access group.
  SsoKeychainItems items() {
    return SsoKeychainItems(std::make_shared<SecuritySsoCredentialKeychain>(memory_),
                            std::string(kService), std::string(kAccess));
  }

  // Returns the events since the last call and leaves the list empty.
  std::vector<std::string> takeEvents() { return std::exchange(events, {}); }

  support::TempDir dir_{"orvane-sso"};
  host::storage::AppGroupContainers containers_;
  std::filesystem::path container_;
  std::shared_ptr<host::storage::fakes::MemoryKeychain> memory_;
  std::shared_ptr<ScriptedExclusion> exclusion_ = std::make_shared<ScriptedExclusion>();
  std::vector<std::string> events;
};

inline secret::Bytes bytesOf(std::string_view text) { return secret::Bytes(asBytesView(text)); }

}  // namespace orvane::app::testing
