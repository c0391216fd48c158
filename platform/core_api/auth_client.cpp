/*
 * Bridges C++ callers to the core's C functions for sign-in, single sign-on restore, tenant
 * choice, device registration and second factors. Synchronous methods lower their arguments, run
 * the C function under makeCoreCall and lift the result before returning. Asynchronous ones return
 * an awaitable built from a start lambda, the four future functions for the raw result type and,
 * unless the result is void, a lift step. Wrapped objects going out are cloned first; handles
 * coming back are wrapped by adopt. A start lambda may run after its method has returned, so the
 * client and anything captured by reference must still be alive then.
 */
#include "platform/core_api/auth_client.h"

#include "core/shared/auth_flat.h"
#include "platform/core_api/core_async.h"
#include "platform/core_api/core_call.h"

namespace orvane::core_api {
namespace {

// Wraps the handle as it stands, without cloning it. Pass only a handle the core has just handed
// over, and pass it once: a second adopt of the same number would give two unrelated shared_ptr
// owners of one handle.
template <typename T>
std::shared_ptr<T> adopt(std::uint64_t handle) {
  return std::make_shared<T>(UnsafeFromHandle{}, handle);
}

// Packs liftValue<T> into a std::function, the form in which callCoreAsync takes its lift step. T
// has to be named here because the CoreBuffer argument says nothing about the type encoded in it.
template <typename T>
std::function<T(CoreBuffer)> liftBufferAs() {
  return [](CoreBuffer buffer) { return liftValue<T>(buffer); };
}

std::function<std::shared_ptr<OrvaneProfile>(std::uint64_t)> liftProfile() {
  return [](std::uint64_t handle) { return adopt<OrvaneProfile>(handle); };
}

// For start functions whose future yields a profile handle. Poll, complete, free and cancel must
// come from one family, and that family must match the raw type in the first template argument:
// u64 here, because a handle is a 64-bit integer.
boost::asio::awaitable<std::shared_ptr<OrvaneProfile>> profileCall(
    std::function<CoreFuture()> start) {
  return callCoreAsync<std::uint64_t, std::shared_ptr<OrvaneProfile>>(
      std::move(start), &orvane_client_core_future_poll_u64,
      &orvane_client_core_future_complete_u64, &orvane_client_core_future_free_u64,
      &orvane_client_core_future_cancel_u64, liftProfile());
}

// For start functions whose future yields a serialised value. T must be the type the core encoded,
// since the raw result is a CoreBuffer whatever T is and the compiler cannot catch a mismatch.
template <typename T>
boost::asio::awaitable<T> bufferCall(std::function<CoreFuture()> start) {
  return callCoreAsync<CoreBuffer, T>(
      std::move(start), &orvane_client_core_future_poll_buffer,
      &orvane_client_core_future_complete_buffer, &orvane_client_core_future_free_buffer,
      &orvane_client_core_future_cancel_buffer, liftBufferAs<T>());
}

// There is no value to lift, so the caller learns only that the future completed or failed.
boost::asio::awaitable<void> voidCall(std::function<CoreFuture()> start) {
  return callCoreAsyncVoid(std::move(start), &orvane_client_core_future_poll_void,
                           &orvane_client_core_future_complete_void,
                           &orvane_client_core_future_free_void,
                           &orvane_client_core_future_cancel_void);
}

}  // namespace

// Defines the clone and free functions behind one wrapper class. Two names are needed because the
// C symbols spell the class in lower case: (AuthClient, authclient) yields AuthClientFlat::clone
// calling orvane_client_core_fn_clone_authclient. Neither function has a way to return an error,
// hence makeCoreCallOrDie in place of makeCoreCall.
#define ORVANE_FLAT_HANDLE(Class, lower)                                                      \
  std::uint64_t Class##Flat::clone(std::uint64_t handle) {                                    \
    return makeCoreCallOrDie(                                                                 \
        [&](CallStatus* s) { return orvane_client_core_fn_clone_##lower(handle, s); });       \
  }                                                                                           \
  void Class##Flat::free(std::uint64_t handle) {                                              \
    makeCoreCallOrDie([&](CallStatus* s) { orvane_client_core_fn_free_##lower(handle, s); }); \
  }
// One line per class whose clone and free are defined here. OrvaneProfile and TenantStore are only
// used in this file, through their own cloneHandle.
ORVANE_FLAT_HANDLE(AuthClient, authclient)
ORVANE_FLAT_HANDLE(SsoResumeCredential, ssoresumecredential)
ORVANE_FLAT_HANDLE(PreparedSsoRestore, preparedssorestore)
#undef ORVANE_FLAT_HANDLE

// ---- SsoResumeCredential ----

std::shared_ptr<SsoResumeCredential> SsoResumeCredential::fromBytes(
    const std::vector<std::uint8_t>& bytes) {
  // Lowered before the call so that the lambda only passes ready values. Its [&] capture of locals
  // works because makeCoreCall runs the lambda before returning; the start lambdas further down
  // cannot rely on that and capture differently.
  const CoreBuffer lowered = lowerValue(bytes);
  return adopt<SsoResumeCredential>(makeCoreCall([&](CallStatus* s) {
    return orvane_client_core_fn_constructor_ssoresumecredential_from_bytes(lowered, s);
  }));
}

std::vector<std::uint8_t> SsoResumeCredential::bytes() {
  // The core is given a clone, so the handle this wrapper holds is not the one passed into the
  // call. The other methods follow the same pattern.
  const auto self = cloneHandle();
  return liftValue<std::vector<std::uint8_t>>(makeCoreCall(
      [&](CallStatus* s) { return orvane_client_core_fn_method_ssoresumecredential_bytes(self, s); },
      ErrorType::none));
}

// ---- PreparedSsoRestore ----

void PreparedSsoRestore::abort() {
  // This call names ErrorType::none while commit leaves makeCoreCall's default. The argument
  // belongs to the particular core function, so don't copy it from one wrapper to another
  // unchecked.
  const auto self = cloneHandle();
  makeCoreCall(
      [&](CallStatus* s) { orvane_client_core_fn_method_preparedssorestore_abort(self, s); },
      ErrorType::none);
}

void PreparedSsoRestore::commit() {
  const auto self = cloneHandle();
  makeCoreCall(
      [&](CallStatus* s) { orvane_client_core_fn_method_preparedssorestore_commit(self, s); });
}

std::shared_ptr<SsoResumeCredential> PreparedSsoRestore::replacementCredential() {
  // The credential comes back as a plain handle, not a buffer, so it is adopted directly and the
  // result is a new wrapper on each call.
  const auto self = cloneHandle();
  return adopt<SsoResumeCredential>(makeCoreCall(
      [&](CallStatus* s) {
        return orvane_client_core_fn_method_preparedssorestore_replacement_credential(self, s);
      },
      ErrorType::none));
}

// ---- AuthClient ----

std::shared_ptr<AuthClient> AuthClient::fromProfile(const OrvaneProfile& profile,
                                                    const std::vector<std::string>& dnsServers,
                                                    const std::shared_ptr<Platform>& platform,
                                                    const std::shared_ptr<AuthCallbacks>& callbacks) {
  // Must come first: cloning the profile and lowering the arguments below already happen before
  // makeCoreCall is entered.
  ensureCoreInitialized();
  const auto profileHandle = profile.cloneHandle();
  const CoreBuffer dns = lowerValue(dnsServers);
  // The platform and the callbacks cross as 64-bit handles, unlike the DNS list, which is
  // serialised into a buffer.
  const std::uint64_t host = lowerPlatform(platform);
  const std::uint64_t auth = lowerAuthCallbacks(callbacks);
  return adopt<AuthClient>(makeCoreCall([&](CallStatus* s) {
    return orvane_client_core_fn_constructor_authclient_from_profile(profileHandle, dns, host,
                                                                     auth, s);
  }));
}

boost::asio::awaitable<SsoIdentity> AuthClient::authenticateSso() {
  // The start function takes no CallStatus and does not go through makeCoreCall, so the lambda
  // asks for core initialisation itself. Capturing this does not extend the client's life; the
  // handle is cloned only once the lambda runs.
  return bufferCall<SsoIdentity>([this] {
    ensureCoreInitialized();
    return orvane_client_core_fn_method_authclient_authenticate_sso(cloneHandle());
  });
}

void AuthClient::clearSsoSession() {
  const auto self = cloneHandle();
  makeCoreCall(
      [&](CallStatus* s) { orvane_client_core_fn_method_authclient_clear_sso_session(self, s); });
}

std::shared_ptr<SsoResumeCredential> AuthClient::exportSsoResumeCredential(
    const OrvaneProfile& profile) {
  const auto self = cloneHandle();
  const auto owner = profile.cloneHandle();
  // An optional handle cannot travel as a bare integer, so it arrives serialised in a buffer and
  // is lifted before it can be adopted.
  auto handle = liftValue<std::optional<std::uint64_t>>(makeCoreCall([&](CallStatus* s) {
    return orvane_client_core_fn_method_authclient_export_sso_resume_credential(self, owner, s);
  }));
  // Tests whether a handle is present, not its value: an absent one becomes nullptr, which callers
  // must check for, while a present 7 is adopted as handle 7.
  if (!handle) return nullptr;
  return adopt<SsoResumeCredential>(*handle);
}

boost::asio::awaitable<TenantChoices> AuthClient::listMyTenants(const TenantStore& store) {
  // The store is captured by reference and cloned inside the lambda, so the caller must keep it
  // alive until the awaitable has started.
  return bufferCall<TenantChoices>([this, &store] {
    ensureCoreInitialized();
    const auto tenants = store.cloneHandle();
    return orvane_client_core_fn_method_authclient_list_my_tenants(cloneHandle(), tenants);
  });
}

boost::asio::awaitable<void> AuthClient::loginSetupKey(const std::string& setupKey,
                                                       const std::string& device) {
  // The strings are captured by copy, because the caller's arguments may be gone when the lambda
  // runs. They are lowered only there, so an awaitable that never starts creates no buffers.
  return voidCall([this, setupKey, device] {
    ensureCoreInitialized();
    const auto self = cloneHandle();
    return orvane_client_core_fn_method_authclient_login_setup_key(self, lowerString(setupKey),
                                                                   lowerString(device));
  });
}

void AuthClient::onUpdatedHostDns(const std::vector<std::string>& dns) {
  const auto self = cloneHandle();
  // The whole list is sent as one buffer. Nothing is filtered or compared with an earlier list
  // here, so an empty vector reaches the core too.
  const CoreBuffer lowered = lowerValue(dns);
  makeCoreCall([&](CallStatus* s) {
    orvane_client_core_fn_method_authclient_on_updated_host_dns(self, lowered, s);
  });
}

boost::asio::awaitable<std::shared_ptr<PreparedSsoRestore>> AuthClient::prepareSsoRestore(
    const SsoResumeCredential& credential) {
  // Spelled out because profileCall, though it uses the same u64 family, lifts to OrvaneProfile.
  // The credential is held by reference and must outlive the start of the call.
  return callCoreAsync<std::uint64_t, std::shared_ptr<PreparedSsoRestore>>(
      [this, &credential] {
        ensureCoreInitialized();
        const auto lowered = credential.cloneHandle();
        return orvane_client_core_fn_method_authclient_prepare_sso_restore(cloneHandle(), lowered);
      },
      &orvane_client_core_future_poll_u64, &orvane_client_core_future_complete_u64,
      &orvane_client_core_future_free_u64, &orvane_client_core_future_cancel_u64,
      [](std::uint64_t handle) { return adopt<PreparedSsoRestore>(handle); });
}

boost::asio::awaitable<bool> AuthClient::probeSso() {
  // The core returns the flag as an 8-bit integer, hence the i8 family; 0 lifts to false and any
  // other value to true.
  return callCoreAsync<std::int8_t, bool>(
      [this] {
        ensureCoreInitialized();
        return orvane_client_core_fn_method_authclient_probe_sso(cloneHandle());
      },
      &orvane_client_core_future_poll_i8, &orvane_client_core_future_complete_i8,
      &orvane_client_core_future_free_i8, &orvane_client_core_future_cancel_i8,
      [](std::int8_t value) { return value != 0; });
}

boost::asio::awaitable<std::shared_ptr<OrvaneProfile>> AuthClient::reactivateTenant(
    const TenantStore& store, std::uint64_t selectionId, const std::string& accountId) {
  // Mixed capture: the store by reference, the selection id and account id by copy. Only the store
  // has to be kept alive by the caller.
  return profileCall([this, &store, selectionId, accountId] {
    ensureCoreInitialized();
    const auto tenants = store.cloneHandle();
    return orvane_client_core_fn_method_authclient_reactivate_tenant(
        cloneHandle(), tenants, selectionId, lowerString(accountId));
  });
}

boost::asio::awaitable<void> AuthClient::registerDevice(const std::string& setupKey,
                                                        const SystemInfo& systemInfo) {
  // SystemInfo is copied whole into the lambda, so changes the caller makes afterwards do not
  // reach the registration.
  return voidCall([this, setupKey, systemInfo] {
    ensureCoreInitialized();
    const auto self = cloneHandle();
    return orvane_client_core_fn_method_authclient_register(self, lowerString(setupKey),
                                                            lowerValue(systemInfo));
  });
}

boost::asio::awaitable<RegisterOutcome> AuthClient::registerWithOutcome(
    const std::string& setupKey, const SystemInfo& systemInfo) {
  // Takes the same inputs as registerDevice but calls a different core function, whose result is a
  // serialised RegisterOutcome; that is why it needs bufferCall and not voidCall.
  return bufferCall<RegisterOutcome>([this, setupKey, systemInfo] {
    ensureCoreInitialized();
    const auto self = cloneHandle();
    return orvane_client_core_fn_method_authclient_register_with_outcome(
        self, lowerString(setupKey), lowerValue(systemInfo));
  });
}

boost::asio::awaitable<RegisterOutcome> AuthClient::registerWithStore(const TenantStore& store,
                                                                      const std::string& setupKey,
                                                                      const SystemInfo& systemInfo) {
  return bufferCall<RegisterOutcome>([this, &store, setupKey, systemInfo] {
    ensureCoreInitialized();
    // Both handles are cloned in statements of their own, which fixes their order ahead of the
    // lowering; C++ leaves the order of evaluation among call arguments unspecified.
    const auto self = cloneHandle();
    const auto tenants = store.cloneHandle();
    return orvane_client_core_fn_method_authclient_register_with_store(
        self, tenants, lowerString(setupKey), lowerValue(systemInfo));
  });
}

boost::asio::awaitable<std::shared_ptr<OrvaneProfile>> AuthClient::selectTenant(
    const TenantStore& store, std::uint64_t selectionId, const std::string& accountId) {
  return profileCall([this, &store, selectionId, accountId] {
    ensureCoreInitialized();
    const auto tenants = store.cloneHandle();
    return orvane_client_core_fn_method_authclient_select_tenant(cloneHandle(), tenants,
                                                                 selectionId, lowerString(accountId));
  });
}

SsoResumeCapability AuthClient::ssoResumeCapability() {
  const auto self = cloneHandle();
  return liftValue<SsoResumeCapability>(makeCoreCall(
      [&](CallStatus* s) {
        return orvane_client_core_fn_method_authclient_sso_resume_capability(self, s);
      },
      ErrorType::none));
}

std::optional<std::uint32_t> AuthClient::ssoSessionRemainingSeconds() {
  const auto self = cloneHandle();
  // An empty optional is passed through and is not the same as 0 seconds, so callers should test
  // for presence before using the number.
  return liftValue<std::optional<std::uint32_t>>(makeCoreCall(
      [&](CallStatus* s) {
        return orvane_client_core_fn_method_authclient_sso_session_remaining_seconds(self, s);
      },
      ErrorType::none));
}

boost::asio::awaitable<std::shared_ptr<OrvaneProfile>> AuthClient::stageTenantEnrolment(
    const TenantStore& store, const TenantEnrolmentRequest& request) {
  // The request is copied and then serialised when the call starts, while the store is still read
  // through the caller's reference.
  return profileCall([this, &store, request] {
    ensureCoreInitialized();
    const auto tenants = store.cloneHandle();
    return orvane_client_core_fn_method_authclient_stage_tenant_enrolment(cloneHandle(), tenants,
                                                                          lowerValue(request));
  });
}

boost::asio::awaitable<std::shared_ptr<OrvaneProfile>> AuthClient::stageTenantEnrolmentWithOrigin(
    const TenantStore& store, const TenantEnrolmentRequest& request, bool legacyOrigin) {
  return profileCall([this, &store, request, legacyOrigin] {
    ensureCoreInitialized();
    const auto tenants = store.cloneHandle();
    // The C function takes the flag as an integer, so true crosses as 1 and false as 0.
    return orvane_client_core_fn_method_authclient_stage_tenant_enrolment_with_origin(
        cloneHandle(), tenants, lowerValue(request), legacyOrigin ? 1 : 0);
  });
}

// ---- AuthClient: second-factor step-up ----

void AuthClient::cancelSecondFactor() {
  // Runs synchronously and returns nothing, so the caller cannot tell from it whether a step-up
  // was pending; pendingSecondFactor answers that.
  const auto self = cloneHandle();
  makeCoreCall(
      [&](CallStatus* s) { orvane_client_core_fn_method_authclient_cancel_second_factor(self, s); },
      ErrorType::none);
}

boost::asio::awaitable<SecurityKeyChallengeOutcome> AuthClient::challengeSecurityKey() {
  return bufferCall<SecurityKeyChallengeOutcome>([this] {
    ensureCoreInitialized();
    return orvane_client_core_fn_method_authclient_challenge_security_key(cloneHandle());
  });
}

boost::asio::awaitable<SecondFactorConfirmOutcome> AuthClient::confirmSecondFactorEnrolment(
    const SecondFactorConfirmation& confirmation) {
  // The confirmation is copied into the lambda, which keeps a copy of its contents in memory for
  // as long as the lambda exists.
  return bufferCall<SecondFactorConfirmOutcome>([this, confirmation] {
    ensureCoreInitialized();
    const auto self = cloneHandle();
    return orvane_client_core_fn_method_authclient_confirm_second_factor_enrolment(
        self, lowerValue(confirmation));
  });
}

boost::asio::awaitable<SecondFactorListOutcome> AuthClient::listSecondFactors() {
  return bufferCall<SecondFactorListOutcome>([this] {
    ensureCoreInitialized();
    return orvane_client_core_fn_method_authclient_list_second_factors(cloneHandle());
  });
}

std::optional<PendingSecondFactor> AuthClient::pendingSecondFactor() {
  const auto self = cloneHandle();
  // Answers without a future, so it can be called outside a coroutine. An empty optional means the
  // core reported nothing pending.
  return liftValue<std::optional<PendingSecondFactor>>(makeCoreCall(
      [&](CallStatus* s) {
        return orvane_client_core_fn_method_authclient_pending_second_factor(self, s);
      },
      ErrorType::none));
}

boost::asio::awaitable<SecondFactorOutcome> AuthClient::proveSecondFactor(SecondFactorMethod method,
                                                                          const std::string& code) {
  // The method is lowered to a buffer like any other value, not passed as an integer, and the code
  // crosses as a lowered string without being checked here.
  return bufferCall<SecondFactorOutcome>([this, method, code] {
    ensureCoreInitialized();
    const auto self = cloneHandle();
    return orvane_client_core_fn_method_authclient_prove_second_factor(self, lowerValue(method),
                                                                       lowerString(code));
  });
}

SecondFactorReleaseOutcome AuthClient::releaseSecondFactor() {
  const auto self = cloneHandle();
  // Unlike cancelSecondFactor, this reports an outcome, which arrives in a buffer and is lifted
  // before returning.
  return liftValue<SecondFactorReleaseOutcome>(makeCoreCall(
      [&](CallStatus* s) {
        return orvane_client_core_fn_method_authclient_release_second_factor(self, s);
      },
      ErrorType::none));
}

boost::asio::awaitable<SecondFactorOutcome> AuthClient::retrySecondFactorEnrolment() {
  return bufferCall<SecondFactorOutcome>([this] {
    ensureCoreInitialized();
    return orvane_client_core_fn_method_authclient_retry_second_factor_enrolment(cloneHandle());
  });
}

boost::asio::awaitable<SecondFactorCodeOutcome> AuthClient::sendSecondFactorCode() {
  return bufferCall<SecondFactorCodeOutcome>([this] {
    ensureCoreInitialized();
    return orvane_client_core_fn_method_authclient_send_second_factor_code(cloneHandle());
  });
}

boost::asio::awaitable<VerificationEmailOutcome> AuthClient::sendVerificationEmail() {
  return bufferCall<VerificationEmailOutcome>([this] {
    ensureCoreInitialized();
    return orvane_client_core_fn_method_authclient_send_verification_email(cloneHandle());
  });
}

boost::asio::awaitable<SecondFactorEnrolmentOutcome> AuthClient::startSecondFactorEnrolment(
    SecondFactorMethod method) {
  // The method is captured by value, so apart from the client itself nothing of the caller's has
  // to outlive this function.
  return bufferCall<SecondFactorEnrolmentOutcome>([this, method] {
    ensureCoreInitialized();
    const auto self = cloneHandle();
    return orvane_client_core_fn_method_authclient_start_second_factor_enrolment(
        self, lowerValue(method));
  });
}

}  // namespace orvane::core_api
