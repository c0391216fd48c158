// The scripted core behind the session orchestrator: every core operation is a ScriptedOp, so a
// test makes any step answer, fail with any core error, or hang until released. Objects are
// recorded as they are made, so a test can reach the session's platform callbacks.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/orchestrator/core_seam.h"
#include "tests/support/scripted_core/scripted_core.h"

namespace orvane::testing {

using provider::CoreResult;

// Supplies the objects the session orchestrator gets from the core. The factory's own operations
// decide whether an object is handed out, and that object's operations then decide how its calls
// end. The factory also keeps what it made and passes the platform and callbacks on to the
// clients, which is how a test acts as the core towards the session. Settings are staged in the
// preferences and become readable only after a successful commit. Operations without a result pass
// through ScriptedPreferences::drop, which the other classes share.
class ScriptedPreferences final : public provider::CorePreferences {
 public:
  ScriptedOp<std::string, Error> getUrl{std::string("https://mgmt.example.test")};
  ScriptedOp<std::monostate, Error> setUrl{std::monostate{}};
  ScriptedOp<std::monostate, Error> commitOp{std::monostate{}};
  std::vector<std::string> written;
  CoreResult<std::string> getManagementUrl() override { return getUrl.call(); }
  CoreResult<void> setManagementUrl(const std::string& url) override {
    // Noted before the answer, so a URL the core refused is listed too. getManagementUrl keeps
    // answering from getUrl, whatever was written.
    written.push_back(url);
    return drop(setUrl.call());
  }
  CoreResult<void> commit() override {
    auto r = drop(commitOp.call());
    // A failed commit leaves the committed values as they were and the staged ones in place, so a
    // later commit that succeeds still applies them.
    if (r) applyStaged();
    return r;
  }
  ScriptedOp<std::string, Error> adminUrl{std::string("https://admin.example.test")};
  ScriptedOp<bool, Error> psk{false};
  // Staged and committed values of the nine settings; `failSet` fails the setter of one.
  std::map<provider::CorePreference, bool> staged, committed;
  std::optional<std::pair<provider::CorePreference, Error>> failSet;
  // Every setter call in order, including the one that failSet makes fail.
  std::vector<provider::CorePreference> setOrder;
  CoreResult<std::string> getAdminUrl() override { return adminUrl.call(); }
  CoreResult<bool> hasPreSharedKey() override { return psk.call(); }
  CoreResult<bool> get(provider::CorePreference which) override {
    std::lock_guard guard(mutex_);
    auto it = committed.find(which);
    // A setting that was never committed reads as false. After set(x, true), get(x) is still
    // false; once commit succeeds it is true.
    return it != committed.end() && it->second;
  }
  CoreResult<void> set(provider::CorePreference which, bool value) override {
    std::lock_guard guard(mutex_);
    setOrder.push_back(which);
    // The refused value is not staged, so a later commit leaves that setting unchanged.
    if (failSet && failSet->first == which) return tl::unexpected(failSet->second);
    staged[which] = value;
    return {};
  }
  void applyStaged() {
    std::lock_guard guard(mutex_);
    // staged is not emptied, so each successful commit writes all values staged so far again, over
    // anything a test put into committed in between.
    for (auto& [k, v] : staged) committed[k] = v;
  }

 private:
  std::mutex mutex_;

 public:

  // Scripted operations without a result answer with std::monostate, while the core's interfaces
  // return CoreResult<void>. This drops the empty value and keeps the error.
  static CoreResult<void> drop(tl::expected<std::monostate, Error> r) {
    if (!r) return tl::unexpected(r.error());
    return {};
  }
};

// A profile whose preferences object lives as long as it does. The test reaches it through the
// factory's profiles() or the onProfile hook.
class ScriptedProfile final : public provider::CoreProfile {
 public:
  explicit ScriptedProfile(std::filesystem::path where) : path(std::move(where)) {}
  std::filesystem::path path;
  ScriptedOp<std::monostate, Error> identity{std::monostate{}};
  // One object per profile, so values staged through one preferences() call are there for the
  // next.
  std::shared_ptr<ScriptedPreferences> prefs = std::make_shared<ScriptedPreferences>();
  CoreResult<void> ensureDeviceIdentity() override { return ScriptedPreferences::drop(identity.call()); }
  CoreResult<std::shared_ptr<provider::CorePreferences>> preferences() override {
    // Converts to the interface's pointer type while sharing ownership, so the test and the
    // session look at the same object.
    return std::shared_ptr<provider::CorePreferences>(prefs);
  }
  ScriptedOp<contract::SelectionMigrationInspectionDTO, Error> inspect{contract::SelectionMigrationInspectionDTO{}};
  ScriptedOp<std::monostate, Error> resolve{std::monostate{}};
  CoreResult<contract::SelectionMigrationInspectionDTO> inspectSelectionMigration(
      const std::filesystem::path&) override {
    return inspect.call();
  }
  // The path, id and choice are dropped. Resolving does not change what inspect answers, so a test
  // that expects the migration to be gone must script inspect again.
  CoreResult<void> resolveSelectionMigration(const std::filesystem::path&, const std::string&,
                                             const contract::SelectionMigrationChoiceDTO&) override {
    return ScriptedPreferences::drop(resolve.call());
  }
};

// A client whose run stays open like a live session until retire() or the test ends it.
class ScriptedClient final : public provider::CoreClient {
 public:
  ScriptedOp<std::monostate, Error> exitRouting{std::monostate{}};
  ScriptedOp<std::monostate, Error> logLevel{std::monostate{}};
  // The run hangs until released or cancelled (then fails with Cancelled).
  ScriptedOp<std::monostate, Error> run{std::monostate{}, Error{provider::Cancelled{}}};
  // Filled in by the factory together with dns when the client is handed out; null until then.
  std::shared_ptr<provider::CoreSessionPlatform> platform;
  std::vector<std::string> dns;
  // Set to hang from the start, because a run that answered at once would look like a session that
  // ended straight away.
  ScriptedClient() { run.hang(); }

  CoreResult<void> setExitNodeRoutingEnabledForNextRun(bool) override {
    return ScriptedPreferences::drop(exitRouting.call());
  }
  CoreResult<void> setLogLevel(const std::string&) override { return ScriptedPreferences::drop(logLevel.call()); }
  boost::asio::awaitable<CoreResult<void>> runWithoutLogin() override {
    auto running = run.callAsync();
    auto outcome = co_await std::move(running);
    co_return ScriptedPreferences::drop(std::move(outcome));
  }
  // Retiring ends a hanging run, as the core's session shutdown does.
  ScriptedOp<std::monostate, Error> retireOp{std::monostate{}};
  ScriptedOp<std::monostate, Error> hostDns{std::monostate{}};
  ScriptedOp<provider::api::Diagnostics, Error> diagnostics{provider::api::Diagnostics{}};
  ScriptedOp<std::vector<provider::NetworkInfo>, Error> networkList{std::vector<provider::NetworkInfo>{}};
  // Shared by the select call and both deselect calls, so a scripted failure or hang applies to
  // all three.
  ScriptedOp<contract::SelectionReceiptDTO, Error> receipt{contract::SelectionReceiptDTO{}};
  CoreResult<void> retire() override {
    auto r = ScriptedPreferences::drop(retireOp.call());
    // Only a successful retire ends the run. When retireOp fails, the run keeps hanging, and a
    // test can see how the session copes with a core that will not shut down.
    if (r) run.release();
    return r;
  }
  // The servers are not kept here, unlike in ScriptedAuthClient, which lists them for each push.
  CoreResult<void> onUpdatedHostDns(const std::vector<std::string>&) override {
    return ScriptedPreferences::drop(hostDns.call());
  }
  CoreResult<provider::api::Diagnostics> getDiagnostics() override { return diagnostics.call(); }
  tl::expected<contract::SelectionReceiptDTO, Error> selectNetworks(const std::vector<std::string>&, bool) override {
    return receipt.call();
  }
  tl::expected<contract::SelectionReceiptDTO, Error> deselectNetworks(const std::vector<std::string>&) override {
    return receipt.call();
  }
  tl::expected<contract::SelectionReceiptDTO, Error> deselectAllNetworks() override { return receipt.call(); }
  tl::expected<std::vector<provider::NetworkInfo>, Error> networks() override { return networkList.call(); }
};

// The sign-in client: log-in, tenant choice, resume credential and second factor, each with its
// own operation. The asynchronous ones carry Cancelled as the error a cancelled wait ends with.
class ScriptedAuthClient final : public provider::CoreAuthClient {
 public:
  ScriptedOp<std::monostate, Error> login{std::monostate{}, Error{provider::Cancelled{}}};
  ScriptedOp<std::string, Error> sso{std::string("user@example.test"), Error{provider::Cancelled{}}};
  ScriptedOp<std::monostate, Error> clear{std::monostate{}};
  ScriptedOp<provider::api::TenantChoices, Error> listing{provider::api::TenantChoices{},
                                                         Error{provider::Cancelled{}}};
  ScriptedOp<std::shared_ptr<provider::CoreProfile>, Error> select{std::shared_ptr<provider::CoreProfile>(),
                                                                   Error{provider::Cancelled{}}};
  // Returned as it stands; it does not count down by itself.
  std::optional<std::uint32_t> remaining;
  std::shared_ptr<provider::CoreSessionPlatform> platform;
  std::shared_ptr<provider::CoreAuthCallbacks> callbacks;
  std::vector<std::uint64_t> selections;

  // The arguments are dropped, so a test sees only the outcome here, not the key that was used.
  boost::asio::awaitable<CoreResult<void>> loginSetupKey(std::string, std::string) override {
    auto calling = login.callAsync();
    auto outcome = co_await std::move(calling);
    co_return ScriptedPreferences::drop(std::move(outcome));
  }
  boost::asio::awaitable<CoreResult<std::string>> authenticateSso() override {
    auto calling = sso.callAsync();
    co_return co_await std::move(calling);
  }
  CoreResult<void> clearSsoSession() override { return ScriptedPreferences::drop(clear.call()); }
  std::optional<std::uint32_t> ssoSessionRemainingSeconds() override { return remaining; }
  // Host DNS pushes: each call's servers, in order.
  ScriptedOp<std::monostate, Error> hostDns{std::monostate{}};
  std::vector<std::vector<std::string>> hostDnsServers() const {
    std::lock_guard guard(hostDnsMutex_);
    return hostDnsServers_;
  }
  CoreResult<void> onUpdatedHostDns(const std::vector<std::string>& servers) override {
    {
      std::lock_guard guard(hostDnsMutex_);
      // The inner block unlocks before hostDns is called, so hostDnsServers() can be read while a
      // push hangs. A push that fails is listed as well.
      hostDnsServers_.push_back(servers);
    }
    return ScriptedPreferences::drop(hostDns.call());
  }
  boost::asio::awaitable<CoreResult<provider::api::TenantChoices>> listMyTenants(
      std::shared_ptr<provider::CoreTenantStore>) override {
    auto calling = listing.callAsync();
    co_return co_await std::move(calling);
  }
  boost::asio::awaitable<CoreResult<std::shared_ptr<provider::CoreProfile>>> selectTenant(
      std::shared_ptr<provider::CoreTenantStore>, std::uint64_t selectionId, std::string) override {
    // Noted once the coroutine runs, which for a lazy awaitable is when it is awaited, and before
    // the answer, so hanging or failed selections are listed too.
    selections.push_back(selectionId);
    auto calling = select.callAsync();
    co_return co_await std::move(calling);
  }
  boost::asio::awaitable<CoreResult<std::shared_ptr<provider::CoreProfile>>> reactivateTenant(
      std::shared_ptr<provider::CoreTenantStore> store, std::uint64_t selectionId, std::string accountId) override {
    // Goes through selectTenant, so a reactivation is answered by select and adds its id to
    // selections like an ordinary choice.
    auto calling = selectTenant(std::move(store), selectionId, std::move(accountId));
    co_return co_await std::move(calling);
  }

  // Resume credential.
  ScriptedOp<std::optional<secret::Bytes>, Error> exportOp{std::optional<secret::Bytes>()};
  // Its default is a success that carries a null restore, so a test that gets this far should
  // first script a prepared one or an error.
  ScriptedOp<std::shared_ptr<provider::SsoPreparedRestore>, Error> prepareOp{
      std::shared_ptr<provider::SsoPreparedRestore>(), Error{provider::Cancelled{}}};
  CoreResult<std::optional<secret::Bytes>> exportSsoResumeCredential(std::shared_ptr<provider::CoreProfile>) override {
    // By default succeeds with an empty optional: the export worked, but there was no credential
    // to give.
    return exportOp.call();
  }
  boost::asio::awaitable<CoreResult<std::shared_ptr<provider::SsoPreparedRestore>>> prepareSsoRestore(
      secret::Bytes) override {
    auto calling = prepareOp.callAsync();
    co_return co_await std::move(calling);
  }

  // Second-factor hold: a test sets `hold`; cancel and a released release drop it.
  void setHold(std::optional<provider::api::PendingSecondFactor> pending) {
    std::lock_guard guard(holdMutex_);
    hold_ = std::move(pending);
  }
  std::size_t holdCancels() const {
    std::lock_guard guard(holdMutex_);
    return holdCancels_;
  }
  // Decides what releaseSecondFactor does to the hold as well as what it returns.
  provider::api::SecondFactorReleaseOutcome releaseAnswer = provider::api::SecondFactorReleaseOutcome::released;
  std::optional<provider::api::PendingSecondFactor> pendingSecondFactor() override {
    std::lock_guard guard(holdMutex_);
    // A copy, so the caller's value stays as it is when the hold is cancelled or released later.
    return hold_;
  }
  void cancelSecondFactor() override {
    std::lock_guard guard(holdMutex_);
    // Counted even when nothing is held, so a repeated cancel shows up in holdCancels().
    ++holdCancels_;
    hold_.reset();
  }
  provider::api::SecondFactorReleaseOutcome releaseSecondFactor() override {
    std::lock_guard guard(holdMutex_);
    ++releases;
    // Every answer but notReleasable drops the hold. After notReleasable, pendingSecondFactor
    // still returns it and the release can be tried again.
    if (releaseAnswer != provider::api::SecondFactorReleaseOutcome::notReleasable) hold_.reset();
    return releaseAnswer;
  }
  std::size_t releases = 0;

  // Every attempt operation hangs on demand, fails with any error or answers the scripted outcome.
  ScriptedOp<provider::api::SecondFactorOutcome, Error> prove{
      provider::api::SecondFactorOutcome{provider::api::SecondFactorOutcome::proved{}}, Error{provider::Cancelled{}}};
  ScriptedOp<provider::api::SecondFactorCodeOutcome, Error> sendCode{
      provider::api::SecondFactorCodeOutcome{provider::api::SecondFactorCodeOutcome::sent{6}}, Error{provider::Cancelled{}}};
  ScriptedOp<provider::api::SecondFactorListOutcome, Error> listFactors{
      provider::api::SecondFactorListOutcome{provider::api::SecondFactorListOutcome::listed{}},
      Error{provider::Cancelled{}}};
  ScriptedOp<provider::CoreSecondFactorEnrolmentOutcome, Error> enrol{
      provider::CoreSecondFactorEnrolmentOutcome{provider::CoreSecondFactorEnrolmentOutcome::Plain::unsupported},
      Error{provider::Cancelled{}}};
  ScriptedOp<provider::api::SecondFactorConfirmOutcome, Error> confirm{
      provider::api::SecondFactorConfirmOutcome{provider::api::SecondFactorConfirmOutcome::confirmed{}},
      Error{provider::Cancelled{}}};
  ScriptedOp<provider::api::VerificationEmailOutcome, Error> verification{
      provider::api::VerificationEmailOutcome{provider::api::VerificationEmailOutcome::sent{}},
      Error{provider::Cancelled{}}};
  ScriptedOp<provider::api::SecurityKeyChallengeOutcome, Error> challenge{
      provider::api::SecurityKeyChallengeOutcome{provider::api::SecurityKeyChallengeOutcome::unsupported{}},
      Error{provider::Cancelled{}}};
  // What reached the core, for tests that check the request was passed on unchanged.
  std::vector<std::string> provedCodes;
  std::vector<provider::CoreSecondFactorConfirmation> confirmations;

  boost::asio::awaitable<CoreResult<provider::api::SecondFactorOutcome>> proveSecondFactor(
      provider::SecondFactorMethod, secret::String code) override {
    {
      std::lock_guard guard(holdMutex_);
      // Copied out as plain text so a test can compare the code. The lock ends before prove is
      // awaited, so a hanging proof does not block the other hold calls.
      provedCodes.emplace_back(code.reveal());
    }
    auto calling = prove.callAsync();
    co_return co_await std::move(calling);
  }
  boost::asio::awaitable<CoreResult<provider::api::SecondFactorCodeOutcome>> sendSecondFactorCode() override {
    auto calling = sendCode.callAsync();
    co_return co_await std::move(calling);
  }
  boost::asio::awaitable<CoreResult<provider::api::SecondFactorListOutcome>> listSecondFactors() override {
    auto calling = listFactors.callAsync();
    co_return co_await std::move(calling);
  }
  // The method is dropped. Without a script the answer is unsupported, so a test of enrolment has
  // to supply the outcome it wants.
  boost::asio::awaitable<CoreResult<provider::CoreSecondFactorEnrolmentOutcome>> startSecondFactorEnrolment(
      provider::SecondFactorMethod) override {
    auto calling = enrol.callAsync();
    co_return co_await std::move(calling);
  }
  boost::asio::awaitable<CoreResult<provider::api::SecondFactorConfirmOutcome>> confirmSecondFactorEnrolment(
      provider::CoreSecondFactorConfirmation confirmation) override {
    {
      std::lock_guard guard(holdMutex_);
      // Moved into the list, since the scripted answer does not depend on what was confirmed.
      confirmations.push_back(std::move(confirmation));
    }
    auto calling = confirm.callAsync();
    co_return co_await std::move(calling);
  }
  boost::asio::awaitable<CoreResult<provider::api::VerificationEmailOutcome>> sendVerificationEmail() override {
    auto calling = verification.callAsync();
    co_return co_await std::move(calling);
  }
  boost::asio::awaitable<CoreResult<provider::api::SecurityKeyChallengeOutcome>> challengeSecurityKey() override {
    auto calling = challenge.callAsync();
    co_return co_await std::move(calling);
  }

 private:
  mutable std::mutex hostDnsMutex_;
  std::vector<std::vector<std::string>> hostDnsServers_;
  // Guards the hold and its counters, and also provedCodes and confirmations.
  mutable std::mutex holdMutex_;
  std::optional<provider::api::PendingSecondFactor> hold_;
  std::size_t holdCancels_ = 0;
};

// A tenant store whose answers are independent of each other: switching to an account does not
// change what currentTenant or listEnrolledTenants returns.
class ScriptedTenantStore final : public provider::CoreTenantStore {
 public:
  ScriptedOp<std::optional<provider::api::TenantInfo>, Error> current{std::optional<provider::api::TenantInfo>()};
  ScriptedOp<std::vector<provider::api::TenantInfo>, Error> enrolled{std::vector<provider::api::TenantInfo>{}};
  // The default is a success with a null profile, so a test that goes on to use the profile has to
  // script one.
  ScriptedOp<std::shared_ptr<provider::CoreProfile>, Error> switching{std::shared_ptr<provider::CoreProfile>()};
  std::vector<std::string> switches;
  mutable std::mutex mutex;
  CoreResult<std::optional<provider::api::TenantInfo>> currentTenant() override { return current.call(); }
  CoreResult<std::vector<provider::api::TenantInfo>> listEnrolledTenants() override { return enrolled.call(); }
  CoreResult<std::shared_ptr<provider::CoreProfile>> switchTenant(const std::string& accountId) override {
    {
      std::lock_guard guard(mutex);
      // Listed before the answer and under a lock that ends first, so switched() works while a
      // switch hangs and also shows refused ones.
      switches.push_back(accountId);
    }
    return switching.call();
  }
  std::vector<std::string> switched() const {
    std::lock_guard guard(mutex);
    return switches;
  }
};

// Makes the scripted objects and keeps the profiles and clients it handed out. Tests prepare the
// next objects beforehand and look up the used ones afterwards.
class ScriptedCoreFactory final : public provider::CoreFactory {
 public:
  // This and the four operations below it script whether the factory call itself succeeds. They
  // carry no object; on success the factory supplies it.
  ScriptedOp<std::monostate, Error> openProfileOp{std::monostate{}};
  ScriptedOp<std::monostate, Error> clientOp{std::monostate{}};
  ScriptedOp<std::monostate, Error> authOp{std::monostate{}};
  ScriptedOp<std::monostate, Error> storeOp{std::monostate{}};
  ScriptedOp<std::monostate, Error> hostnameOp{std::monostate{}};
  // The next objects handed out; replaced by fresh ones after each hand-out.
  std::shared_ptr<ScriptedClient> nextClient = std::make_shared<ScriptedClient>();
  // Unlike nextClient, replaced after a hand-out only when freshAuthClients is set. Otherwise
  // every construction returns this same object.
  std::shared_ptr<ScriptedAuthClient> auth = std::make_shared<ScriptedAuthClient>();
  // Never replaced by the factory: each openTenantStore returns this store, so its script and list
  // of switches carry over from one opening to the next.
  std::shared_ptr<ScriptedTenantStore> store = std::make_shared<ScriptedTenantStore>();
  // Applied to every profile opened.
  std::function<void(ScriptedProfile&)> onProfile;

  std::vector<std::shared_ptr<ScriptedProfile>> profiles() const {
    std::lock_guard guard(mutex_);
    return profiles_;
  }
  std::vector<std::shared_ptr<ScriptedClient>> clients() const {
    std::lock_guard guard(mutex_);
    return clients_;
  }

  CoreResult<std::shared_ptr<provider::CoreProfile>> openProfile(const std::filesystem::path& path) override {
    // A scripted failure returns before any profile is made, so profiles() lists only those that
    // were really handed out.
    if (auto r = openProfileOp.call(); !r) return tl::unexpected(r.error());
    auto profile = std::make_shared<ScriptedProfile>(path);
    // Runs before the session sees the profile, so even its first call meets the script. The
    // factory's mutex is not yet held, so the hook may call profiles().
    if (onProfile) onProfile(*profile);
    std::lock_guard guard(mutex_);
    profiles_.push_back(profile);
    return std::shared_ptr<provider::CoreProfile>(profile);
  }
  CoreResult<std::shared_ptr<provider::CoreClient>> clientFromProfile(
      std::shared_ptr<provider::CoreProfile>, const std::string&, const std::filesystem::path&,
      const std::vector<std::string>& dnsServers, std::shared_ptr<provider::CoreSessionPlatform> platform) override {
    if (auto r = clientOp.call(); !r) return tl::unexpected(r.error());
    std::lock_guard guard(mutex_);
    auto client = nextClient;
    // The prepared client is used up and a default one takes its place. With two sessions, the
    // script set on nextClient before the first applies to that one alone; the second needs its
    // own.
    nextClient = std::make_shared<ScriptedClient>();
    // Keeps the session's platform with the client, so a test can call it as the core would during
    // a run.
    client->platform = std::move(platform);
    client->dns = dnsServers;
    clients_.push_back(client);
    return std::shared_ptr<provider::CoreClient>(client);
  }
  CoreResult<std::shared_ptr<provider::CoreAuthClient>> authClientFromProfile(
      std::shared_ptr<provider::CoreProfile>, const std::vector<std::string>&,
      std::shared_ptr<provider::CoreSessionPlatform> platform,
      std::shared_ptr<provider::CoreAuthCallbacks> callbacks) override {
    if (auto r = authOp.call(); !r) return tl::unexpected(r.error());
    std::lock_guard guard(mutex_);
    auto client = auth;
    if (freshAuthClients) auth = std::make_shared<ScriptedAuthClient>();
    // When the same sign-in client is handed out again, the newest platform and callbacks replace
    // the earlier ones.
    client->platform = std::move(platform);
    client->callbacks = std::move(callbacks);
    // Added for each construction, so without freshAuthClients two constructions list the same
    // object twice.
    authClients_.push_back(client);
    return std::shared_ptr<provider::CoreAuthClient>(client);
  }
  std::vector<std::shared_ptr<ScriptedAuthClient>> authClients() const {
    std::lock_guard guard(mutex_);
    return authClients_;
  }
  // Hand out a fresh sign-in client after each construction.
  bool freshAuthClients = false;
  CoreResult<std::shared_ptr<provider::CoreTenantStore>> openTenantStore(const std::filesystem::path&,
                                                                         const std::filesystem::path&) override {
    // The two paths are not looked at: storeOp alone decides whether opening works.
    if (auto r = storeOp.call(); !r) return tl::unexpected(r.error());
    return std::shared_ptr<provider::CoreTenantStore>(store);
  }
  // The name is dropped; a test can script only whether setting it succeeds.
  CoreResult<void> setPersistentHostname(const std::string&) override {
    return ScriptedPreferences::drop(hostnameOp.call());
  }

 private:
  // Guards the three lists and the exchange of nextClient and auth during a hand-out. The scripted
  // operations are called before it is taken, so one that hangs does not block the lists.
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ScriptedProfile>> profiles_;
  std::vector<std::shared_ptr<ScriptedClient>> clients_;
  std::vector<std::shared_ptr<ScriptedAuthClient>> authClients_;
};

}  // namespace orvane::testing
