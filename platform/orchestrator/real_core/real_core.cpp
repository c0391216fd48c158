/*
 * Adapts the core library's objects to the provider's interfaces, turning the core's exceptions
 * into result values. Calls go down through wrappers that share ownership of a core object and run
 * the call inside forward or forwardAsync; callbacks come up through two bridges that are given to
 * the core when a client is built. The factory opens profiles and tenant stores, and a profile is
 * needed before a network client or an auth client can be made. Wrapped profiles and stores that
 * are passed back in are unwrapped first, and one that is null or of another implementation gives
 * a Configuration error without reaching the core.
 */
#include "platform/orchestrator/real_core/real_core.h"

#include <exception>

#include "platform/core_api/auth_client.h"
#include "platform/core_api/orvane_client.h"
#include "platform/core_api/orvane_core.h"
#include "platform/core_api/orvane_error.h"
#include "platform/orchestrator/network/error_mapping.h"

namespace orvane::provider {
namespace {

namespace api = orvane::core_api;

// The case travels as its name in text, which is also the code that callers compare against.
// caseNamed makes the reverse step.
Error fromCore(const api::OrvaneError& e) { return CoreError{std::string(api::caseName(e.kind())), e.message()}; }

// Runs a synchronous core call and returns its value, or an Error if it threw. The result type
// follows from what the body returns, so a body that must yield a base-class pointer has to state
// its return type.
template <typename F>
auto forward(F&& body) -> CoreResult<decltype(body())> {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      // A void body has no value to pass on, so success is the empty result.
      return {};
    } else {
      return body();
    }
  } catch (const api::OrvaneError& e) {
    // An error of the core's own type keeps its case name and message, unlike the general
    // exceptions below.
    return tl::unexpected(fromCore(e));
  } catch (const std::exception&) {
    // An exception's text may carry input: only the fact reaches the caller.
    return tl::unexpected(Error{OtherError{"core call failed"}});
  }
}

contract::SelectionReceiptDTO fromCore(const api::SelectionReceipt& r) {
  contract::SelectionReceiptDTO out;
  out.unrecognizedIds = r.unrecognizedIds;
  // The persistence field is touched only on failure; otherwise it keeps the default that the DTO
  // was built with.
  if (auto* failed = std::get_if<api::SelectionPersistence::notPersisted>(&r.persistence.value)) {
    // The reason is carried over by its number, so both enums must give the same number to the
    // same reason. Reordering one of them alone would report wrong reasons without a compile
    // error.
    out.persistence = contract::SelectionPersistenceDTO::notPersisted(
        static_cast<contract::SelectionPersistFailureDTO>(static_cast<int>(failed->reason)));
  }
  return out;
}

// The candidate id is read only for importLegacy. keepCanonical leaves the switch and shares the
// final return, which also takes any kind that is not listed.
api::SelectionMigrationChoice toCore(const contract::SelectionMigrationChoiceDTO& choice) {
  switch (choice.kind()) {
    case contract::SelectionMigrationChoiceKindDTO::importLegacy:
      return {api::SelectionMigrationChoice::importLegacy{choice.candidateId()}};
    case contract::SelectionMigrationChoiceKindDTO::resetToDeselectAll:
      return {api::SelectionMigrationChoice::resetToDeselectAll{}};
    case contract::SelectionMigrationChoiceKindDTO::keepCanonical: break;
  }
  return {api::SelectionMigrationChoice::keepCanonical{}};
}

// The core's case of that name; Platform for the provider's own failures.
api::OrvaneError::Case caseNamed(std::string_view code) {
  // Cases are numbered from 1 up to and including kCaseCount, so the loop starts at 1 and its
  // upper bound is inclusive. A gap in the numbering would hand caseName a number that is no case.
  for (std::int32_t i = 1; i <= api::OrvaneError::kCaseCount; ++i) {
    auto kind = static_cast<api::OrvaneError::Case>(i);
    if (api::caseName(kind) == code) return kind;
  }
  return api::OrvaneError::Case::Platform;
}

// The callbacks a core object makes, forwarded to the orchestrator's platform object for it.
class PlatformBridge final : public api::Platform {
 public:
  // The bridge shares ownership of the session object, so that object stays alive for as long as
  // the core keeps the bridge.
  explicit PlatformBridge(std::shared_ptr<CoreSessionPlatform> session) : session_(std::move(session)) {}
  bool protectSocket(std::int32_t fd) override { return session_->protectSocket(fd); }
  // Works the opposite way to forward: the orchestrator answers with a result value, while the
  // core is told of a failure by an exception. On success the descriptor is handed on unchanged.
  std::int32_t configureTunnel(const api::TunnelConfig& c) override {
    auto fd = session_->configureTunnel(c);
    if (!fd) {
      auto [code, message] = errorCodeAndMessage(fd.error());
      // The code is mapped back to a core case, so an error that came from the core keeps its
      // case, and a code the core does not know becomes Platform.
      throw api::OrvaneError(caseNamed(code), message);
    }
    return *fd;
  }
  void onStateChange(api::SessionState state) override { session_->onStateChange(state); }
  void onPeersUpdate(const std::vector<api::PeerInfo>& peers) override { session_->onPeersUpdate(peers); }
  // The list is converted to the provider's own type here, with the same helper that
  // RealClient::networks uses, so pushed and requested lists have the same form.
  void onNetworksUpdate(const std::vector<api::NetworkInfo>& networks) override {
    std::vector<NetworkInfo> out;
    out.reserve(networks.size());
    for (const auto& n : networks) out.push_back(providerNetworkInfo(n));
    session_->onNetworksUpdate(std::move(out));
  }

 private:
  std::shared_ptr<CoreSessionPlatform> session_;
};

class AuthCallbacksBridge final : public api::AuthCallbacks {
 public:
  explicit AuthCallbacksBridge(std::shared_ptr<CoreAuthCallbacks> callbacks) : callbacks_(std::move(callbacks)) {}
  void openUrl(const std::string& url) override {
    // The callbacks may be null, and the request to open an address is then ignored.
    if (callbacks_) callbacks_->openUrl(url);
  }
  // Device-code sign-in is not offered by this provider; the core's errors reach the awaiting call.
  void showDeviceCode(const std::string&, const std::string&) override {}
  void onError(const api::OrvaneError&) override {}

 private:
  std::shared_ptr<CoreAuthCallbacks> callbacks_;
};

// The asynchronous counterpart of forward. It takes a callable and not a started call, for two
// reasons: the callable and its captures live in this coroutine's frame until the call ends, and
// an exception thrown while the call is being created is caught as well.
template <typename T, typename Body>
boost::asio::awaitable<CoreResult<T>> forwardAsync(Body body) {
  // The handlers only record what went wrong, and the single return after them reports it. Success
  // returns from inside the try block, so this is set whenever that last line is reached.
  std::optional<Error> failure;
  try {
    if constexpr (std::is_void_v<T>) {
      auto running = body();
      co_await std::move(running);
      co_return CoreResult<void>{};
    } else {
      auto running = body();
      auto value = co_await std::move(running);
      co_return CoreResult<T>(std::move(value));
    }
  } catch (const api::OrvaneError& e) {
    failure = fromCore(e);
  } catch (const boost::system::system_error&) {
    // Must stay ahead of the general handler, because Boost's system_error derives from
    // std::exception and would otherwise be reported as an ordinary failure. Every system_error
    // counts as a cancellation here, whatever its error code.
    failure = Cancelled{};
  } catch (const std::exception&) {
    // The exception's text is left out for the same reason as in forward.
    failure = OtherError{"core call failed"};
  }
  co_return tl::unexpected(*failure);
}

class RealPreferences final : public CorePreferences {
 public:
  explicit RealPreferences(std::shared_ptr<api::OrvanePreferences> p) : p_(std::move(p)) {}
  CoreResult<std::string> getManagementUrl() override { return forward([&] { return p_->getManagementUrl(); }); }
  CoreResult<void> setManagementUrl(const std::string& url) override {
    return forward([&] { p_->setManagementUrl(url); });
  }
  CoreResult<void> commit() override { return forward([&] { p_->commit(); }); }
  CoreResult<std::string> getAdminUrl() override { return forward([&] { return p_->getAdminUrl(); }); }
  CoreResult<bool> hasPreSharedKey() override { return forward([&] { return p_->hasPreSharedKey(); }); }
  // One enum value selects one core getter. This switch and the one in set have to be extended
  // together when a preference is added.
  CoreResult<bool> get(CorePreference which) override {
    return forward([&] {
      switch (which) {
        case CorePreference::blockInbound: return p_->getBlockInbound();
        case CorePreference::disableDns: return p_->getDisableDns();
        case CorePreference::disableClientRoutes: return p_->getDisableClientRoutes();
        case CorePreference::disableServerRoutes: return p_->getDisableServerRoutes();
        case CorePreference::disableFirewall: return p_->getDisableFirewall();
        case CorePreference::serverSshAllowed: return p_->getServerSshAllowed();
        case CorePreference::rosenpassEnabled: return p_->getRosenpassEnabled();
        case CorePreference::rosenpassPermissive: return p_->getRosenpassPermissive();
        case CorePreference::lazyConnectionEnabled: return p_->getLazyConnectionEnabled();
      }
      // Reached only with a value that matches no case above.
      return false;
    });
  }
  // A value that matches no case changes nothing and still returns success.
  CoreResult<void> set(CorePreference which, bool v) override {
    return forward([&] {
      switch (which) {
        case CorePreference::blockInbound: p_->setBlockInbound(v); break;
        case CorePreference::disableDns: p_->setDisableDns(v); break;
        case CorePreference::disableClientRoutes: p_->setDisableClientRoutes(v); break;
        case CorePreference::disableServerRoutes: p_->setDisableServerRoutes(v); break;
        case CorePreference::disableFirewall: p_->setDisableFirewall(v); break;
        case CorePreference::serverSshAllowed: p_->setServerSshAllowed(v); break;
        case CorePreference::rosenpassEnabled: p_->setRosenpassEnabled(v); break;
        case CorePreference::rosenpassPermissive: p_->setRosenpassPermissive(v); break;
        case CorePreference::lazyConnectionEnabled: p_->setLazyConnectionEnabled(v); break;
      }
    });
  }

 private:
  std::shared_ptr<api::OrvanePreferences> p_;
};

class RealProfile final : public CoreProfile {
 public:
  // Inside the parentheses p is the parameter, outside them the member. The member is public
  // because unwrap reads it to get at the core profile.
  explicit RealProfile(std::shared_ptr<api::OrvaneProfile> p) : p(std::move(p)) {}
  CoreResult<void> ensureDeviceIdentity() override { return forward([&] { p->ensureDeviceIdentity(); }); }
  CoreResult<std::shared_ptr<CorePreferences>> preferences() override {
    // Without the stated return type, forward would deduce a result holding a pointer to
    // RealPreferences, which is not the type this method returns.
    return forward([&]() -> std::shared_ptr<CorePreferences> {
      return std::make_shared<RealPreferences>(p->preferences());
    });
  }
  CoreResult<contract::SelectionMigrationInspectionDTO> inspectSelectionMigration(
      const std::filesystem::path& stateBase) override {
    // The report is converted inside the forwarded body, so an exception from the conversion also
    // becomes an Error.
    return forward([&] { return selectionMigrationInspection(p->inspectSelectionMigration(stateBase.string())); });
  }
  CoreResult<void> resolveSelectionMigration(const std::filesystem::path& stateBase, const std::string& id,
                                             const contract::SelectionMigrationChoiceDTO& choice) override {
    return forward([&] { p->resolveSelectionMigration(stateBase.string(), id, toCore(choice)); });
  }
  std::shared_ptr<api::OrvaneProfile> p;
};

class RealClient final : public CoreClient {
 public:
  explicit RealClient(std::shared_ptr<api::OrvaneClient> c) : c_(std::move(c)) {}
  CoreResult<void> setExitNodeRoutingEnabledForNextRun(bool enabled) override {
    return forward([&] { c_->setExitNodeRoutingEnabledForNextRun(enabled); });
  }
  CoreResult<void> setLogLevel(const std::string& level) override { return forward([&] { c_->setLogLevel(level); }); }
  boost::asio::awaitable<CoreResult<void>> runWithoutLogin() override {
    // The lambda holds its own shared pointer, so the core client outlives this wrapper if the
    // wrapper is released while the run is still going on.
    return forwardAsync<void>([c = c_] { return c->runWithoutLogin(); });
  }
  CoreResult<void> retire() override { return forward([&] { c_->retire(); }); }
  CoreResult<void> onUpdatedHostDns(const std::vector<std::string>& servers) override {
    return forward([&] { c_->onUpdatedHostDns(servers); });
  }
  CoreResult<api::Diagnostics> getDiagnostics() override { return forward([&] { return c_->getDiagnostics(); }); }
  tl::expected<contract::SelectionReceiptDTO, Error> selectNetworks(const std::vector<std::string>& ids,
                                                                    bool append) override {
    // The receipt is converted inside the body, so the ids that were not recognized and a failure
    // to persist arrive as a successful result; only an exception gives an Error.
    return forward([&] { return fromCore(c_->selectNetworks(ids, append)); });
  }
  tl::expected<contract::SelectionReceiptDTO, Error> deselectNetworks(const std::vector<std::string>& ids) override {
    return forward([&] { return fromCore(c_->deselectNetworks(ids)); });
  }
  tl::expected<contract::SelectionReceiptDTO, Error> deselectAllNetworks() override {
    return forward([&] { return fromCore(c_->deselectAllNetworks()); });
  }
  tl::expected<std::vector<NetworkInfo>, Error> networks() override {
    return forward([&] {
      std::vector<NetworkInfo> out;
      for (const auto& n : c_->networks()) out.push_back(providerNetworkInfo(n));
      return out;
    });
  }

 private:
  std::shared_ptr<api::OrvaneClient> c_;
};

class RealTenantStore;
// Declared ahead because the auth client below uses these helpers, while the dynamic cast inside
// the first one needs the complete RealTenantStore, which is defined further down.
const api::TenantStore* unwrap(const std::shared_ptr<CoreTenantStore>& store);
std::shared_ptr<CoreProfile> wrap(std::shared_ptr<api::OrvaneProfile> profile);
const api::OrvaneProfile* unwrap(const std::shared_ptr<CoreProfile>& profile);

core_case::SignInAgain fromCore(api::SignInAgainReason reason) { return {reason}; }

// Strips const and reference before comparing. In the visitor below decltype(v) is a const
// reference, which would never equal a plain case type.
template <typename Core, typename T>
constexpr bool is = std::is_same_v<std::decay_t<T>, Core>;

// Cases are matched by type at compile time. The last branch expects a sign-in-again reason, so a
// new core case without such a member fails to compile until it gets its own branch.
CoreSecondFactorEnrolmentOutcome fromCore(const api::SecondFactorEnrolmentOutcome& o) {
  using A = api::SecondFactorEnrolmentOutcome;
  using C = CoreSecondFactorEnrolmentOutcome;
  return std::visit([](const auto& v) -> C {
    using T = decltype(v);
    if constexpr (is<A::totp, T>) {
      // A totp answer can come without its setup object; it is then reported as unavailable, since
      // there is no URI or secret to show.
      if (!v.setup) return {C::Plain::unavailable};
      return {C::Totp{v.setup->uri(), v.setup->secret()}};
    } else if constexpr (is<A::securityKey, T>) {
      return {C::SecurityKey{v.registrationId, v.creationOptionsJson, v.relyingPartyId}};
    } else if constexpr (is<A::emailArmed, T>) {
      return {C::EmailArmed{providerMethods(v.factors)}};
    } else if constexpr (is<A::alreadySetUp, T>) return {C::Plain::alreadySetUp};
    else if constexpr (is<A::emailNotVerified, T>) return {C::Plain::emailNotVerified};
    else if constexpr (is<A::limitReached, T>) return {C::Plain::limitReached};
    else if constexpr (is<A::methodUnavailable, T>) return {C::Plain::methodUnavailable};
    else if constexpr (is<A::unsupported, T>) return {C::Plain::unsupported};
    else if constexpr (is<A::unavailable, T>) return {C::Plain::unavailable};
    else return {fromCore(v.reason)};
  }, o.value);
}

// Codes and credentials are copied out of their wiping type into plain strings here, because that
// is what the core's confirmation is built from.
api::SecondFactorConfirmation toCore(const CoreSecondFactorConfirmation& c) {
  if (const auto* totp = std::get_if<CoreSecondFactorConfirmation::Totp>(&c.value)) {
    return {api::SecondFactorConfirmation::totp{std::string(totp->code.reveal())}};
  }
  // Anything that is not Totp is taken to be a security key. With a third kind in the variant,
  // std::get would throw for it.
  const auto& key = std::get<CoreSecondFactorConfirmation::SecurityKey>(c.value);
  return {api::SecondFactorConfirmation::securityKey{key.registrationId, std::string(key.credentialJson.reveal()),
                                                     key.name, key.transports}};
}

// A refreshed session from the core, held for the restore coordinator.
class CorePreparedRestore final : public SsoPreparedRestore {
 public:
  explicit CorePreparedRestore(std::shared_ptr<api::PreparedSsoRestore> prepared) : prepared_(std::move(prepared)) {}
  // An empty vector means either that the core has no replacement credential or that reading it
  // failed; the caller cannot tell the two apart.
  std::vector<std::uint8_t> replacementCredentialBytes() override {
    auto bytes = forward([&] {
      auto credential = prepared_->replacementCredential();
      return credential ? credential->bytes() : std::vector<std::uint8_t>{};
    });
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
  }
  tl::expected<void, Error> commit() override { return forward([&] { prepared_->commit(); }); }
  // Aborting has no result to carry an error, so a failure is dropped here, while commit reports
  // its own.
  void abort() override { (void)forward([&] { prepared_->abort(); }); }

 private:
  std::shared_ptr<api::PreparedSsoRestore> prepared_;
};

class RealAuthClient final : public CoreAuthClient {
 public:
  // The asynchronous methods below copy this pointer into their lambdas, so a call in progress
  // keeps the core client alive without the wrapper.
  explicit RealAuthClient(std::shared_ptr<api::AuthClient> c) : c_(std::move(c)) {}
  boost::asio::awaitable<CoreResult<void>> loginSetupKey(std::string setupKey, std::string deviceName) override {
    // The key and the name move into the lambda, which forwardAsync keeps until the login ends, so
    // the strings outlast this function's own parameters.
    return forwardAsync<void>([c = c_, key = std::move(setupKey), name = std::move(deviceName)] {
      return c->loginSetupKey(key, name);
    });
  }
  boost::asio::awaitable<CoreResult<std::string>> authenticateSso() override {
    auto signing = forwardAsync<api::SsoIdentity>([c = c_] { return c->authenticateSso(); });
    auto identity = co_await std::move(signing);
    if (!identity) co_return tl::unexpected(identity.error());
    // Only the e-mail address of the identity is passed on.
    co_return identity->email;
  }
  CoreResult<void> clearSsoSession() override { return forward([&] { c_->clearSsoSession(); }); }
  std::optional<std::uint32_t> ssoSessionRemainingSeconds() override {
    auto r = forward([&] { return c_->ssoSessionRemainingSeconds(); });
    // A failed call gives no value, just as when the core itself reports none.
    return r ? *r : std::nullopt;
  }
  CoreResult<void> onUpdatedHostDns(const std::vector<std::string>& servers) override {
    return forward([&] { c_->onUpdatedHostDns(servers); });
  }
  boost::asio::awaitable<CoreResult<api::TenantChoices>> listMyTenants(std::shared_ptr<CoreTenantStore> store) override {
    // This is a bare pointer into the store's wrapper, valid only while the store is held.
    const auto* real = unwrap(store);
    if (!real) co_return tl::unexpected(Error{CoreError{"Configuration", "tenant store from another core"}});
    // The store is captured beside the bare pointer only to keep it alive until the core has
    // finished with it.
    auto listing = forwardAsync<api::TenantChoices>([c = c_, store, real] { return c->listMyTenants(*real); });
    co_return co_await std::move(listing);
  }
  boost::asio::awaitable<CoreResult<std::shared_ptr<CoreProfile>>> selectTenant(std::shared_ptr<CoreTenantStore> store,
                                                                               std::uint64_t selectionId,
                                                                               std::string accountId) override {
    // Selecting and reactivating differ only in the last flag; the check, the call and the
    // wrapping are shared in stage.
    return stage(std::move(store), selectionId, std::move(accountId), false);
  }
  boost::asio::awaitable<CoreResult<std::shared_ptr<CoreProfile>>> reactivateTenant(
      std::shared_ptr<CoreTenantStore> store, std::uint64_t selectionId, std::string accountId) override {
    return stage(std::move(store), selectionId, std::move(accountId), true);
  }

  CoreResult<std::optional<secret::Bytes>> exportSsoResumeCredential(std::shared_ptr<CoreProfile> profile) override {
    const auto* real = unwrap(profile);
    if (!real) return tl::unexpected(Error{CoreError{"Configuration", "profile from another core"}});
    return forward([&]() -> std::optional<secret::Bytes> {
      auto credential = c_->exportSsoResumeCredential(*real);
      // Having no credential to export is a success with an empty value, not an error.
      if (!credential) return std::nullopt;
      auto bytes = credential->bytes();
      secret::Bytes out(bytes);
      // The plain copy is wiped once the wiping container has been built from it, so the order of
      // these two lines matters.
      secret::wipe(bytes.data(), bytes.size());
      return out;
    });
  }
  boost::asio::awaitable<CoreResult<std::shared_ptr<SsoPreparedRestore>>> prepareSsoRestore(
      secret::Bytes credential) override {
    // The core builds its credential from a vector, so the bytes leave their wiping storage for a
    // moment.
    std::vector<std::uint8_t> bytes(credential.span().begin(), credential.span().end());
    auto wrapped = forward([&] { return api::SsoResumeCredential::fromBytes(bytes); });
    // Wiped before the result is looked at, so the plain copy is cleared even if the core rejected
    // the bytes. This works because forward turns the exception into a value and execution gets
    // here.
    secret::wipe(bytes.data(), bytes.size());
    if (!wrapped) co_return tl::unexpected(wrapped.error());
    auto preparing = forwardAsync<std::shared_ptr<api::PreparedSsoRestore>>(
        [c = c_, cred = *wrapped] { return c->prepareSsoRestore(*cred); });
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return tl::unexpected(prepared.error());
    // The refreshed session is only handed over here; its commit or abort is called later through
    // the returned object.
    co_return std::shared_ptr<SsoPreparedRestore>(std::make_shared<CorePreparedRestore>(std::move(*prepared)));
  }
  std::optional<api::PendingSecondFactor> pendingSecondFactor() override {
    auto pending = forward([&] { return c_->pendingSecondFactor(); });
    // A failed query looks the same as no held sign-in, so the step-up code treats the hold as
    // lapsed.
    if (!pending) return std::nullopt;
    return std::move(*pending);
  }
  // The caller gets no sign of failure, because errors from the core are dropped here.
  void cancelSecondFactor() override { (void)forward([&] { c_->cancelSecondFactor(); }); }
  api::SecondFactorReleaseOutcome releaseSecondFactor() override {
    auto released = forward([&] { return c_->releaseSecondFactor(); });
    // An exception counts as notReleasable, so the caller never takes a failed call for a released
    // sign-in.
    return released ? *released : api::SecondFactorReleaseOutcome::notReleasable;
  }
  boost::asio::awaitable<CoreResult<api::SecondFactorOutcome>> proveSecondFactor(SecondFactorMethod method,
                                                                               secret::String code) override {
    return forwardAsync<api::SecondFactorOutcome>(
        // The core call keeps a reference to the text: it lives in this capture for the whole call.
        [c = c_, m = coreMethod(method), text = std::string(code.reveal())] { return c->proveSecondFactor(m, text); });
  }
  boost::asio::awaitable<CoreResult<api::SecondFactorCodeOutcome>> sendSecondFactorCode() override {
    return forwardAsync<api::SecondFactorCodeOutcome>([c = c_] { return c->sendSecondFactorCode(); });
  }
  boost::asio::awaitable<CoreResult<api::SecondFactorListOutcome>> listSecondFactors() override {
    return forwardAsync<api::SecondFactorListOutcome>([c = c_] { return c->listSecondFactors(); });
  }
  // The answer is awaited here and not just forwarded, because it has to be converted to the
  // provider's own outcome type. The neighbouring second-factor calls return the core's type as it
  // is.
  boost::asio::awaitable<CoreResult<CoreSecondFactorEnrolmentOutcome>> startSecondFactorEnrolment(
      SecondFactorMethod method) override {
    auto starting = forwardAsync<api::SecondFactorEnrolmentOutcome>(
        [c = c_, m = coreMethod(method)] { return c->startSecondFactorEnrolment(m); });
    auto outcome = co_await std::move(starting);
    if (!outcome) co_return tl::unexpected(outcome.error());
    co_return fromCore(*outcome);
  }
  boost::asio::awaitable<CoreResult<api::SecondFactorConfirmOutcome>> confirmSecondFactorEnrolment(
      CoreSecondFactorConfirmation confirmation) override {
    // The confirmation is converted before the call starts, and the converted copy stays in the
    // lambda for as long as the core may read it.
    return forwardAsync<api::SecondFactorConfirmOutcome>(
        [c = c_, core = toCore(confirmation)] { return c->confirmSecondFactorEnrolment(core); });
  }
  boost::asio::awaitable<CoreResult<api::VerificationEmailOutcome>> sendVerificationEmail() override {
    return forwardAsync<api::VerificationEmailOutcome>([c = c_] { return c->sendVerificationEmail(); });
  }
  boost::asio::awaitable<CoreResult<api::SecurityKeyChallengeOutcome>> challengeSecurityKey() override {
    return forwardAsync<api::SecurityKeyChallengeOutcome>([c = c_] { return c->challengeSecurityKey(); });
  }

 private:
  // Common path of selectTenant and reactivateTenant. All arguments are taken by value, because
  // the coroutine may be resumed after the caller's own variables are gone.
  boost::asio::awaitable<CoreResult<std::shared_ptr<CoreProfile>>> stage(std::shared_ptr<CoreTenantStore> store,
                                                                        std::uint64_t selectionId,
                                                                        std::string accountId, bool reactivate) {
    const auto* real = unwrap(store);
    if (!real) co_return tl::unexpected(Error{CoreError{"Configuration", "tenant store from another core"}});
    // As in listMyTenants, the store is captured to keep the bare pointer valid; the account id is
    // copied in for the same reason.
    auto calling = forwardAsync<std::shared_ptr<api::OrvaneProfile>>(
        [c = c_, store, real, selectionId, accountId, reactivate] {
          return reactivate ? c->reactivateTenant(*real, selectionId, accountId)
                            : c->selectTenant(*real, selectionId, accountId);
        });
    auto profile = co_await std::move(calling);
    if (!profile) co_return tl::unexpected(profile.error());
    // Wrapping the new profile lets the caller pass it back later, for example to build a client
    // from it.
    co_return wrap(std::move(*profile));
  }
  std::shared_ptr<api::AuthClient> c_;
};

class RealTenantStore final : public CoreTenantStore {
 public:
  // The member is public for unwrap, as in RealProfile.
  explicit RealTenantStore(std::shared_ptr<api::TenantStore> s) : s(std::move(s)) {}
  CoreResult<std::optional<api::TenantInfo>> currentTenant() override {
    return forward([&] { return s->currentTenant(); });
  }
  CoreResult<std::vector<api::TenantInfo>> listEnrolledTenants() override {
    return forward([&] { return s->listEnrolledTenants(); });
  }
  CoreResult<std::shared_ptr<CoreProfile>> switchTenant(const std::string& accountId) override {
    // An unsuccessful switch throws before anything is wrapped, so a value is returned only for a
    // profile the core has handed out.
    return forward([&] { return wrap(s->switchTenant(accountId)); });
  }
  std::shared_ptr<api::TenantStore> s;
};

// Returns null both for a null store and for one of another class, since a dynamic cast of a null
// pointer yields null. The result is borrowed: the caller must keep the store for as long as it
// uses the pointer.
const api::TenantStore* unwrap(const std::shared_ptr<CoreTenantStore>& store) {
  auto* real = dynamic_cast<RealTenantStore*>(store.get());
  return real ? real->s.get() : nullptr;
}

std::shared_ptr<CoreProfile> wrap(std::shared_ptr<api::OrvaneProfile> profile) {
  return std::make_shared<RealProfile>(std::move(profile));
}

// Only profiles this factory opened can be handed back to it.
const api::OrvaneProfile* unwrap(const std::shared_ptr<CoreProfile>& profile) {
  auto* real = dynamic_cast<RealProfile*>(profile.get());
  return real ? real->p.get() : nullptr;
}

class RealCoreFactory final : public CoreFactory {
 public:
  CoreResult<std::shared_ptr<CoreProfile>> openProfile(const std::filesystem::path& path) override {
    return forward([&]() -> std::shared_ptr<CoreProfile> {
      // If the core cannot open the path it throws, and the caller gets that error with no wrapper
      // made.
      return std::make_shared<RealProfile>(api::OrvaneProfile::open(path.string()));
    });
  }
  CoreResult<std::shared_ptr<CoreClient>> clientFromProfile(std::shared_ptr<CoreProfile> profile,
                                                            const std::string& udpBind,
                                                            const std::filesystem::path& stateBase,
                                                            const std::vector<std::string>& dns,
                                                            std::shared_ptr<CoreSessionPlatform> platform) override {
    // Checked before the bridge is built, so a foreign profile is refused without touching the
    // platform object. The profile parameter keeps the bare pointer valid through the call below.
    const auto* real = unwrap(profile);
    if (!real) return tl::unexpected(Error{CoreError{"Configuration", "profile from another core"}});
    return forward([&]() -> std::shared_ptr<CoreClient> {
      // The platform object moves into the bridge and the core is given only the bridge, so its
      // callbacks take the path through the conversions above.
      auto bridge = std::make_shared<PlatformBridge>(std::move(platform));
      return std::make_shared<RealClient>(api::OrvaneClient::fromProfile(*real, udpBind, stateBase.string(), dns, bridge));
    });
  }
  CoreResult<std::shared_ptr<CoreAuthClient>> authClientFromProfile(
      std::shared_ptr<CoreProfile> profile, const std::vector<std::string>& dns,
      std::shared_ptr<CoreSessionPlatform> platform, std::shared_ptr<CoreAuthCallbacks> authCallbacks) override {
    const auto* real = unwrap(profile);
    if (!real) return tl::unexpected(Error{CoreError{"Configuration", "profile from another core"}});
    return forward([&]() -> std::shared_ptr<CoreAuthClient> {
      auto bridge = std::make_shared<PlatformBridge>(std::move(platform));
      // The callbacks are wrapped even when they are null, so the core always gets a bridge object
      // and the null check stays in openUrl.
      auto callbacks = std::make_shared<AuthCallbacksBridge>(std::move(authCallbacks));
      return std::make_shared<RealAuthClient>(api::AuthClient::fromProfile(*real, dns, bridge, callbacks));
    });
  }
  CoreResult<std::shared_ptr<CoreTenantStore>> openTenantStore(const std::filesystem::path& tenantBase,
                                                               const std::filesystem::path& stateBase) override {
    return forward([&]() -> std::shared_ptr<CoreTenantStore> {
      return std::make_shared<RealTenantStore>(api::TenantStore::open(tenantBase.string(), stateBase.string()));
    });
  }
  // This is a free function of the core and needs no open profile or store.
  CoreResult<void> setPersistentHostname(const std::string& name) override {
    return forward([&] { api::setPersistentHostname(name); });
  }
};

}  // namespace

// The factory holds no state and unwrap looks only at the wrapper's class, so a profile opened
// through one factory is also accepted by another one made here.
std::shared_ptr<CoreFactory> makeRealCoreFactory() { return std::make_shared<RealCoreFactory>(); }

}  // namespace orvane::provider
