// The authentication facade as the platform layer uses it: AuthClient, the opaque resume
// credential and a prepared restore, thin classes over one core handle each, every call one flat
// call. The credential's bytes are secret: keep them in device-bound storage, never log them.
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
#include "platform/core_api/orvane_client.h"

namespace orvane::core_api {

// CoreHandle takes a clone and free pair as its template argument. Each handle class names its own
// struct, which makes the three CoreHandle bases distinct types and keeps the calls of one class
// apart from those of another.
struct AuthClientFlat {
  static std::uint64_t clone(std::uint64_t handle);
  static void free(std::uint64_t handle);
};
struct SsoResumeCredentialFlat {
  static std::uint64_t clone(std::uint64_t handle);
  static void free(std::uint64_t handle);
};
struct PreparedSsoRestoreFlat {
  static std::uint64_t clone(std::uint64_t handle);
  static void free(std::uint64_t handle);
};

// Credentials come from three places: fromBytes for stored bytes,
// AuthClient::exportSsoResumeCredential, and PreparedSsoRestore::replacementCredential.
// AuthClient::prepareSsoRestore takes one by const reference, so the caller still holds its object
// after the restore was prepared.
class SsoResumeCredential : public CoreHandle<SsoResumeCredentialFlat> {
 public:
  using CoreHandle::CoreHandle;
  // 1 to 16,384 bytes read back from secure storage; the binding is checked by the restore.
  static std::shared_ptr<SsoResumeCredential> fromBytes(const std::vector<std::uint8_t>& bytes);
  virtual ~SsoResumeCredential() = default;
  // Returned by value: the secret then also lives in the caller's vector, which outlasts this
  // object and is not wiped by its destructor.
  virtual std::vector<std::uint8_t> bytes();
};

// The second half of a restore begun by AuthClient::prepareSsoRestore. Take
// replacementCredential(), store its bytes durably, then call commit(); abort() is the other way
// out. Committing first would leave a gap in which a crash loses the replacement.
class PreparedSsoRestore : public CoreHandle<PreparedSsoRestoreFlat> {
 public:
  using CoreHandle::CoreHandle;
  virtual ~PreparedSsoRestore() = default;
  virtual void abort();
  // Only after the replacement credential was stored durably.
  virtual void commit();
  virtual std::shared_ptr<SsoResumeCredential> replacementCredential();
};

// Methods that return an awaitable need co_await or co_spawn: a coroutine of that type starts
// suspended, so a dropped result runs nothing of its body. Their reference parameters should stay
// alive until the await completes, since the signatures promise no copy. The other methods return
// their result directly.
class AuthClient : public CoreHandle<AuthClientFlat> {
 public:
  using CoreHandle::CoreHandle;
  // Have both objects ready for use before passing them in, because the core calls Platform
  // methods on its own threads, possibly several at once.
  static std::shared_ptr<AuthClient> fromProfile(const OrvaneProfile& profile,
                                                 const std::vector<std::string>& dnsServers,
                                                 const std::shared_ptr<Platform>& platform,
                                                 const std::shared_ptr<AuthCallbacks>& callbacks);
  virtual ~AuthClient() = default;

  virtual boost::asio::awaitable<SsoIdentity> authenticateSso();
  virtual void clearSsoSession();
  virtual std::shared_ptr<SsoResumeCredential> exportSsoResumeCredential(
      const OrvaneProfile& profile);
  virtual boost::asio::awaitable<TenantChoices> listMyTenants(const TenantStore& store);
  virtual boost::asio::awaitable<void> loginSetupKey(const std::string& setupKey,
                                                     const std::string& device);
  virtual void onUpdatedHostDns(const std::vector<std::string>& dns);
  // This is where a credential's binding is checked, so one that fromBytes accepted can still be
  // refused here.
  virtual boost::asio::awaitable<std::shared_ptr<PreparedSsoRestore>> prepareSsoRestore(
      const SsoResumeCredential& credential);
  virtual boost::asio::awaitable<bool> probeSso();
  // Has the same parameters and result type as selectTenant, so the compiler will not notice if
  // the two are mixed up.
  virtual boost::asio::awaitable<std::shared_ptr<OrvaneProfile>> reactivateTenant(
      const TenantStore& store, std::uint64_t selectionId, const std::string& accountId);
  virtual boost::asio::awaitable<void> registerDevice(const std::string& setupKey,
                                                      const SystemInfo& systemInfo);
  // Takes the arguments of registerDevice but hands back a RegisterOutcome, where registerDevice
  // yields nothing; registerWithStore adds the tenant store.
  virtual boost::asio::awaitable<RegisterOutcome> registerWithOutcome(const std::string& setupKey,
                                                                      const SystemInfo& systemInfo);
  virtual boost::asio::awaitable<RegisterOutcome> registerWithStore(const TenantStore& store,
                                                                    const std::string& setupKey,
                                                                    const SystemInfo& systemInfo);
  virtual boost::asio::awaitable<std::shared_ptr<OrvaneProfile>> selectTenant(
      const TenantStore& store, std::uint64_t selectionId, const std::string& accountId);
  virtual SsoResumeCapability ssoResumeCapability();
  // An empty optional is not the same answer as 0 seconds, so test for a value before comparing
  // numbers.
  virtual std::optional<std::uint32_t> ssoSessionRemainingSeconds();
  virtual boost::asio::awaitable<std::shared_ptr<OrvaneProfile>> stageTenantEnrolment(
      const TenantStore& store, const TenantEnrolmentRequest& request);
  virtual boost::asio::awaitable<std::shared_ptr<OrvaneProfile>> stageTenantEnrolmentWithOrigin(
      const TenantStore& store, const TenantEnrolmentRequest& request, bool legacyOrigin);

  // The second-factor step-up of a refused sign-in. The pending view, cancel and release never
  // fail with Busy. Codes, answers and TOTP secrets are secrets: never log them.
  virtual void cancelSecondFactor();
  // The awaitable steps of this group report through outcome types. A completed await does not by
  // itself tell which outcome was reached, so look at the value.
  virtual boost::asio::awaitable<SecurityKeyChallengeOutcome> challengeSecurityKey();
  virtual boost::asio::awaitable<SecondFactorConfirmOutcome> confirmSecondFactorEnrolment(
      const SecondFactorConfirmation& confirmation);
  virtual boost::asio::awaitable<SecondFactorListOutcome> listSecondFactors();
  virtual std::optional<PendingSecondFactor> pendingSecondFactor();
  virtual boost::asio::awaitable<SecondFactorOutcome> proveSecondFactor(SecondFactorMethod method,
                                                                        const std::string& code);
  virtual SecondFactorReleaseOutcome releaseSecondFactor();
  virtual boost::asio::awaitable<SecondFactorOutcome> retrySecondFactorEnrolment();
  virtual boost::asio::awaitable<SecondFactorCodeOutcome> sendSecondFactorCode();
  virtual boost::asio::awaitable<VerificationEmailOutcome> sendVerificationEmail();
  virtual boost::asio::awaitable<SecondFactorEnrolmentOutcome> startSecondFactorEnrolment(
      SecondFactorMethod method);
};

}  // namespace orvane::core_api
