#include "platform/orchestrator/orchestrator.h"

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <random>
#include <sstream>

#include "lib/async/hop.h"
#include "lib/async/time.h"
#include "lib/log/log.h"
#include "platform/orchestrator/orchestrator_internal.h"

namespace orvane::provider {
namespace {

namespace asio = boost::asio;


bool nonSpecific(std::string_view code) {
  static constexpr std::array<std::string_view, 6> codes{"Engine", "Session", "Platform", "Panic", "Signal",
                                                         "Management"};
  for (auto c : codes)
    if (c == code) return true;
  return false;
}

// The tenant's own configuration file: "tenants/<account id>.cfg", the id keeping letters, digits,
// "_" and "-" only.
CoreResult<std::filesystem::path> tenantConfigPath(const std::string& accountId, const std::filesystem::path& dir) {
  std::string name;
  for (unsigned char c : accountId)
    if (std::isalnum(c) || c == '_' || c == '-') name.push_back(static_cast<char>(c));
  if (name.empty()) return tl::unexpected(configuration("account id sanitizes to empty"));
  std::error_code ec;
  std::filesystem::create_directories(dir / "tenants", ec);
  if (ec) return tl::unexpected(Error{OtherError{ec.message()}});
  return dir / "tenants" / (name + ".cfg");
}


// The one ledger of the process: the given one, or a fresh one.
std::shared_ptr<NetworkSettingsEffectLedger> ensureLedger(Orchestrator::Options& options) {
  if (!options.ledger) options.ledger = std::make_shared<NetworkSettingsEffectLedger>(options.clock);
  return options.ledger;
}

}  // namespace

std::string freshIdentifier() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<unsigned char, 16> bytes{};
  for (auto& b : bytes) b = static_cast<unsigned char>(rng());
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 0xf]);
  }
  return out;
}

// The running core client's task: its end is signalled to the orchestrator's strand, and a stop
// cancels it from there.
struct Orchestrator::RunHandle {
  explicit RunHandle(asio::any_io_executor runStrand, asio::any_io_executor owner)
      : strand(std::move(runStrand)), ended(owner) {
    ended.expires_at(asio::steady_timer::time_point::max());
  }
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // run strand only
  asio::steady_timer ended;          // orchestrator strand only
  bool done = false;                 // orchestrator strand only
};

// The datapath session's callbacks: every call names its session, so a stale session is refused
// or ignored.
class HostDNSPlatform final : public CoreSessionPlatform {
 public:
  HostDNSPlatform(std::weak_ptr<Orchestrator> owner, std::string session)
      : owner_(std::move(owner)), session_(std::move(session)) {}
  bool protectSocket(std::int32_t fd) override {
    auto owner = owner_.lock();
    return owner && owner->protectSocket(fd, session_);
  }
  CoreResult<std::int32_t> configureTunnel(const CoreTunnelConfig& config) override {
    auto owner = owner_.lock();
    if (!owner) return tl::unexpected(configuration("tunnel provider is gone"));
    return owner->configureTunnel(config, session_);
  }
  void onStateChange(CoreSessionState state) override {
    if (auto owner = owner_.lock()) owner->applyStateChange(session_, state);
  }
  void onPeersUpdate(std::vector<CorePeerInfo> peers) override {
    if (auto owner = owner_.lock()) owner->onPeersUpdate(std::move(peers), session_);
  }
  void onNetworksUpdate(std::vector<NetworkInfo> networks) override {
    if (auto owner = owner_.lock()) owner->onNetworksUpdate(std::move(networks), session_);
  }

 private:
  std::weak_ptr<Orchestrator> owner_;
  std::string session_;
};

std::shared_ptr<Orchestrator> Orchestrator::make(Options options) {
  return std::make_shared<Orchestrator>(std::move(options));
}

Orchestrator::Orchestrator(Options options)
    : options_(std::move(options)),
      strand_(asio::make_strand(options_.pool)),
      log_(logging::logger("CoreAdapter")),
      selectionGate_(ProviderSelectionGate::make(options_.qualification)),
      configurator_({ensureLedger(options_), options_.qualification, 30.0, 30.0, {}}),
      datapathTransition_(freshIdentifier()) {
  if (options_.hostDNS) {
    hostDNS_ = HostDNSController::make(options_.hostDNS("HostDNS"));
    authHostDNS_ = HostDNSController::make(options_.hostDNS("AuthHostDNS"));
  }
  if (!options_.ledger) options_.ledger = std::make_shared<NetworkSettingsEffectLedger>();
  restoreCoordinator_ = options_.restoreCoordinator ? options_.restoreCoordinator : SsoRestoreCoordinator::make();
}

void Orchestrator::beginStart(std::shared_ptr<StartCompletionGate> gate) {
  std::lock_guard guard(refsLock_);
  refs_.startGate = std::move(gate);
  refs_.configureCount = 0;
}

std::optional<std::string> Orchestrator::setPersistentHostname(const std::string& name) {
  auto installed = options_.core->setPersistentHostname(name);
  if (!installed) return description(installed.error());
  return std::nullopt;
}

LatestState Orchestrator::latest() const {
  std::lock_guard guard(latestLock_);
  return latest_;
}

std::optional<std::string> Orchestrator::selectionOwnerToken() const {
  std::lock_guard guard(refsLock_);
  return refs_.selectionOwnerToken;
}

SessionOrgPolicy Orchestrator::orgPolicy() const {
  std::lock_guard guard(policyLock_);
  return orgPolicy_;
}

void Orchestrator::applyStateChange(const std::optional<std::string>& session, CoreSessionState state) {
  {
    std::lock_guard refs(refsLock_);
    if (session && refs_.dnsSession != *session) return;
    if (session && state == CoreSessionState::needsLogin) refs_.datapathNeedsSignIn = true;
    if (session && state == CoreSessionState::connected) refs_.datapathNeedsSignIn = false;
    std::lock_guard guard(latestLock_);
    latest_.sessionState = state;
    if (state == CoreSessionState::connected) {
      if (!latest_.connectedSince) {
        latest_.connectedSince = contract::Date::from(std::chrono::system_clock::now());
        ++latest_.sessionEpoch;
      }
    } else {
      latest_.connectedSince.reset();
    }
  }
  if (options_.hooks.postFacts) options_.hooks.postFacts();
}

std::shared_ptr<StartCompletionGate> Orchestrator::pendingGate(const char* missing) {
  std::shared_ptr<StartCompletionGate> gate;
  {
    std::lock_guard guard(refsLock_);
    gate = refs_.startGate;
  }
  if (!gate) log_->error("{}", missing);
  return gate;
}

void Orchestrator::recordTerminal(const Error& error, std::optional<std::string> code) {
  auto [errorCode, message] = errorCodeAndMessage(error);
  {
    std::lock_guard guard(latestLock_);
    latest_.terminalError = TerminalError{code.value_or(errorCode), message};
  }
  if (options_.hooks.postFacts) options_.hooks.postFacts();
}

// Start roads ---------------------------------------------------------------------------------

boost::asio::awaitable<void> Orchestrator::start(std::string managementUrl, std::string setupKey,
                                                 std::string deviceName) {
  auto body = startOnStrand(std::move(managementUrl), std::move(setupKey), std::move(deviceName));
  auto hopping = async::hop(strand_, std::move(body));
  co_await std::move(hopping);
}

boost::asio::awaitable<void> Orchestrator::reconnect(std::string) {
  auto body = reconnectOnStrand();
  auto hopping = async::hop(strand_, std::move(body));
  co_await std::move(hopping);
}

boost::asio::awaitable<void> Orchestrator::startAuthMode(std::string managementUrl, bool reset,
                                                         std::string deviceName) {
  auto body = authModeOnStrand(std::move(managementUrl), reset, std::move(deviceName));
  auto hopping = async::hop(strand_, std::move(body));
  co_await std::move(hopping);
}

boost::asio::awaitable<bool> Orchestrator::stopSession() {
  auto body = stopOnStrand();
  auto hopping = async::hop(strand_, std::move(body));
  co_return co_await std::move(hopping);
}

boost::asio::awaitable<void> Orchestrator::startOnStrand(std::string managementUrl, std::string setupKey,
                                                         std::string deviceName) {
  auto self = shared_from_this();
  auto gate = pendingGate("start called before attach — no completion gate");
  if (!gate) co_return;
  if (runTask_) {
    gate->complete(Error{CoreAdapterError{CoreAdapterError::Kind::notImplemented, "a session is already running"}});
    co_return;
  }
  auto road = setupKeyRoad(std::move(managementUrl), std::move(setupKey), std::move(deviceName));
  auto outcome = co_await std::move(road);
  if (!outcome) {
    log_->error("session start failed: {}", description(outcome.error()));
    completeStart(gate, outcome.error());
  }
}

boost::asio::awaitable<CoreResult<void>> Orchestrator::setupKeyRoad(std::string managementUrl, std::string setupKey,
                                                                    std::string deviceName) {
  auto dir = options_.hooks.containerDirectory();
  if (!dir) co_return tl::unexpected(dir.error());
  std::optional<std::string> option;
  if (!deviceName.empty()) option = deviceName;
  if (options_.hooks.hostnameSync) {
    if (auto chosen = options_.hooks.hostnameSync(option)) deviceName = *chosen;
  }
  auto profile = options_.core->openProfile(*dir / "orvane.cfg");
  if (!profile) co_return tl::unexpected(profile.error());
  if (auto identity = (*profile)->ensureDeviceIdentity(); !identity) co_return tl::unexpected(identity.error());
  if (auto url = commitManagementUrl(managementUrl, **profile); !url) co_return tl::unexpected(url.error());
  auto preparing = prepareAuthUnderlay();
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return tl::unexpected(prepared.error());
  auto auth = makeAuthClient(*profile);
  if (!auth) co_return tl::unexpected(auth.error());
  // The login's client follows the host's resolvers until the session starts.
  const std::string authDNS = startAuthHostDNS(*auth, std::nullopt);
  log_->info("loginSetupKey starting");
  auto login = (*auth)->loginSetupKey(std::move(setupKey), deviceName);
  auto loggedIn = co_await std::move(login);
  if (!loggedIn) {
    stopAuthHostDNS(authDNS);
    co_return tl::unexpected(loggedIn.error());
  }
  adoptOrgPolicy(SessionOrgPolicy::setupKey);
  log_->info("loginSetupKey succeeded");
  auto starting = startSession(*profile, false, std::nullopt);
  auto started = co_await std::move(starting);
  stopAuthHostDNS(authDNS);
  if (!started) co_return tl::unexpected(started.error());
  co_return CoreResult<void>{};
}

boost::asio::awaitable<void> Orchestrator::reconnectOnStrand() {
  auto self = shared_from_this();
  auto gate = pendingGate("reconnect called before attach — no completion gate");
  if (!gate) co_return;
  if (runTask_) {
    gate->complete(Error{CoreAdapterError{CoreAdapterError::Kind::notImplemented, "a session is already running"}});
    co_return;
  }
  if (options_.hooks.hostnameSync) options_.hooks.hostnameSync(std::nullopt);
  auto enrolled = enrolledProfileForReconnect();
  CoreResult<void> outcome;
  if (!enrolled) {
    outcome = tl::unexpected(enrolled.error());
  } else {
    {
      std::lock_guard guard(policyLock_);
      orgPolicy_ = enrolled->second;
    }
    auto starting = startSession(enrolled->first, true, std::nullopt);
    outcome = co_await std::move(starting);
  }
  if (!outcome) {
    log_->error("reconnect failed: {}", description(outcome.error()));
    completeStart(gate, outcome.error());
  }
}

CoreResult<std::shared_ptr<CoreTenantStore>> Orchestrator::ensureTenantStore() {
  if (tenantStore_) return tenantStore_;
  auto dir = options_.hooks.containerDirectory();
  if (!dir) return tl::unexpected(dir.error());
  auto store = options_.core->openTenantStore(*dir, *dir / "server-key.pin");
  if (!store) return tl::unexpected(store.error());
  tenantStore_ = *store;
  return tenantStore_;
}

CoreResult<std::shared_ptr<CoreProfile>> Orchestrator::ensureProfile() {
  if (profile_) return profile_;
  auto store = ensureTenantStore();
  if (!store) return tl::unexpected(store.error());
  auto tenant = (*store)->currentTenant();
  if (!tenant) return tl::unexpected(tenant.error());
  if (!*tenant) return tl::unexpected(Error{CoreAdapterError{CoreAdapterError::Kind::noActiveTenant, {}}});
  auto dir = options_.hooks.containerDirectory();
  if (!dir) return tl::unexpected(dir.error());
  auto path = tenantConfigPath((*tenant)->accountId, *dir);
  if (!path) return tl::unexpected(path.error());
  auto profile = options_.core->openProfile(*path);
  if (!profile) return tl::unexpected(profile.error());
  profile_ = *profile;
  return profile_;
}

CoreResult<std::pair<std::shared_ptr<CoreProfile>, SessionOrgPolicy>> Orchestrator::enrolledProfileForReconnect() {
  auto dir = options_.hooks.containerDirectory();
  if (!dir) return tl::unexpected(dir.error());
  auto legacyPath = *dir / "orvane.cfg";
  std::error_code ec;
  bool legacy = std::filesystem::exists(legacyPath, ec);
  bool tenant = false;
  bool noTenant = false;  // the store answered, and holds no current tenant
  if (auto store = ensureTenantStore()) {
    auto current = (*store)->currentTenant();
    tenant = current && current->has_value();
    noTenant = current && !current->has_value();
  }
  std::optional<std::string> policy;
  {
    std::ifstream in(*dir / "session-org-policy", std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      policy = trimmed(text.str());
    }
  }
  auto openLegacy = [&]() -> CoreResult<std::pair<std::shared_ptr<CoreProfile>, SessionOrgPolicy>> {
    auto profile = options_.core->openProfile(legacyPath);
    if (!profile) return tl::unexpected(profile.error());
    profile_ = *profile;
    return std::pair{profile_, SessionOrgPolicy::setupKey};
  };
  if (policy == "setup-key" && legacy) return openLegacy();
  if (tenant) {
    auto profile = ensureProfile();
    if (!profile) return tl::unexpected(profile.error());
    return std::pair{*profile, SessionOrgPolicy::sso};
  }
  // A device on the sign-in road that no organisation enrolled has no registered profile: its
  // "orvane.cfg" only carries the sign-in's own key, which management would refuse.
  if (legacy && !(policy == "sso" && noTenant)) return openLegacy();
  return tl::unexpected(Error{CoreAdapterError::noActiveSession()});
}

CoreResult<void> Orchestrator::commitManagementUrl(const std::string& url, CoreProfile& profile) {
  auto wanted = trimmed(url);
  if (wanted.empty()) wanted = options_.defaultManagementUrl;
  auto prefs = profile.preferences();
  if (!prefs) return tl::unexpected(prefs.error());
  auto stored = (*prefs)->getManagementUrl();
  if (!stored) return tl::unexpected(stored.error());
  if (trimmed(*stored) == wanted) return {};
  if (auto set = (*prefs)->setManagementUrl(wanted); !set) return set;
  if (auto committed = (*prefs)->commit(); !committed) return committed;
  log_->info("management URL committed");
  return {};
}

void Orchestrator::adoptOrgPolicy(SessionOrgPolicy policy) {
  {
    std::lock_guard guard(policyLock_);
    orgPolicy_ = policy;
  }
  auto dir = options_.hooks.containerDirectory();
  if (!dir) {
    log_->error("failed to persist session org policy: {}", description(dir.error()));
    return;
  }
  auto path = *dir / "session-org-policy";
  auto temp = *dir / "session-org-policy.tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << (policy == SessionOrgPolicy::setupKey ? "setup-key" : "sso");
    if (!out) {
      log_->error("failed to persist session org policy: {}", "write failed");
      return;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) log_->error("failed to persist session org policy: {}", ec.message());
}

// Session start -------------------------------------------------------------------------------

CoreResult<void> Orchestrator::requireDatapathStartAdmission() const {
  bool admitted = !providerStopping_ && terminalStopFence_ == 0 && !datapathRetirement_ && !client_ && !runTask_ &&
                  options_.ledger->ownerAdmissible();
  if (!admitted) return tl::unexpected(configuration("previous datapath or settings effects remain owned"));
  return {};
}

boost::asio::awaitable<CoreResult<void>> Orchestrator::startSession(std::shared_ptr<CoreProfile> profile,
                                                                    bool bareResume,
                                                                    std::optional<double> dnsDeadline) {
  auto self = shared_from_this();
  const std::string transition = datapathTransition_;
  if (auto admitted = requireDatapathStartAdmission(); !admitted) co_return admitted;
  {
    auto preparing = prepareDatapathUnderlay();
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return tl::unexpected(prepared.error());
  }
  if (auto admitted = requireDatapathStartAdmission(); !admitted) co_return admitted;
  if (datapathTransition_ != transition) co_return tl::unexpected(configuration("datapath start was superseded"));

  std::vector<std::string> dns;
  {
    auto resolving = constructionDNS(dnsDeadline, transition);
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
      recordTerminal(resolved.error(), "Configuration");
      co_return tl::unexpected(resolved.error());
    }
    dns = std::move(*resolved);
  }
  {
    std::lock_guard guard(latestLock_);
    latest_.terminalError.reset();
    latest_.sessionState = CoreSessionState::connecting;
  }
  auto constructed = constructSession(std::move(profile), bareResume, dns, transition);
  if (!constructed) {
    // Nothing runs after a failure here: record it, so the state reads failed rather than
    // connecting for good.
    recordTerminal(constructed.error());
    co_return constructed;
  }
  log_->info("runWithoutLogin started; awaiting configureTunnel");
  co_return CoreResult<void>{};
}

CoreResult<void> Orchestrator::constructSession(std::shared_ptr<CoreProfile> profile, bool bareResume,
                                                const std::vector<std::string>& dns, const std::string& transition) {
  auto dir = options_.hooks.containerDirectory();
  if (!dir) return tl::unexpected(dir.error());
  auto stateBase = *dir / "server-key.pin";
  if (!options_.ledger->beginOwner()) {
    return tl::unexpected(configuration("settings ownership changed before datapath construction"));
  }
  auto session = freshIdentifier();
  auto platform = std::make_shared<HostDNSPlatform>(weak_from_this(), session);
  auto client = options_.core->clientFromProfile(profile, "0.0.0.0:0", stateBase, dns, platform);
  if (!client) return tl::unexpected(client.error());
  bool exitRouting = !options_.qualification.signedQualificationPending && options_.qualification.dnsPolicyResolved;
  if (auto set = (*client)->setExitNodeRoutingEnabledForNextRun(exitRouting); !set) return set;
  if (pendingLogLevel_) (void)(*client)->setLogLevel(*pendingLogLevel_);

  profile_ = std::move(profile);
  client_ = *client;
  dnsSession_ = session;
  auto token = freshIdentifier();
  datapathOwnerToken_ = token;
  std::shared_ptr<StartCompletionGate> gate;
  {
    std::lock_guard guard(refsLock_);
    refs_.dnsSession = session;
    refs_.selectionOwnerToken = token;
    refs_.datapathNeedsSignIn = false;
    refs_.datapathBareResume = bareResume;
    selectionGate_->admitDatapath(token);
    gate = refs_.startGate;
  }
  startHostDNS(session);
  auto handle = std::make_shared<RunHandle>(asio::make_strand(options_.pool), strand_);
  runTask_ = handle;
  auto task = runTask(weak_from_this(), client_, session, gate, transition, handle);
  asio::co_spawn(handle->strand, std::move(task), asio::bind_cancellation_slot(handle->signal.slot(), asio::detached));
  return {};
}

boost::asio::awaitable<void> Orchestrator::runTask(std::weak_ptr<Orchestrator> self, std::shared_ptr<CoreClient> client,
                                                   std::string session, std::shared_ptr<StartCompletionGate> gate,
                                                   std::string transition, std::shared_ptr<RunHandle> handle) {
  std::optional<CoreResult<void>> outcome;
  try {
    auto running = client->runWithoutLogin();
    outcome = co_await std::move(running);
  } catch (const boost::system::system_error&) {
    outcome = tl::unexpected(Error{Cancelled{}});
  }
  if (outcome->has_value()) {
    if (auto owner = self.lock()) owner->log_->info("session run loop ended");
  } else if (std::holds_alternative<Cancelled>(outcome->error())) {
    if (auto owner = self.lock()) owner->log_->info("session run loop cancelled");
  } else if (auto owner = self.lock()) {
    if (owner->recordSessionFailure(outcome->error(), session, gate)) {
      auto cancelling = owner->cancelAfterSessionFailure(outcome->error(), session, transition);
      asio::co_spawn(owner->strand_, std::move(cancelling), asio::detached);
    }
  }
  client.reset();
  // The ended run's host DNS stops with it (a newer session's is left alone).
  asio::post(handle->ended.get_executor(), [handle, self, session] {
    if (auto owner = self.lock()) owner->stopHostDNSLocked(session);
    handle->done = true;
    handle->ended.cancel();
  });
}

bool Orchestrator::recordSessionFailure(const Error& error, const std::string& session,
                                        const std::shared_ptr<StartCompletionGate>& gate) {
  auto [code, message] = errorCodeAndMessage(error);
  std::string recorded;
  {
    std::lock_guard refs(refsLock_);
    if (refs_.dnsSession != session) return false;
    if (code == "Authentication" || code == "SessionExpired") {
      recorded = (refs_.datapathNeedsSignIn || refs_.datapathBareResume) ? "NeedsLogin" : code;
    } else {
      recorded = (refs_.datapathNeedsSignIn && nonSpecific(code)) ? "NeedsLogin" : code;
    }
    std::lock_guard guard(latestLock_);
    latest_.terminalError = TerminalError{recorded, message};
  }
  if (options_.hooks.postFacts) options_.hooks.postFacts();
  logging::logger("Datapath")->error("session run failed code={}", recorded);
  // The start is answered once: a pending start learns the failure under the recorded code.
  if (gate && gate->complete(Error{CoreError{recorded, message}})) return false;
  return nonSpecific(recorded);
}

boost::asio::awaitable<void> Orchestrator::cancelAfterSessionFailure(Error error, std::string session,
                                                                     std::string transition) {
  if (providerStopping_ || dnsSession_ != session || datapathTransition_ != transition || underlayReconnecting_) {
    co_return;
  }
  log_->error("session run failed after start — cancelling tunnel");
  cancelTunnelAndExit(error);
}

void Orchestrator::cancelTunnelAndExit(const Error& error) {
  if (options_.hooks.cancelTunnelWithStartError) {
    options_.hooks.cancelTunnelWithStartError(startErrorObject(error));
  } else if (options_.hooks.cancelTunnelWithError) {
    options_.hooks.cancelTunnelWithError(error);
  }
  auto task = [](std::weak_ptr<Orchestrator> weak) -> boost::asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto stopping = self->stopOnStrand();
    bool stopped = co_await std::move(stopping);
    if (!stopped) co_return;
    self->log_->info("provider exiting after tunnel cancel");
    if (self->options_.hooks.exitProcess) self->options_.hooks.exitProcess();
  };
  asio::co_spawn(strand_, task(weak_from_this()), asio::detached);
}

// Stop ----------------------------------------------------------------------------------------

void Orchestrator::stopHostDNSLocked(const std::optional<std::string>& session) {
  if (session && dnsSession_ != session) return;
  dnsSession_.reset();
  datapathOwnerToken_.reset();
  {
    std::lock_guard guard(refsLock_);
    refs_.dnsSession.reset();
    refs_.selectionOwnerToken.reset();
    refs_.datapathNeedsSignIn = false;
    refs_.datapathBareResume = false;
    selectionGate_->revokeAdmission();
  }
  if (hostDNS_) hostDNS_->stop();
  if (options_.hooks.stopHostDNS) options_.hooks.stopHostDNS();
  if (options_.hooks.postFacts) options_.hooks.postFacts();
}

// Datapath retirement ------------------------------------------------------------------------------

struct Orchestrator::RetirementTask {
  explicit RetirementTask(asio::any_io_executor strand) : handle(std::move(strand)) {}
  TaskHandle handle;
  CoreResult<void> result;
};

Orchestrator::DatapathRetirement Orchestrator::beginDatapathRetirement() {
  DatapathRetirement record{freshIdentifier(), std::make_shared<RetirementTask>(strand_)};
  datapathRetirement_ = record;
  // Runs on the strand, so its first step comes only once the caller suspends.
  auto body = [](std::shared_ptr<Orchestrator> self, std::string id,
                 std::shared_ptr<RetirementTask> task) -> boost::asio::awaitable<void> {
    auto running = self->runDatapathRetirement(std::move(id));
    task->result = co_await std::move(running);
    task->handle.finish();
  };
  asio::co_spawn(strand_, body(shared_from_this(), record.id, record.task), asio::detached);
  return record;
}

void Orchestrator::finishDatapathRetirement(const std::string& id) {
  if (datapathRetirement_ && datapathRetirement_->id == id) datapathRetirement_.reset();
}

boost::asio::awaitable<CoreResult<void>> Orchestrator::runDatapathRetirement(std::string id) {
  auto self = shared_from_this();
  retirementStage_ = RetirementStage::selection;
  datapathOwnerToken_.reset();
  stopHostDNSLocked();
  {
    auto draining = selectionGate_->revokeAndDrain(std::nullopt);
    co_await std::move(draining);
  }
  retirementStage_ = RetirementStage::settings;
  {
    auto draining = options_.ledger->retireAndDrain(std::nullopt);
    co_await std::move(draining);
  }
  auto fail = [&](RetirementStage at, Error error) -> CoreResult<void> {
    log_->error("datapath retirement failed at {}: {}", retirementStageName(at), description(error));
    retirementStage_ = RetirementStage::failed;
    finishDatapathRetirement(id);
    return tl::unexpected(std::move(error));
  };
  if (terminalStopFence_ != 0) {
    log_->info("terminal stop owns teardown — skipping replacement settings clear");
  } else {
    retirementStage_ = RetirementStage::reconciliation;
    auto clearing = reconcileClearedForReplacement();
    auto cleared = co_await std::move(clearing);
    // A failed clear keeps the client and its run: nothing may replace them yet.
    if (!cleared) co_return fail(RetirementStage::reconciliation, cleared.error());
  }
  retirementStage_ = RetirementStage::release;
  auto releasing = releaseDatapathClient();
  auto released = co_await std::move(releasing);
  if (!released) co_return fail(RetirementStage::release, released.error());
  retirementStage_ = RetirementStage::finished;
  finishDatapathRetirement(id);
  co_return CoreResult<void>{};
}

boost::asio::awaitable<CoreResult<void>> Orchestrator::reconcileClearedForReplacement() {
  using Outcome = NetworkSettingsEffectLedger::Outcome;
  auto self = shared_from_this();
  std::shared_ptr<TunnelSettingsTarget> target;
  {
    std::lock_guard refs(refsLock_);
    if (options_.hooks.tunnelTarget) target = options_.hooks.tunnelTarget();
  }
  // No provider, nothing applied by us to clear.
  if (!target) co_return CoreResult<void>{};
  auto ledger = options_.ledger;
  auto admitting = ledger->admitAsync(ledger->ticket(), true, 30.0);
  auto effect = co_await std::move(admitting);
  if (!effect) {
    log_->error("owned settings clear did not apply: {}", to_string(Outcome::blocked));
    co_return tl::unexpected(configuration("owned settings clear has not settled"));
  }
  auto log = log_;
  auto joining = ledger->joinOwnedEffect(effect, [target, log](NetworkSettingsEffectLedger::Completion done) {
    target->setTunnelNetworkSettings(std::nullopt, [log, done = std::move(done)](std::optional<std::string> error) {
      if (error) log->error("replacement settings clear failed: {}", *error);
      done(std::move(error));
    });
  });
  const Outcome outcome = co_await std::move(joining);
  if (outcome == Outcome::applied) co_return CoreResult<void>{};
  if (outcome == Outcome::failed && terminalStopFence_ != 0) {
    log_->error(
        "replacement settings clear completed with an OS error after terminal supersession; terminal teardown "
        "continues with the exact-client stop");
    co_return CoreResult<void>{};
  }
  log_->error("owned settings clear did not apply: {}", to_string(outcome));
  co_return tl::unexpected(configuration("owned settings clear has not settled"));
}

boost::asio::awaitable<CoreResult<void>> Orchestrator::applyPlaceholderNetworkSettings() {
  using Outcome = NetworkSettingsEffectLedger::Outcome;
  auto self = shared_from_this();
  if (options_.hooks.applyPlaceholderNetworkSettings) {
    auto placing = options_.hooks.applyPlaceholderNetworkSettings();
    co_return co_await std::move(placing);
  }
  if (auto admitted = requireDatapathStartAdmission(); !admitted) co_return admitted;
  std::shared_ptr<TunnelSettingsTarget> target;
  {
    std::lock_guard refs(refsLock_);
    if (options_.hooks.tunnelTarget) target = options_.hooks.tunnelTarget();
  }
  if (!target) co_return tl::unexpected(configuration("tunnel provider is gone"));
  host::NetworkSettings settings;
  settings.tunnel_remote_address = "127.0.0.1";
  settings.ipv4 = host::IPv4Settings{{"100.64.0.1"}, {"255.255.255.255"}, {}};
  auto ledger = options_.ledger;
  auto admitting = ledger->admitAsync(ledger->ticket(), false, 30.0);
  auto effect = co_await std::move(admitting);
  if (!effect) co_return tl::unexpected(configuration("placeholder settings effect did not settle"));
  auto waiting = ledger->waitForEffect(effect, 30.0, [target, settings](NetworkSettingsEffectLedger::Completion done) {
    target->setTunnelNetworkSettings(settings, std::move(done));
  });
  const auto outcome = co_await std::move(waiting);
  if (outcome.second == Outcome::applied) co_return CoreResult<void>{};
  if (outcome.second == Outcome::failed) {
    co_return tl::unexpected(configuration("placeholder setTunnelNetworkSettings failed"));
  }
  co_return tl::unexpected(configuration("placeholder settings effect did not settle"));
}

boost::asio::awaitable<CoreResult<void>> Orchestrator::releaseDatapathClient() {
  auto self = shared_from_this();
  auto client = client_;
  if (client) {
    if (auto retired = client->retire(); !retired) co_return retired;
  }
  // The run ends once the core's session has shut down; cancelling makes sure it does.
  if (auto handle = runTask_) {
    asio::post(handle->strand, [handle] { handle->signal.emit(asio::cancellation_type::terminal); });
    while (!handle->done) {
      boost::system::error_code ec;
      co_await handle->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  if (client_ != client) co_return tl::unexpected(configuration("retirement no longer owns the current client"));
  client_.reset();
  runTask_.reset();
  co_return CoreResult<void>{};
}

boost::asio::awaitable<bool> Orchestrator::awaitRetirement(std::shared_ptr<RetirementTask> task,
                                                           std::chrono::steady_clock::duration bound) {
  // The first of the retirement's end and the bound decides; everything here runs on the strand.
  struct WaitGate {
    explicit WaitGate(asio::any_io_executor strand) : wake(std::move(strand)) {
      wake.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer wake;
    asio::cancellation_signal timerStop;
    std::optional<bool> finished;
    void finish(bool value) {
      if (finished) return;
      finished = value;
      wake.cancel();
    }
  };
  auto gate = std::make_shared<WaitGate>(strand_);
  auto watch = [](std::shared_ptr<RetirementTask> task, std::shared_ptr<WaitGate> gate) -> boost::asio::awaitable<void> {
    auto waiting = task->handle.wait();
    co_await std::move(waiting);
    gate->finish(true);
  };
  auto time = [](std::shared_ptr<async::Clock> clock, std::chrono::steady_clock::duration bound,
                 std::shared_ptr<WaitGate> gate) -> boost::asio::awaitable<void> {
    try {
      auto sleeping = async::sleep_for(*clock, bound);
      co_await std::move(sleeping);
    } catch (const boost::system::system_error&) {
      co_return;
    }
    gate->finish(false);
  };
  asio::co_spawn(strand_, watch(task, gate), asio::detached);
  asio::co_spawn(strand_, time(options_.clock, bound, gate),
                 asio::bind_cancellation_slot(gate->timerStop.slot(), asio::detached));
  while (!gate->finished) {
    boost::system::error_code ec;
    co_await gate->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The timer has nothing left to decide; the watcher ends with the retirement.
  gate->timerStop.emit(asio::cancellation_type::terminal);
  co_return *gate->finished;
}

boost::asio::awaitable<CoreResult<void>> Orchestrator::drainOwnedDatapath(
    std::optional<std::chrono::steady_clock::duration> bound) {
  auto self = shared_from_this();
  auto record = datapathRetirement_ ? *datapathRetirement_ : beginDatapathRetirement();
  auto task = record.task;
  if (!bound) {
    auto waiting = task->handle.wait();
    co_await std::move(waiting);
    co_return task->result;
  }
  auto awaiting = awaitRetirement(task, *bound);
  const bool ended = co_await std::move(awaiting);
  if (ended) co_return task->result;
  log_->error("datapath retirement passed its {:f}s diagnostic bound; retirement stays owned at {}",
              std::chrono::duration<double>(*bound).count(), retirementStageName(retirementStage_));
  co_return tl::unexpected(configuration("datapath retirement has not finished"));
}

boost::asio::awaitable<CoreResult<void>> Orchestrator::stopDatapathOnly(std::optional<std::string> transition) {
  auto self = shared_from_this();
  datapathTransition_ = transition ? std::move(*transition) : freshIdentifier();
  const std::string mine = datapathTransition_;
  stopHostDNSLocked();
  const std::uint64_t fence = terminalStopFence_;
  auto draining = drainOwnedDatapath(options_.retirementDiagnosticBound);
  auto drained = co_await std::move(draining);
  if (!drained) co_return drained;
  if (providerStopping_ || terminalStopFence_ != fence || datapathTransition_ != mine || datapathRetirement_ ||
      client_ || runTask_) {
    co_return tl::unexpected(configuration("datapath retirement was superseded"));
  }
  // Admission reopens only here: after a stop, a failed or late drain or a superseded rebind no
  // new datapath may start.
  options_.ledger->reopenAdmission();
  log_->info("datapath stopped (rebind) — client + run loop released");
  {
    std::lock_guard guard(latestLock_);
    latest_.sessionState = CoreSessionState::idle;
    latest_.connectedSince.reset();
    latest_.peers.clear();
  }
  co_return CoreResult<void>{};
}

void Orchestrator::recordTerminalStopTimeout() {
  if (!providerStopping_) return;
  terminalStopTimedOut_ = true;
  log_->error("terminal stop passed its {:f}s diagnostic bound; teardown ownership and completion stay attached at {}",
              std::chrono::duration<double>(options_.retirementDiagnosticBound).count(),
              retirementStageName(retirementStage_));
}

boost::asio::awaitable<bool> Orchestrator::stopOnStrand() {
  auto self = shared_from_this();
  providerStopping_ = true;
  ++terminalStopFence_;
  datapathOwnerToken_.reset();
  selectionGate_->revokeAdmission();
  stopHostDNSLocked();
  stopAuthHostDNS();
  stopProtectors();
  std::shared_ptr<CoreAuthClient> owner;
  if (!authOwner_.isStopped) {
    ++authOwner_.generation;
    authOwner_.isReplacing = false;
    authOwner_.isStopped = true;
    owner = std::move(authOwner_.owner);
    authOwner_.owner.reset();
  }
  ++ssoGeneration_;
  clearSsoAttempt();
  // A restore in flight belongs to the session being stopped: it ends here, and what it had
  // learnt of a restored epoch is forgotten.
  {
    auto invalidating = restoreCoordinator_->invalidate();
    co_await std::move(invalidating);
  }
  auto draining = drainSsoAuthTask();
  co_await std::move(draining);
  if (owner) {
    if (auto cleared = owner->clearSsoSession(); !cleared) {
      log_->error("auth owner stop cleanup failed: {}", description(cleared.error()));
    }
    owner.reset();
  }

  auto watchdog = std::make_shared<TaskHandle>(strand_);
  auto watch = [](std::weak_ptr<Orchestrator> weak, std::shared_ptr<async::Clock> clock,
                  std::chrono::steady_clock::duration bound,
                  std::shared_ptr<TaskHandle> handle) -> boost::asio::awaitable<void> {
    bool fired = false;
    try {
      auto sleeping = async::sleep_for(*clock, bound);
      co_await std::move(sleeping);
      fired = true;
    } catch (const boost::system::system_error&) {
    }
    if (fired) {
      if (auto self = weak.lock()) self->recordTerminalStopTimeout();
    }
    handle->finish();
  };
  asio::co_spawn(strand_, watch(weak_from_this(), options_.clock, options_.retirementDiagnosticBound, watchdog),
                 asio::bind_cancellation_slot(watchdog->signal.slot(), asio::detached));
  // Lets the watchdog start its wait before the drain's core calls occupy this strand.
  co_await asio::post(strand_, asio::use_awaitable);

  auto draining2 = drainOwnedDatapath(std::nullopt);
  auto drained = co_await std::move(draining2);
  watchdog->signal.emit(asio::cancellation_type::terminal);
  if (!drained) {
    log_->error("owned datapath stop remains incomplete at {}; replacement and completion stay blocked",
                retirementStageName(retirementStage_));
    co_return false;
  }
  options_.ledger->close();
  dnsSession_.reset();
  if (terminalStopTimedOut_) {
    log_->error("terminal stop completed AFTER its diagnostic bound — gate recorded as late, not timely");
  }
  profile_.reset();
  co_return true;
}

}  // namespace orvane::provider
