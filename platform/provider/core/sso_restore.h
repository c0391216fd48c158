// One silent restore of the single sign-on session per credential and epoch: callers asking for
// the same thing share one attempt, an epoch restored once is not restored again, and every way
// an attempt ends is one outcome code the desktop application reads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "lib/async/task.h"
#include "platform/provider/core/errors.h"
#include "platform/provider/core/sso_store.h"

namespace orvane::provider {

// Each admission case other than `active` has a code of the same name here, so a refused admission
// can be reported without losing its reason.
enum class SsoRestoreOutcomeCode {
  restored,
  ownerReady,
  interactiveRequired,
  interactiveRequiredDegraded,
  interactiveRequiredInvalid,
  interactiveRequiredBindingMismatch,
  signedOut,
  disconnectPending,
  fenceIndeterminate,
  uninstalling,
  reactivationPending,
  retryablePreSubmit,
  storageFailure,
  superseded,
  degraded,
  configurationFailure,
};
std::string_view wireName(SsoRestoreOutcomeCode code);
// The optional result leaves room for text that names no code, so callers must test it before use.
std::optional<SsoRestoreOutcomeCode> parseSsoRestoreOutcomeCode(std::string_view text);

enum class SsoDemandCode { foregroundSessionRecovery, membershipList, selectTenant, reactivateTenant };
std::string_view wireName(SsoDemandCode code);
std::optional<SsoDemandCode> parseSsoDemandCode(std::string_view text);

// A case plus the payload that only `active` carries. The fields are public and nothing checks the
// pair, so build values through the two factories below to keep them in step.
struct SsoAdmissionState {
  enum class Case {
    active,
    signedOut,
    disconnectPending,
    fenceIndeterminate,
    uninstalling,
    reactivationPending,
    configurationFailure,
  };
  // `claimAvailable` in the store needs both halves: `fence` is held against the high-water mark,
  // while `generations` must equal the stored envelope.
  struct Active {
    AcceptedFenceHighWater fence;
    SsoGenerations generations;
    std::uint64_t ownerGeneration = 0;
    friend bool operator==(const Active&, const Active&) = default;
  };

  // A state nobody filled in reads as a failure, not as an admission.
  Case kind = Case::configurationFailure;
  std::optional<Active> active;  // present exactly for `active`

  static SsoAdmissionState makeActive(Active payload) { return {Case::active, std::move(payload)}; }
  // For the cases without a payload; passing `active` would leave the payload empty.
  static SsoAdmissionState of(Case kind) { return {kind, std::nullopt}; }
  friend bool operator==(const SsoAdmissionState&, const SsoAdmissionState&) = default;
};

// A refreshed session held until the provider decides.
class SsoPreparedRestore {
 public:
  virtual ~SsoPreparedRestore() = default;
  virtual std::vector<std::uint8_t> replacementCredentialBytes() = 0;
  virtual tl::expected<void, Error> commit() = 0;
  // Returns nothing, so a caller already handling a failure gets no second error to report.
  virtual void abort() = 0;
};

// What the orchestrator lends the coordinator for one request. A hook that is cancelled either
// answers `Cancelled` or throws the executor's operation-aborted error.
struct SsoRestoreHooks {
  // Calling an empty `std::function` throws, so test this hook first. The span is only borrowed
  // for the call.
  std::function<tl::expected<void, Error>(std::span<const std::uint8_t>)> wrap;  // optional
  // Takes the bytes by value because a coroutine can suspend, and a borrowed buffer might be gone
  // when it resumes.
  std::function<boost::asio::awaitable<tl::expected<std::shared_ptr<SsoPreparedRestore>, Error>>(
      std::vector<std::uint8_t>)>
      prepare;
  std::function<boost::asio::awaitable<bool>()> ownerStillCurrent;
  // Answers with a whole state instead of a yes or no, so a change shows both in the case and in
  // the generations.
  std::function<boost::asio::awaitable<SsoAdmissionState>()> admissionStillCurrent;
};

class SsoRestoreCoordinator : public std::enable_shared_from_this<SsoRestoreCoordinator> {
 public:
  // `RestoreKey` without the credential generation. If generation 7 is claimed and replaced by 8,
  // the restore key changes but the epoch key stays equal, so the epoch can still be recognised as
  // restored.
  struct EpochKey {
    std::vector<std::uint8_t> installationDigest;
    std::uint64_t installationRevision = 0;
    std::uint64_t authLogoutGeneration = 0;
    std::uint64_t activeAuthEpoch = 0;
    static EpochKey from(const SsoAdmissionState::Active& active);
    friend bool operator==(const EpochKey&, const EpochKey&) = default;
  };
  struct RestoreKey {
    std::vector<std::uint8_t> installationDigest;
    std::uint64_t installationRevision = 0;
    std::uint64_t authLogoutGeneration = 0;
    std::uint64_t activeAuthEpoch = 0;
    std::uint64_t credentialGeneration = 0;
    static RestoreKey from(const SsoAdmissionState::Active& active);
    friend bool operator==(const RestoreKey&, const RestoreKey&) = default;
  };
  enum class TenantMfaRetirement { quarantined, nothingRestorable, ownerReplaced, credentialReplaced, blockedInProcess };

  // The constructor is private, which `std::make_shared` cannot reach, hence the plain `new`.
  // Shared ownership from the start is what `shared_from_this` needs.
  static std::shared_ptr<SsoRestoreCoordinator> make() {
    return std::shared_ptr<SsoRestoreCoordinator>(new SsoRestoreCoordinator());
  }

  const bool enabled = true;

  // Arguments are taken by value so that they live in the coroutine and not in a caller that may
  // have moved on.
  boost::asio::awaitable<SsoRestoreOutcomeCode> ensure(SsoDemandCode demand, SsoAdmissionState admission,
                                                       std::shared_ptr<SsoRestoreStoring> store,
                                                       SsoRestoreHooks hooks);
  boost::asio::awaitable<void> invalidate();
  // Static, so the answer depends on the admission alone and not on attempts or remembered epochs.
  static std::optional<SsoRestoreOutcomeCode> blocked(const SsoAdmissionState& admission);
  boost::asio::awaitable<TenantMfaRetirement> retireAfterTenantMfaRefusal(
      SsoAdmissionState admission, std::shared_ptr<SsoRestoreStoring> store,
      std::function<boost::asio::awaitable<bool>()> ownerStillCurrent);
  static SsoRestoreOutcomeCode ssoRestoreOutcome(const Error& error);

  // The orchestrator's direct updates.
  void markRestoredEpoch(EpochKey epoch);
  void setRestoreBlockedUntilInteractive();
  bool restoreBlockedUntilInteractive() const;
  std::uint64_t lastAttemptId() const;

 private:
  SsoRestoreCoordinator() = default;
  using AttemptTask = async::Task<SsoRestoreOutcomeCode>;
  // The id tells apart two attempts whose keys are equal.
  struct InFlight {
    std::uint64_t id = 0;
    RestoreKey key;
    std::shared_ptr<AttemptTask> task;
  };

  // Holds the coordinator weakly: a running attempt does not keep it alive, so the pointer has to
  // be locked and tested before any use.
  static boost::asio::awaitable<SsoRestoreOutcomeCode> attemptBody(
      std::weak_ptr<SsoRestoreCoordinator> weak, SsoAdmissionState admission,
      std::shared_ptr<SsoRestoreStoring> store, SsoRestoreHooks hooks);
  // Receives no coordinator, so it works through the store and the hooks and leaves the shared
  // fields to its caller.
  static boost::asio::awaitable<SsoRestoreOutcomeCode> runAttempt(
      SsoAdmissionState admission, std::shared_ptr<SsoRestoreStoring> store, SsoRestoreHooks hooks);
  static SsoRestoreOutcomeCode applyPrepareFailure(const Error& error, std::uint64_t generation,
                                                   SsoRestoreStoring& store);

  // Mutable so that const readers can lock it. A `std::mutex` must be unlocked by the thread that
  // locked it, so do not hold it across a `co_await`, which may resume elsewhere.
  mutable std::mutex lock_;
  std::uint64_t nextAttempt_ = 0;
  std::optional<InFlight> inFlight_;
  std::optional<EpochKey> restoredEpoch_;
  bool restoreBlockedUntilInteractive_ = false;
};

}  // namespace orvane::provider
