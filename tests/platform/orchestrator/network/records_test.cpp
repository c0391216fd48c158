/*
 * Checks how the provider turns engine values into what its callers see: errors into code, message
 * and domain, network and diagnostics records into contract types, and diagnostics into JSON text
 * and back. It also covers the tenant files kept in a container directory and the snapshot of the
 * core's preferences. Most checks build one input by hand and compare the whole converted value.
 * The file test is a sequence: each wipe acts on what the earlier steps left in the same temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/orchestrator/network/error_mapping.h"
#include "platform/orchestrator/network/provider_files.h"
#include "tests/support/temp_dir.h"

namespace orvane::provider {
namespace {

TEST(ErrorMapping, StartErrorsAsTheSystemSeesThem) {
  Error stale = CoreError{"StaleProfile", "profile changed"};
  EXPECT_EQ(errorCodeAndMessage(StartFailure{stale}), (CodeAndMessage{"StaleProfile", "profile changed"}));
  // For a CoreError the code becomes the last part of the domain and the number stays 0, so
  // callers tell these errors apart by domain and not by number.
  auto failed = startGateNSError(StartFailure{stale});
  EXPECT_EQ(failed.domain, "OrvaneEngine.StaleProfile");
  EXPECT_EQ(failed.code, 0);
  EXPECT_EQ(failed.description, "profile changed");
  EXPECT_NE(failed.underlying, nullptr);

  // Busy is built with an empty detail, so just its domain is checked; notImplemented below
  // carries "later", which has to come through as the message.
  auto busy = startGateNSError(StartFailure{Error{CoreAdapterError{CoreAdapterError::Kind::busy, {}}}});
  EXPECT_EQ(busy.domain, "OrvaneEngine.Busy");
  EXPECT_EQ(errorCodeAndMessage(Error{CoreAdapterError{CoreAdapterError::Kind::notImplemented, "later"}}),
            (CodeAndMessage{"NotImplemented", "later"}));

  // Enum errors use the other scheme: the domain names the enum type and the number tells the
  // case, 3 here and 2 for superseded below. Both halves are pinned, so renumbering either enum
  // shows up here.
  auto dns = startGateNSError(StartFailure{HostDNSError::tunnel});
  EXPECT_EQ(dns.domain, "OrvaneTunnel.HostDNSError");
  EXPECT_EQ(dns.code, 3);
  EXPECT_EQ(dns.description, "Network DNS overlaps the VPN resolver. Check your network DNS settings.");
  // The pair form loses that detail: the same error that has its own domain above is reduced to
  // the general code "Engine".
  EXPECT_EQ(errorCodeAndMessage(StartFailure{HostDNSError::tunnel}).code, "Engine");
  auto underlay = startGateNSError(StartFailure{ExitUnderlayProtectorError::superseded});
  EXPECT_EQ(underlay.domain, "OrvaneTunnel.ExitUnderlayProtectorError");
  EXPECT_EQ(underlay.code, 2);
  EXPECT_EQ(underlay.description, "superseded");
  EXPECT_EQ(flatErrorMessage(CoreError{"Configuration", "x"}), "x");
}

TEST(Records, NetworkStatusAndDiagnostics) {
  using S = contract::NetworkResource::Status;
  // The flag decides first: with false even a connected network is inactive, while with true the
  // connection state picks between active and noPath.
  EXPECT_EQ(networkResourceStatus(true, api::NetworkStatus::connected), S::active);
  EXPECT_EQ(networkResourceStatus(true, api::NetworkStatus::connecting), S::noPath);
  EXPECT_EQ(networkResourceStatus(false, api::NetworkStatus::connected), S::inactive);
  api::NetworkInfo info{"r1", "100.64.0.0/10", "peer", api::NetworkStatus::unknown, true, {{"a.example", {"100.64.0.9"}}}};
  auto resource = networkResource(info);
  EXPECT_EQ(resource.domains[0].resolvedIPs, std::vector<std::string>{"100.64.0.9"});
  // Two routes lead to the same record, directly or through providerNetworkInfo, and they must
  // agree field for field.
  EXPECT_EQ(providerNetworkInfo(info).resource(), resource);

  api::Diagnostics core;
  core.build.coreVersion = "1.2.3";
  core.connection.state = api::SessionState::connected;
  // nsGroups and tenantBlock are filled in so that the two EXPECT_FALSE checks below prove the
  // conversion leaves them out, rather than having had nothing to copy.
  core.nsGroups = std::vector<api::NsGroupDiag>{{"corp", {"1.1.1.1"}, false, false, 0}};
  core.tenantBlock = api::TenantBlockDiag{api::TenantBlockReason::noActivePlan, 5};
  core.lazyConnectionEnabled = true;
  auto diagnostics = coreDiagnostics(core);
  EXPECT_EQ(diagnostics.build.coreVersion, "1.2.3");
  EXPECT_EQ(diagnostics.connection.state, contract::CoreSessionState::connected);
  EXPECT_FALSE(diagnostics.nsGroups);
  EXPECT_FALSE(diagnostics.tenantBlock);
  EXPECT_EQ(diagnostics.lazyConnectionEnabled, true);

  api::SelectionMigrationInspection inspection;
  inspection.status = api::SelectionMigrationStatus::conflict;
  inspection.canonical = api::SelectionRecordState::invalid;
  inspection.permittedChoices = {api::SelectionMigrationChoiceKind::resetToDeselectAll};
  auto dto = selectionMigrationInspection(inspection);
  EXPECT_EQ(dto.status, contract::SelectionMigrationStatusDTO::conflict);
  EXPECT_EQ(dto.canonical, contract::SelectionRecordStateDTO::invalid);
  EXPECT_EQ(dto.permittedChoices[0], contract::SelectionMigrationChoiceKindDTO::resetToDeselectAll);
}

TEST(Records, DesktopDiagnosticsBody) {
  DesktopDiagnostics bare{"1.0", "core 1.0", 12, "provider", false, std::nullopt, "7", 1, std::nullopt};
  auto text = encodeDesktopDiagnostics(bare);
  // An unset optional must leave no key behind in the text at all, which a round trip alone would
  // not show.
  EXPECT_EQ(text.find("lazyConnectionEnabled"), std::string::npos);
  EXPECT_EQ(text.find("tenantBlock"), std::string::npos);
  EXPECT_EQ(decodeDesktopDiagnostics(text), bare);
  auto full = bare;
  // Set to false on purpose: an encoder that skipped false values would decode to an unset
  // optional and fail the comparison.
  full.lazyConnectionEnabled = false;
  full.tenantBlock = DesktopTenantBlock{"suspended", 99};
  full.controlPlane = contract::ControlPlaneDiag{contract::MgmtState::disconnected, 5, 2,
                                                contract::SignalState::dead, 70, 9};
  EXPECT_EQ(decodeDesktopDiagnostics(encodeDesktopDiagnostics(full)), full);
  // Each text breaks one rule: an array, a cut-off object, missing keys, a number for a string, a
  // negative uptime, 4294967296 (one above the largest 32-bit unsigned value), and optional
  // objects that are present but incomplete. The last two must fail the whole decode instead of
  // being read as absent.
  for (const char* bad : {"[]", "{", R"({"appVersion":"1"})",
                          R"({"appVersion":1,"daemonVersion":"","uptimeSecs":1,"socketAddress":"","daemonRunning":true,"providerBuild":"","ipcContractVersion":1})",
                          R"({"appVersion":"","daemonVersion":"","uptimeSecs":-1,"socketAddress":"","daemonRunning":true,"providerBuild":"","ipcContractVersion":1})",
                          R"({"appVersion":"","daemonVersion":"","uptimeSecs":1,"socketAddress":"","daemonRunning":true,"providerBuild":"","ipcContractVersion":4294967296})",
                          R"({"appVersion":"","daemonVersion":"","uptimeSecs":1,"socketAddress":"","daemonRunning":true,"providerBuild":"","ipcContractVersion":1,"tenantBlock":{}})",
                          R"({"appVersion":"","daemonVersion":"","uptimeSecs":1,"socketAddress":"","daemonRunning":true,"providerBuild":"","ipcContractVersion":1,"controlPlane":{"mgmtState":7}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeDesktopDiagnostics(bad));
  }
}

TEST(ProviderFiles, TenantPathsWipeAndPolicy) {
  support::TempDir dir;
  auto container = dir.path();
  // The dot is dropped from the id while '_' and '-' stay, so the one dot left in the file name is
  // that of the extension.
  EXPECT_EQ(tenantConfigPath("a_b-c.d", container)->filename(), "a_b-cd.cfg");
  EXPECT_EQ(sanitizedAccountId("acct+one two"), "acctonetwo");
  EXPECT_EQ(sanitizedAccountId("Zoë-Ünal"), "Zoë-Ünal");
  // The two bytes are U+0308 in UTF-8. The decomposed form comes back byte for byte, not merged
  // into a single letter.
  EXPECT_EQ(sanitizedAccountId("Zoe\xCC\x88"), "Zoe\xCC\x88");  // a combining mark stays with its letter
  // Every character here is removed, and an empty result is an error instead of a file with no
  // name before ".cfg".
  auto empty = tenantConfigPath("+.+ /", container);
  ASSERT_FALSE(empty);
  EXPECT_EQ(std::get<CoreError>(empty.error()), (CoreError{"Configuration", "account id sanitizes to empty"}));

  // Only "tenants" exists (made above): the wipe removes just it.
  std::ofstream(container / "server-key.pin") << "pin";
  ASSERT_TRUE(wipeLocalEnrolment(container));
  EXPECT_FALSE(std::filesystem::exists(container / "tenants"));
  // The pin lies in the same directory and survives, so the wipe removes chosen entries and does
  // not empty the container.
  EXPECT_TRUE(std::filesystem::exists(container / "server-key.pin"));
  ASSERT_TRUE(wipeLocalEnrolment(container));  // nothing left to wipe

  enum class Policy { setupKey, sso };
  ASSERT_TRUE(SessionOrgPolicyStore::write(Policy::sso, container));
  // Writing a second time must replace the first value: appending would leave "ssosetup-key" for
  // the comparison below.
  ASSERT_TRUE(SessionOrgPolicyStore::write(Policy::setupKey, container));
  std::ifstream in(container / "session-org-policy", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, "setup-key");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // wipe runs.
  std::ofstream(container / "orvane.cfg") << "{}";
  ASSERT_TRUE(wipeLocalEnrolment(container));
  EXPECT_FALSE(std::filesystem::exists(container / "orvane.cfg"));
  EXPECT_FALSE(std::filesystem::exists(container / "session-org-policy"));
}

// Preferences whose getters can fail at a chosen one.
struct FakePreferences : CorePreferences {
  // Two entries are true and the others are missing, so a snapshot that mixed up its fields would
  // show a wrong value.
  std::map<CorePreference, bool> values{{CorePreference::disableDns, true}, {CorePreference::lazyConnectionEnabled, true}};
  // While empty it compares unequal to every preference, so no getter fails.
  std::optional<CorePreference> failAt;
  int reads = 0;
  CoreResult<std::string> getManagementUrl() override { return "https://mgmt.example"; }
  CoreResult<void> setManagementUrl(const std::string&) override { return {}; }
  CoreResult<std::string> getAdminUrl() override { return "https://admin.example"; }
  CoreResult<bool> hasPreSharedKey() override { return true; }
  CoreResult<bool> get(CorePreference which) override {
    // Counted before the failure check, so the failing read is included in the total.
    ++reads;
    if (failAt == which) return tl::unexpected(Error{CoreError{"Config", "unreadable"}});
    // operator[] adds a missing key with the value false, which is why blockInbound reads as
    // false.
    return values[which];
  }
  CoreResult<void> set(CorePreference, bool) override { return {}; }
  CoreResult<void> commit() override { return {}; }
};

TEST(ProviderFiles, PreferencesSnapshot) {
  FakePreferences prefs;
  auto snap = snapshot(prefs);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->committed.disableDns);
  EXPECT_TRUE(snap->committed.lazyConnectionEnabled);
  EXPECT_FALSE(snap->committed.blockInbound);
  EXPECT_FALSE(snap->applied);
  EXPECT_TRUE(snap->preSharedKeySet);
  EXPECT_EQ(snap->adminUrl, "https://admin.example");
  prefs.failAt = CorePreference::disableFirewall;
  // The first snapshot used the same object, so its reads must be cleared before counting again.
  prefs.reads = 0;
  auto failed = snapshot(prefs);
  ASSERT_FALSE(failed);
  // Four reads succeed and the fifth, disableFirewall, fails. The number depends on the order in
  // which snapshot reads, so adding or moving a preference ahead of it changes this value.
  EXPECT_EQ(prefs.reads, 5);  // stopped at the first failing getter
}

}  // namespace
}  // namespace orvane::provider
