// What the request routing needs of the session orchestrator. Every operation runs on the
// orchestrator's own serial executor (the implementation hops there) and the routing builds its
// reply after leaving it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "contract/peer.h"
#include "contract/preferences.h"
#include "contract/selection_migration.h"
#include "contract/tenant.h"
#include "contract/tunnel_state.h"
#include "lib/secret/secret.h"
#include "platform/provider/core/errors.h"
#include "platform/provider/core/selection_gate.h"
#include "platform/provider/core/sso_restore.h"
#include "platform/provider/core/step_up.h"
#include "platform/provider/reply.h"

namespace orvane::provider {

// The state of one browser sign-in attempt.
struct SsoAttemptState {
  struct AwaitingCallback {
    std::string url;
  };
  struct PendingUrl {};
  struct Completed {
    std::string kind;
    std::optional<std::string> email;
  };
  struct Failed {
    std::string code;
    std::string message;
  };
  std::variant<AwaitingCallback, PendingUrl, Completed, Failed> value;
};

struct TenantChoices {
  // The core's listing number in decimal, or a fresh identifier for a local listing.
  std::string selectionId;
  std::vector<contract::TenantInfoDTO> tenants;
};

// The work of one second-factor attempt. Codes and credentials are secrets.
struct SecondFactorWork {
  struct Prove {
    SecondFactorMethod method;
    secret::String code;
  };
  struct SendCode {};
  struct List {};
  struct StartEnrolment {
    SecondFactorMethod method;
  };
  struct ConfirmTotp {
    secret::String code;
  };
  struct ConfirmSecurityKey {
    std::string registrationId;
    secret::String credential;
    std::optional<std::string> name;
    std::vector<std::string> transports;
  };
  struct SendVerificationEmail {};
  struct ChallengeSecurityKey {};
  std::variant<Prove, SendCode, List, StartEnrolment, ConfirmTotp, ConfirmSecurityKey, SendVerificationEmail,
               ChallengeSecurityKey>
      value;
};

enum class SecondFactorStart { started, notPending, busy };

// What became of a sign-in that a tenant commit or a second-factor release put to use.
struct SignInCommit {
  // Its resume credential was stored; false when the commit ended without storing one.
  bool stored = false;
  // The browser attempt whose completed sign-in it was; none for a sign-in restored from the
  // stored credential.
  std::optional<std::string> attemptId;
};

// How a sign-in attempt ended; `unstored`: its sign-in was put to use but no credential of it was
// stored.
enum class SignInEnd { stored, unstored, cancelled, failed, expired, superseded };

// What the orchestrator, which runs the sign-in attempts and holds their sign-ins, reports of one
// as it happens: its sign-in completed, was held for a second factor, or the attempt ended.
struct SignInReport {
  enum class Kind { completed, held, ended };
  Kind kind = Kind::ended;
  // The browser attempt; none for a hold on a sign-in restored from the stored credential.
  std::optional<std::string> attemptId;
  SignInEnd end = SignInEnd::failed;  // for `ended`
};

class CoreAdapterApi {
 public:
  template <typename T>
  using Op = boost::asio::awaitable<T>;
  template <typename T>
  using Fallible = boost::asio::awaitable<tl::expected<T, Error>>;

  virtual ~CoreAdapterApi() = default;

  // Whether the device's organisation is the one a setup key enrolled it in: a sign-in would move
  // it into the account's. Read without making anything.
  virtual bool enrolledWithSetupKey() { return false; }
  // How a refusal names such a sign-in by one who may not change the device's setup.
  static constexpr std::string_view kSetupKeyDeviceSignIn =
      "move the device, enrolled with a setup key, into a signed-in account's organisation";

  // Contract requests.
  virtual Op<contract::TunnelState> status() = 0;
  virtual Op<contract::PeerSnapshot> peerSnapshot() = 0;
  virtual Op<contract::PeerSessionSnapshot> peerSessionSnapshot() = 0;
  virtual Op<NetworksPublication> networksOverview() = 0;
  virtual Fallible<contract::PreferencesSnapshotDTO> getPreferences() = 0;
  virtual Fallible<contract::PreferencesSnapshotDTO> commitPreferences(contract::AdvancedPrefsDTO prefs) = 0;
  virtual Fallible<std::monostate> setLogLevel(std::string level) = 0;
  // The level in force, by its name; none when it is not known.
  virtual Op<std::optional<std::string>> logLevel() = 0;
  virtual Op<DesktopDiagnostics> diagnostics() = 0;
  virtual Fallible<TenantChoices> listMyTenants() = 0;
  virtual Fallible<std::optional<contract::TenantInfoDTO>> currentTenant() = 0;
  virtual Fallible<contract::SelectionMigrationInspectionDTO> inspectSelectionMigration() = 0;
  virtual Fallible<std::monostate> resolveSelectionMigration(std::string inspectionId,
                                                             contract::SelectionMigrationChoiceDTO choice) = 0;

  // Sign-in and tenant requests.
  virtual Op<bool> beginSsoAuth(std::string attemptId, std::string intent) = 0;
  // As `beginSsoAuth`, with `claim` asked in the same step on the orchestrator's strand as the
  // attempt is begun, before it replaces anything: begins run in one order with their claims, so
  // a begin whose claim another user took since replaces nothing (false; `claim` said why).
  virtual Op<bool> beginClaimedSsoAuth(std::string attemptId, std::string intent,
                                       std::function<bool()> claim) {
    if (!claim()) co_return false;
    co_return co_await beginSsoAuth(std::move(attemptId), std::move(intent));
  }
  virtual Op<std::optional<SsoAttemptState>> getSsoStatus(std::string attemptId) = 0;
  virtual Op<std::monostate> cancelSso(std::string attemptId) = 0;
  virtual Op<std::optional<std::uint64_t>> ssoSessionRemainingSeconds() = 0;
  virtual Fallible<std::monostate> selectTenant(std::string selectionId, std::string accountId) = 0;
  virtual Fallible<std::monostate> reactivateTenant(std::string selectionId, std::string accountId) = 0;
  virtual Fallible<std::monostate> switchTenant(std::string accountId) = 0;
  virtual Op<SsoRestoreOutcomeCode> recoverSsoSession(SsoDemandCode demand) = 0;
  virtual Op<SsoRestoreOutcomeCode> ensureInteractiveOwner() = 0;

  // Second-factor requests.
  virtual Op<SecondFactorStepUpStatus> secondFactorStepUpStatus() = 0;
  virtual Op<SecondFactorStart> beginSecondFactorAttempt(std::string stepUpId, std::string attemptId,
                                                         SecondFactorWork work) = 0;
  virtual Op<std::monostate> cancelSecondFactor(std::string stepUpId) = 0;
  virtual Op<SecondFactorRelease> releaseSecondFactor(std::string stepUpId) = 0;
  // `listener` runs each time a tenant commit or a second-factor release ends, its credential
  // stored or not; set once, before any request.
  virtual void onSignInCommitted(std::function<void(const SignInCommit&)> listener) {
    (void)listener;
  }
  // `listener` runs each time an attempt's sign-in completes or is held, and each time an attempt
  // ends other than by a commit, on the orchestrator's strand; set once, before any request.
  virtual void onSignInReported(std::function<void(const SignInReport&)> listener) {
    (void)listener;
  }

  // Versioned route selection: the live client (none without a core session), the gate and the
  // runner that moves blocking core calls off the orchestrator's executor.
  struct SelectionAccess {
    std::shared_ptr<ProviderSelectionClient> client;
    std::shared_ptr<ProviderSelectionGate> gate;
    ProviderSelectionGate::Runner runner;
  };
  virtual Op<SelectionAccess> selectionAccess() = 0;
  virtual Op<std::monostate> releaseSelectionClient(std::shared_ptr<ProviderSelectionClient> client) = 0;
};

}  // namespace orvane::provider
