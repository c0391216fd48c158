/*
 * Drives a tunnel provider through setup-key start, reconnect, sign-in mode, recovery from a
 * changed underlay, and stop. The public coroutines hop onto one strand, where their bodies use
 * the datapath, sign-in, underlay and enrolment owners. beginStart must come before a start, since
 * each start body first fetches the pending gate and gives up without one. A start then releases
 * an ended run, refuses if a session is running, and follows its road. State can change at a
 * suspension, so bodies recheck it, using the sign-in generation or the datapath transition to
 * notice that they were overtaken.
 */
#include "platform/orchestrator/orchestrator.h"

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "lib/async/hop.h"
#include "lib/async/time.h"
#include "lib/log/log.h"

namespace orvane::provider {
namespace {

namespace asio = boost::asio;

// The one ledger of the process: the given one, or a fresh one.
std::shared_ptr<const OrchestratorOptions> completed(OrchestratorOptions options) {
  // The options are const and shared from here on, so the ledger has to be filled in first. It
  // runs on the same clock as the rest.
  if (!options.ledger)
    options.ledger = std::make_shared<NetworkSettingsEffectLedger>(options.clock);
  return std::make_shared<const OrchestratorOptions>(std::move(options));
}

}  // namespace

// Builds a random (version 4) UUID in upper case. The masks fix the version and variant bits: a
// byte 6 of 0xB7 becomes 0x47, and a byte 8 of 0xF3 becomes 0xB3. Dashes before bytes 4, 6, 8 and
// 10 give groups of 8-4-4-4-12 digits.
std::string freshIdentifier() {
  // One generator per thread, so callers on different threads need no lock.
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

std::string_view retirementStageName(RetirementStage stage) {
  return to_string(stage);
}

// assemble needs shared_from_this, which works only once a shared_ptr owns the object, so it
// cannot be part of the constructor. An object built without this call has no underlay, datapath
// or sign-in owner.
std::shared_ptr<Orchestrator> Orchestrator::make(Options options) {
  auto orchestrator = std::make_shared<Orchestrator>(std::move(options));
  orchestrator->assemble();
  return orchestrator;
}

// Other members are built from options_, so it must be declared before them: C++ initialises
// members in declaration order, whatever the order written here.
Orchestrator::Orchestrator(Options options)
    : options_(completed(std::move(options))),
      strand_(asio::make_strand(options_->pool)),
      log_(logging::logger("CoreAdapter")),
      latest_(std::make_shared<LatestFacts>(options_->hooks.postFacts)),
      enrolment_(std::make_shared<Enrolment>(
          Enrolment::Options{options_->core, options_->hooks.containerDirectory,
                             options_->defaultManagementUrl, options_->hooks.containerPath})),
      restoreCoordinator_(options_->restoreCoordinator ? options_->restoreCoordinator
                                                       : SsoRestoreCoordinator::make()) {}

// The owners hold the orchestrator as their listener, weakly: they are made once it is shared.
void Orchestrator::assemble() {
  // Both stay null when the host gives no DNS factory. The first controller is shared by the
  // datapath and sign-in owners; the second goes to sign-in alone.
  std::shared_ptr<HostDNSController> hostDNS;
  std::shared_ptr<HostDNSController> authHostDNS;
  if (options_->hostDNS) {
    hostDNS = HostDNSController::make(options_->hostDNS("HostDNS"));
    authHostDNS = HostDNSController::make(options_->hostDNS("AuthHostDNS"));
  }
  const auto& hooks = options_->hooks;
  // Made first, since both owners below take it. The listener pointer shares the orchestrator's
  // reference count but is passed as weak: a strong one would form a cycle, as the orchestrator
  // owns the underlay.
  underlay_ = std::make_shared<Underlay>(
      Underlay::Options{strand_, options_->underlay, hooks.prepareAuthUnderlay,
                        hooks.prepareDatapathUnderlay, hooks.protectAuthSocket},
      std::weak_ptr<Underlay::Listener>(
          std::shared_ptr<Underlay::Listener>(shared_from_this(), this)));
  datapath_ = std::make_shared<DatapathOwner>(
      options_, DatapathOwner::Parts{
                    strand_, underlay_, latest_, hostDNS,
                    std::weak_ptr<DatapathOwner::Listener>(
                        std::shared_ptr<DatapathOwner::Listener>(shared_from_this(), this))});
  signIn_ = std::make_shared<SignInOwner>(
      SignInOwner::Parts{options_->pool, strand_, options_->core, underlay_, enrolment_, hostDNS,
                         hooks.serversForConstruction, authHostDNS, options_->clock});
}

void Orchestrator::beginStart(std::shared_ptr<StartCompletionGate> gate) {
  datapath_->beginStart(std::move(gate));
}

// The sense is inverted: no value means success, and a string is the error text.
std::optional<std::string> Orchestrator::setPersistentHostname(const std::string& name) {
  auto installed = options_->core->setPersistentHostname(name);
  if (!installed) return description(installed.error());
  return std::nullopt;
}

// Start roads ---------------------------------------------------------------------------------

boost::asio::awaitable<void> Orchestrator::start(std::string managementUrl, std::string setupKey,
                                                 std::string deviceName) {
  auto body = startOnStrand(std::move(managementUrl), std::move(setupKey), std::move(deviceName));
  auto hopping = async::hop(strand_, std::move(body));
  co_await std::move(hopping);
}

// The argument is not used: profile and policy come from enrolledForReconnect.
boost::asio::awaitable<void> Orchestrator::reconnect(std::string) {
  auto body = reconnectOnStrand();
  auto hopping = async::hop(strand_, std::move(body));
  co_await std::move(hopping);
}

boost::asio::awaitable<void> Orchestrator::startAuthMode(std::string managementUrl, bool reset,
                                                         std::string deviceName) {
  // The last field is writes: true lets this start wipe local state on reset, ensure a device
  // identity and commit the management URL.
  auto body = authModeOnStrand({std::move(managementUrl), reset, std::move(deviceName), true});
  auto hopping = async::hop(strand_, std::move(body));
  co_await std::move(hopping);
}

bool Orchestrator::deviceSetUp() {
  return enrolment_->setUp();
}

bool Orchestrator::enrolledWithSetupKey() {
  return enrolment_->enrolledWithSetupKey();
}

boost::asio::awaitable<void> Orchestrator::startAuthModeAsSetUp() {
  // With writes false nothing is wiped, no identity or URL is committed, and a device without a
  // profile is refused.
  auto body = authModeOnStrand({{}, false, {}, false});
  auto hopping = async::hop(strand_, std::move(body));
  co_await std::move(hopping);
}

boost::asio::awaitable<bool> Orchestrator::stopSession() {
  auto body = stopOnStrand();
  auto hopping = async::hop(strand_, std::move(body));
  co_return co_await std::move(hopping);
}

boost::asio::awaitable<void> Orchestrator::startOnStrand(std::string managementUrl,
                                                         std::string setupKey,
                                                         std::string deviceName) {
  // Keeps the orchestrator alive across the suspensions below, even if the caller lets go of it.
  auto self = shared_from_this();
  auto gate = datapath_->pendingGate("start called before attach — no completion gate");
  if (!gate) co_return;
  {
    // Comes before the running check, so that check is made after an ended run had its chance to
    // be released.
    auto releasing = datapath_->releaseEndedRun();
    co_await std::move(releasing);
  }
  if (datapath_->running()) {
    gate->complete(Error{
        CoreAdapterError{CoreAdapterError::Kind::notImplemented, "a session is already running"}});
    co_return;
  }
  auto road = setupKeyRoad(std::move(managementUrl), std::move(setupKey), std::move(deviceName));
  auto outcome = co_await std::move(road);
  // Only failure is reported here. Success leaves the gate untouched, unlike sign-in mode, which
  // completes it itself.
  if (!outcome) {
    log_->error("session start failed: {}", description(outcome.error()));
    underlay_->completeStart(gate, outcome.error());
  }
}
boost::asio::awaitable<CoreResult<void>> Orchestrator::setupKeyRoad(std::string managementUrl,
                                                                    std::string setupKey,
                                                                    std::string deviceName) {
  auto dir = options_->hooks.containerDirectory();
  if (!dir) co_return tl::unexpected(dir.error());
  std::optional<std::string> option;
  // An empty name reaches the hook as no value, and a name the hook returns replaces the given one
  // for the login.
  if (!deviceName.empty()) option = deviceName;
  if (options_->hooks.hostnameSync) {
    if (auto chosen = options_->hooks.hostnameSync(option)) deviceName = *chosen;
  }
  auto profile = options_->core->openProfile(*dir / kDeviceProfileName);
  if (!profile) co_return tl::unexpected(profile.error());
  // Identity and URL are settled before the underlay is prepared and before makeClient is given
  // the profile, so a failure in either ends the start early.
  if (auto identity = (*profile)->ensureDeviceIdentity(); !identity)
    co_return tl::unexpected(identity.error());
  if (auto url = enrolment_->commitManagementUrl(managementUrl, **profile); !url)
    co_return tl::unexpected(url.error());
  auto preparing = underlay_->prepareAuth();
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return tl::unexpected(prepared.error());
  auto auth = signIn_->makeClient(*profile);
  if (!auth) co_return tl::unexpected(auth.error());
  // The login's client follows the host's resolvers until the session starts.
  const std::string authDNS = signIn_->startHostDNS(*auth, std::nullopt);
  log_->info("loginSetupKey starting");
  auto login = (*auth)->loginSetupKey(std::move(setupKey), deviceName);
  auto loggedIn = co_await std::move(login);
  if (!loggedIn) {
    // From startHostDNS on, both the failed login and the normal way out have to stop the resolver
    // updates with the id it returned.
    signIn_->stopHostDNS(authDNS);
    co_return tl::unexpected(loggedIn.error());
  }
  // Adopted only after the login succeeded, so a refused key leaves the policy as it was.
  enrolment_->adoptPolicy(SessionOrgPolicy::setupKey);
  log_->info("loginSetupKey succeeded");
  auto starting = startSession(*profile, false, std::nullopt);
  auto started = co_await std::move(starting);
  // Runs after startSession returns but before its result is checked, so a started and a failed
  // session both pass here.
  signIn_->stopHostDNS(authDNS);
  if (!started) co_return tl::unexpected(started.error());
  co_return CoreResult<void>{};
}
boost::asio::awaitable<void> Orchestrator::reconnectOnStrand() {
  auto self = shared_from_this();
  auto gate = datapath_->pendingGate("reconnect called before attach — no completion gate");
  if (!gate) co_return;
  {
    auto releasing = datapath_->releaseEndedRun();
    co_await std::move(releasing);
  }
  if (datapath_->running()) {
    gate->complete(Error{
        CoreAdapterError{CoreAdapterError::Kind::notImplemented, "a session is already running"}});
    co_return;
  }
  // Called for its effect alone; the returned name is dropped, since this road makes no setup-key
  // login.
  if (options_->hooks.hostnameSync) options_->hooks.hostnameSync(std::nullopt);
  auto enrolled = enrolment_->enrolledForReconnect();
  // Starts out as success; both branches below overwrite it.
  CoreResult<void> outcome;
  if (!enrolled) {
    outcome = tl::unexpected(enrolled.error());
  } else {
    enrolment_->setPolicy(enrolled->second);
    auto starting = startSession(enrolled->first, true, std::nullopt);
    outcome = co_await std::move(starting);
  }
  if (!outcome) {
    log_->error("reconnect failed: {}", description(outcome.error()));
    underlay_->completeStart(gate, outcome.error());
  }
}

boost::asio::awaitable<CoreResult<void>> Orchestrator::startSession(
    std::shared_ptr<CoreProfile> profile, bool bareResume, std::optional<double> dnsDeadline) {
  auto self = shared_from_this();
  // The profile is passed here without a move, because it is still needed once the start has
  // succeeded.
  auto starting = datapath_->start(profile, bareResume, dnsDeadline);
  auto started = co_await std::move(starting);
  // The profile becomes the current one only when the session started. The datapath recovery later
  // reads it through current() to start again.
  if (started) enrolment_->use(std::move(profile));
  co_return started;
}

// Sign-in mode ----------------------------------------------------------------------------------

boost::asio::awaitable<void> Orchestrator::authModeOnStrand(AuthModeSetup setup) {
  auto self = shared_from_this();
  auto gate = datapath_->pendingGate("startAuthMode called before attach — no completion gate");
  if (!gate) co_return;
  {
    auto releasing = datapath_->releaseEndedRun();
    co_await std::move(releasing);
  }
  if (datapath_->running()) {
    gate->complete(Error{CoreAdapterError{CoreAdapterError::Kind::notImplemented,
                                          "a datapath session is already running"}});
    co_return;
  }
  if (signIn_->stopped()) {
    gate->complete(Error{
        CoreAdapterError{CoreAdapterError::Kind::notImplemented, "the provider is stopping"}});
    co_return;
  }
  if (signIn_->replacing()) {
    log_->info("auth owner replacement already in progress; rejecting reentrant start");
    // Returns without completing the gate, unlike the refusals above; the replacement in progress
    // goes on undisturbed.
    co_return;
  }
  auto reserved = signIn_->reserve();
  // Copied out because reserved is moved into the road, while the failure path still needs the
  // number.
  const std::uint64_t generation = reserved.generation;
  enrolment_->setPolicy(SessionOrgPolicy::sso);
  auto running = authModeRoad(std::move(reserved), std::move(setup));
  auto outcome = co_await std::move(running);
  // There are three outcomes: true completes the gate, false means this attempt was given up and
  // leaves the gate alone, and an error goes on to the check below.
  if (outcome) {
    if (*outcome) {
      gate->complete(std::nullopt);
      log_->info("auth-mode start complete — awaiting sign-in");
    }
    co_return;
  }
  // False means this generation no longer owns the sign-in, so its late failure is only logged and
  // must not reach the gate.
  if (signIn_->releaseAfterFailure(generation)) {
    log_->error("auth-mode start failed: {}", description(outcome.error()));
    gate->complete(outcome.error());
  } else {
    log_->info("stale auth-mode start failed after owner invalidation; discarding");
  }
}

boost::asio::awaitable<CoreResult<bool>> Orchestrator::authModeRoad(
    SignInOwner::Reservation reserved, AuthModeSetup setup) {
  auto self = shared_from_this();
  // The previous owner is retired before this road wipes or opens anything in the container
  // directory. An error or a false from this step is handed back as it is.
  auto retiring = signIn_->retire(reserved.generation, std::move(reserved.previous));
  auto retired = co_await std::move(retiring);
  if (!retired || !*retired) co_return retired;
  auto dir = options_->hooks.containerDirectory();
  if (!dir) co_return tl::unexpected(dir.error());
  if (setup.writes && setup.reset) {
    if (auto wiped = enrolment_->wipeLocal(*dir); !wiped) co_return tl::unexpected(wiped.error());
  }
  if (options_->hooks.hostnameSync) {
    std::optional<std::string> option;
    if (!setup.deviceName.empty()) option = setup.deviceName;
    options_->hooks.hostnameSync(option);
  }
  std::error_code existsError;
  // Read after the wipe, so a profile removed there counts as absent. A missing file is not an
  // error for exists. A real error, such as denied access, counts as present, so it neither
  // refuses the start as not set up nor leads to a change of policy.
  const bool hadProfile =
      std::filesystem::exists(*dir / kDeviceProfileName, existsError) || existsError;
  // Opening a profile that is not there makes one: a start that may not set the device up
  // (whose first sign-in is its setup) stops before.
  if (!setup.writes && !hadProfile) co_return tl::unexpected(configuration("device not set up"));
  auto profile = options_->core->openProfile(*dir / kDeviceProfileName);
  if (!profile) co_return tl::unexpected(profile.error());
  if (setup.writes) {
    if (auto identity = (*profile)->ensureDeviceIdentity(); !identity)
      co_return tl::unexpected(identity.error());
    if (auto url = enrolment_->commitManagementUrl(setup.managementUrl, **profile); !url)
      co_return tl::unexpected(url.error());
    // A profile this sign-in created holds the sign-in's key, which no organisation registered:
    // the device is on the sign-in road, so a later start asks for a sign-in instead of logging
    // in with it. A profile that was there before (a setup-key enrolment) keeps its policy.
    if (!hadProfile) enrolment_->adoptPolicy(SessionOrgPolicy::sso);
  }
  auto preparing = underlay_->prepareAuth();
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return tl::unexpected(prepared.error());
  auto client = signIn_->makeClient(*profile);
  if (!client) co_return tl::unexpected(client.error());
  // Placeholder settings go in before the client is installed, and a failure ends the start. With
  // neither hook set the step is skipped.
  if (options_->hooks.applyPlaceholderNetworkSettings || options_->hooks.tunnelTarget) {
    auto placing = datapath_->applyPlaceholderNetworkSettings();
    auto placed = co_await std::move(placing);
    if (!placed) co_return tl::unexpected(placed.error());
  }
  // The suspensions above let a stop or another start take over. From this check to install
  // nothing suspends, so no other work on the strand can change the generation in between.
  if (!signIn_->holds(reserved.generation)) {
    // The client was never installed, so its session is cleared here. A failure of that is only
    // logged, and the false below tells authModeOnStrand to leave the gate alone.
    if (auto cleared = (*client)->clearSsoSession(); !cleared) {
      log_->error("discarded auth owner cleanup failed: {}", description(cleared.error()));
    }
    co_return false;
  }
  enrolment_->use(*profile);
  signIn_->install(reserved.generation, *client);
  // Published after install, so the needsLogin state is not announced before there is a client to
  // sign in with.
  latest_->update([](LatestState& latest) { latest.sessionState = api::SessionState::needsLogin; });
  co_return true;
}

// A failed run ----------------------------------------------------------------------------------

void Orchestrator::cancelTunnelAndExit(const Error& error) {
  // At most one hook is called, and the one taking a start error object comes first.
  if (options_->hooks.cancelTunnelWithStartError) {
    options_->hooks.cancelTunnelWithStartError(underlay_->startErrorObject(error));
  } else if (options_->hooks.cancelTunnelWithError) {
    options_->hooks.cancelTunnelWithError(error);
  }
  // The weak pointer is a parameter and not a capture: a coroutine's parameters are copied into
  // its frame, while captures die with the lambda object. Until the task runs it does not keep the
  // orchestrator alive; from then on self holds it through the stop.
  auto task = [](std::weak_ptr<Orchestrator> weak) -> boost::asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto stopping = self->stopOnStrand();
    bool stopped = co_await std::move(stopping);
    // After an incomplete stop the process is not exited from here, as teardown is still owed.
    if (!stopped) co_return;
    self->log_->info("provider exiting after tunnel cancel");
    if (self->options_->hooks.exitProcess) self->options_->hooks.exitProcess();
  };
  // Detached, so the caller gets control back without waiting for the stop.
  asio::co_spawn(strand_, task(weak_from_this()), asio::detached);
}

// Underlay invalidation ---------------------------------------------------------------------------

boost::asio::awaitable<void> Orchestrator::authUnderlayInvalidated(
    std::shared_ptr<ExitUnderlayProtector> source) {
  auto self = shared_from_this();
  // Sign-in recovery runs only if the underlay reports that it replaced the protector named by
  // source.
  if (!underlay_->replaceInvalidatedAuth(source)) co_return;
  auto recovering = signIn_->underlayInvalidated();
  co_await std::move(recovering);
}

boost::asio::awaitable<void> Orchestrator::datapathUnderlayInvalidated(
    std::shared_ptr<ExitUnderlayProtector> source) {
  auto self = shared_from_this();
  // A terminal stop, a source that is not the present protector, no session, or a reconnect
  // already under way each end the report here, before any state is changed.
  if (datapath_->stopping()) co_return;
  if (!underlay_->isDatapathProtector(source)) co_return;
  if (!datapath_->hasSession()) co_return;
  if (datapath_->reconnecting()) co_return;
  const std::string transition = freshIdentifier();
  // Set before the first suspension, so a second report arriving during the stop ends at the check
  // above. Each way out below clears it again.
  datapath_->setReconnecting(true);
  log_->error("datapath underlay invalidated — owned stop/reconnect");
  latest_->recordTerminal(configuration("physical underlay changed"));
  // Taken before the stop, so time spent stopping counts against the deadline: with t0 at 100 s
  // and a stop of 8 s, startSession gets 130 s, which is 22 s away.
  const double t0 =
      std::chrono::duration<double>(options_->clock->now().time_since_epoch()).count();

  std::optional<Error> failure;
  auto stopping = datapath_->stop(transition);
  auto stopped = co_await std::move(stopping);
  if (!stopped) {
    failure = stopped.error();
  } else {
    auto profile = enrolment_->current();
    // The stop suspended, so the conditions are asked again. A terminal stop, another protector or
    // no current profile ends the recovery without counting as a failure.
    if (datapath_->stopping() || !underlay_->isDatapathProtector(source) || !profile) {
      datapath_->setReconnecting(false);
      co_return;
    }
    // Swapped between the two sessions: after the old one has stopped and before the new one
    // starts.
    underlay_->replaceDatapathProtector(source);
    auto starting = startSession(profile, false, t0 + 30.0);
    auto started = co_await std::move(starting);
    if (!started) failure = started.error();
  }
  // A failure cancels the tunnel only while no terminal stop has begun and the datapath still
  // carries this transition's identifier. Otherwise just the reconnecting flag is cleared.
  if (failure && !datapath_->stopping() && datapath_->transition() == transition) {
    const auto object = underlay_->startErrorObject(*failure);
    // Affects the log alone: a protector timeout, recognised by domain and code, adds the last
    // facts, or none when there is no protector.
    if (object.domain == "OrvaneTunnel.ExitUnderlayProtectorError" &&
        object.code == static_cast<std::int64_t>(ExitUnderlayProtectorError::timeout)) {
      auto protector = underlay_->datapathProtector();
      log_->error("underlay reconnect timed out facts={}",
                  describe(protector ? protector->lastFacts() : std::nullopt));
    }
    log_->error("underlay reconnect failed: {}", description(*failure));
    latest_->recordTerminal(*failure, "Configuration");
    datapath_->setReconnecting(false);
    // Comes last, after the terminal error is recorded and the flag cleared, because it sets off
    // the full stop and perhaps the process exit.
    cancelTunnelAndExit(*failure);
    co_return;
  }
  datapath_->setReconnecting(false);
}

// Stop ----------------------------------------------------------------------------------------

void Orchestrator::recordTerminalStopTimeout() {
  if (!datapath_->stopping()) return;
  // Diagnostic only: nothing is cancelled and the drain goes on. The flag makes stopOnStrand log
  // that the stop ended late.
  terminalStopTimedOut_ = true;
  log_->error(
      "terminal stop passed its {:f}s diagnostic bound; teardown ownership and completion stay "
      "attached at {}",
      std::chrono::duration<double>(options_->retirementDiagnosticBound).count(),
      retirementStageName(datapath_->retirementStage()));
}

boost::asio::awaitable<bool> Orchestrator::stopOnStrand() {
  auto self = shared_from_this();
  // These four calls run without a suspension, so no other work on the strand comes between them.
  // The waiting parts of the stop follow once all owners have been told.
  datapath_->beginTerminalStop();
  signIn_->stopHostDNS();
  underlay_->stop();
  signIn_->beginStop();
  // A restore in flight belongs to the session being stopped: it ends here, and what it had
  // learnt of a restored epoch is forgotten.
  {
    auto invalidating = restoreCoordinator_->invalidate();
    co_await std::move(invalidating);
  }
  auto finishing = signIn_->finishStop();
  co_await std::move(finishing);

  // The bound is counted from here, so it times the datapath drain and not the restore or sign-in
  // shutdown before it.
  auto watchdog = std::make_shared<TaskHandle>(strand_);
  auto watch = [](std::weak_ptr<Orchestrator> weak, std::shared_ptr<async::Clock> clock,
                  std::chrono::steady_clock::duration bound,
                  std::shared_ptr<TaskHandle> handle) -> boost::asio::awaitable<void> {
    // Tells a full sleep from a cancelled one: cancelling throws system_error, which leaves fired
    // false.
    bool fired = false;
    try {
      auto sleeping = async::sleep_for(*clock, bound);
      co_await std::move(sleeping);
      fired = true;
    } catch (const boost::system::system_error&) {
    }
    if (fired) {
      // Held weakly, so a sleeping watchdog does not keep the orchestrator alive.
      if (auto self = weak.lock()) self->recordTerminalStopTimeout();
    }
    handle->finish();
  };
  asio::co_spawn(
      strand_,
      watch(weak_from_this(), options_->clock, options_->retirementDiagnosticBound, watchdog),
      asio::bind_cancellation_slot(watchdog->signal.slot(), asio::detached));
  // Lets the watchdog start its wait before the drain's core calls occupy this strand.
  co_await asio::post(strand_, asio::use_awaitable);

  auto draining = datapath_->drainForTerminalStop();
  auto drained = co_await std::move(draining);
  // Ends the watchdog's sleep whether the drain worked or not; if it has already fired, nothing is
  // left to cancel. The emit happens on the strand the watchdog runs on, as a cancellation signal
  // is not thread-safe.
  watchdog->signal.emit(asio::cancellation_type::terminal);
  if (!drained) {
    log_->error(
        "owned datapath stop remains incomplete at {}; replacement and completion stay blocked",
        retirementStageName(datapath_->retirementStage()));
    // On this path the datapath is not closed and the enrolment is kept. cancelTunnelAndExit reads
    // the false as a reason not to exit.
    co_return false;
  }
  datapath_->closeAfterTerminalStop();
  if (terminalStopTimedOut_) {
    log_->error(
        "terminal stop completed AFTER its diagnostic bound — gate recorded as late, not timely");
  }
  // Done last, once the session that used the profile has been drained and closed.
  enrolment_->forget();
  co_return true;
}

}  // namespace orvane::provider
