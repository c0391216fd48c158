// The core's platform callbacks and the provider's read and settings requests.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <future>

#include "lib/async/hop.h"
#include "lib/log/log.h"
#include "platform/orchestrator/orchestrator_internal.h"

namespace orvane::provider {
namespace asio = boost::asio;

std::string_view retirementStageName(RetirementStage stage) { return to_string(stage); }

// Core callbacks --------------------------------------------------------------------------------

bool Orchestrator::protectSocket(std::int32_t fd, const std::string& session) {
  if (options_.underlay) {
    return provider::protectSocket(underlayRefs_, fd, UnderlayProtectOwner{UnderlayProtectOwner::Datapath{session}},
                                   *this);
  }
  std::function<bool(std::int32_t)> protect;
  {
    std::lock_guard refs(refsLock_);
    if (refs_.dnsSession != session) return false;
    protect = options_.hooks.protectDatapathSocket;
  }
  if (!protect) return false;
  bool bound = protect(fd);
  // A session left while the socket was bound gets no socket, bound or not.
  std::lock_guard refs(refsLock_);
  return bound && refs_.dnsSession == session;
}

bool Orchestrator::protectAuthSocket(std::int32_t fd, std::uint64_t generation) {
  if (options_.underlay) {
    return provider::protectSocket(underlayRefs_, fd, UnderlayProtectOwner{UnderlayProtectOwner::Auth{generation}},
                                   *this);
  }
  auto current = [&] { return generation != 0 && currentAuthGeneration() == generation; };
  if (!current() || !options_.hooks.protectAuthSocket) return false;
  bool bound = options_.hooks.protectAuthSocket(fd);
  return bound && current();
}

CoreResult<std::int32_t> Orchestrator::configureTunnel(const CoreTunnelConfig& config,
                                                       const std::optional<std::string>& session) {
  if (!session) return tl::unexpected(configuration("discarded settings from an unowned session"));
  std::lock_guard configuring(configurationLock_);
  configuring_ = &config;
  auto descriptor = configurator_.configure(*this, config, *session);
  configuring_ = nullptr;
  if (!descriptor) return tl::unexpected(Error{descriptor.error()});
  return *descriptor;
}

void Orchestrator::onPeersUpdate(std::vector<CorePeerInfo> peers, const std::optional<std::string>& session) {
  // The new list is made before the locks, so readers only ever wait for a pointer swap; the
  // replaced list (thousands of strings) is freed on the runtime, not on the core's thread.
  PeerList replaced(std::move(peers));
  {
    std::lock_guard refs(refsLock_);
    if (session && refs_.dnsSession != *session) return;
    std::lock_guard guard(latestLock_);
    std::swap(replaced, latest_.peers);
  }
  if (!replaced.empty() && options_.pool) boost::asio::post(options_.pool, [old = std::move(replaced)] {});
  if (options_.hooks.postFacts) options_.hooks.postFacts();
}

void Orchestrator::onNetworksUpdate(std::vector<NetworkInfo> networks, const std::optional<std::string>& session) {
  bool taken = false;
  {
    std::lock_guard refs(refsLock_);
    if (!session || refs_.dnsSession != *session || !refs_.selectionOwnerToken) return;
    taken = selectionGate_->applyOwnerBoundNetworks(std::move(networks), *refs_.selectionOwnerToken);
  }
  if (taken && options_.hooks.postFacts) options_.hooks.postFacts();
}

// Requests ------------------------------------------------------------------------------------

namespace {
template <typename T>
boost::asio::awaitable<T> onStrand(asio::any_io_executor strand, boost::asio::awaitable<T> body) {
  auto hopping = async::hop(std::move(strand), std::move(body));
  co_return co_await std::move(hopping);
}

CoreResult<contract::PreferencesSnapshotDTO> snapshot(CorePreferences& prefs) {
  contract::PreferencesSnapshotDTO out;
  struct Field {
    CorePreference which;
    bool contract::AdvancedPrefsDTO::*member;
  };
  static constexpr Field fields[] = {
      {CorePreference::blockInbound, &contract::AdvancedPrefsDTO::blockInbound},
      {CorePreference::disableDns, &contract::AdvancedPrefsDTO::disableDns},
      {CorePreference::disableClientRoutes, &contract::AdvancedPrefsDTO::disableClientRoutes},
      {CorePreference::disableServerRoutes, &contract::AdvancedPrefsDTO::disableServerRoutes},
      {CorePreference::disableFirewall, &contract::AdvancedPrefsDTO::disableFirewall},
      {CorePreference::serverSshAllowed, &contract::AdvancedPrefsDTO::serverSshAllowed},
      {CorePreference::rosenpassEnabled, &contract::AdvancedPrefsDTO::rosenpassEnabled},
      {CorePreference::rosenpassPermissive, &contract::AdvancedPrefsDTO::rosenpassPermissive},
      {CorePreference::lazyConnectionEnabled, &contract::AdvancedPrefsDTO::lazyConnectionEnabled},
  };
  for (const auto& field : fields) {
    auto value = prefs.get(field.which);
    if (!value) return tl::unexpected(value.error());
    out.committed.*field.member = *value;
  }
  auto psk = prefs.hasPreSharedKey();
  if (!psk) return tl::unexpected(psk.error());
  out.preSharedKeySet = *psk;
  auto url = prefs.getManagementUrl();
  if (!url) return tl::unexpected(url.error());
  out.managementUrl = *url;
  auto admin = prefs.getAdminUrl();
  if (!admin) return tl::unexpected(admin.error());
  out.adminUrl = *admin;
  return out;
}
boost::asio::awaitable<tl::expected<void, Error>> inlineWork(std::function<tl::expected<void, Error>()> work) {
  co_return work();
}

boost::asio::awaitable<tl::expected<void, Error>> offloadWork(asio::any_io_executor pool,
                                                              std::function<tl::expected<void, Error>()> work) {
  auto hopping = async::hop(asio::make_strand(pool), inlineWork(std::move(work)));
  co_return co_await std::move(hopping);
}
}  // namespace

auto Orchestrator::status() -> Op<contract::TunnelState> { co_return tunnelState(); }

auto Orchestrator::peerSnapshot() -> Op<contract::PeerSnapshot> { co_return provider::peerSnapshot(latest()); }

auto Orchestrator::peerSessionSnapshot() -> Op<contract::PeerSessionSnapshot> {
  auto copy = latest();
  contract::PeerSessionSnapshot out;
  out.tunnelState = effectiveTunnelState(copy);
  out.peerSnapshot = provider::peerSnapshot(copy);
  out.sessionEpoch = copy.sessionEpoch;
  co_return out;
}

auto Orchestrator::networksOverview() -> Op<NetworksPublication> {
  auto body = [](std::shared_ptr<Orchestrator> self) -> Op<NetworksPublication> {
    NetworksPublication publication;
    {
      auto lock = self->selectionGate_->lock();
      publication = self->selectionGate_->makePublicationLocked(std::nullopt, std::nullopt);
    }
    if (publication.refreshError && self->client_ && self->datapathOwnerToken_) {
      co_return self->selectionGate_->refresh(*self->client_, *self->datapathOwnerToken_);
    }
    co_return publication;
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

auto Orchestrator::getPreferences() -> Fallible<contract::PreferencesSnapshotDTO> {
  auto body = [](std::shared_ptr<Orchestrator> self) -> Fallible<contract::PreferencesSnapshotDTO> {
    auto profile = self->ensureProfile();
    if (!profile) co_return tl::unexpected(profile.error());
    auto prefs = (*profile)->preferences();
    if (!prefs) co_return tl::unexpected(prefs.error());
    co_return snapshot(**prefs);
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

auto Orchestrator::commitPreferences(contract::AdvancedPrefsDTO wanted) -> Fallible<contract::PreferencesSnapshotDTO> {
  auto body = [](std::shared_ptr<Orchestrator> self,
                 contract::AdvancedPrefsDTO wanted) -> Fallible<contract::PreferencesSnapshotDTO> {
    auto profile = self->ensureProfile();
    if (!profile) co_return tl::unexpected(profile.error());
    auto prefs = (*profile)->preferences();
    if (!prefs) co_return tl::unexpected(prefs.error());
    const std::pair<CorePreference, bool> order[] = {
        {CorePreference::blockInbound, wanted.blockInbound},
        {CorePreference::disableDns, wanted.disableDns},
        {CorePreference::disableClientRoutes, wanted.disableClientRoutes},
        {CorePreference::disableServerRoutes, wanted.disableServerRoutes},
        {CorePreference::disableFirewall, wanted.disableFirewall},
        {CorePreference::serverSshAllowed, wanted.serverSshAllowed},
        {CorePreference::rosenpassEnabled, wanted.rosenpassEnabled},
        {CorePreference::rosenpassPermissive, wanted.rosenpassPermissive},
        {CorePreference::lazyConnectionEnabled, wanted.lazyConnectionEnabled},
    };
    for (const auto& [which, value] : order) {
      if (auto set = (*prefs)->set(which, value); !set) co_return tl::unexpected(set.error());
    }
    if (auto committed = (*prefs)->commit(); !committed) co_return tl::unexpected(committed.error());
    co_return snapshot(**prefs);
  };
  co_return co_await onStrand(strand_, body(shared_from_this(), std::move(wanted)));
}

auto Orchestrator::setLogLevel(std::string level) -> Fallible<std::monostate> {
  auto body = [](std::shared_ptr<Orchestrator> self, std::string level) -> Fallible<std::monostate> {
    self->pendingLogLevel_ = level;
    if (self->client_) {
      auto set = self->client_->setLogLevel(level);
      if (!set) co_return tl::unexpected(set.error());
      co_return std::monostate{};
    }
    self->log_->info("setLogLevel({}) queued — no active session yet", level);
    co_return std::monostate{};
  };
  co_return co_await onStrand(strand_, body(shared_from_this(), std::move(level)));
}

auto Orchestrator::diagnostics() -> Op<DesktopDiagnostics> {
  auto body = [](std::shared_ptr<Orchestrator> self) -> Op<DesktopDiagnostics> {
    std::optional<CoreDiagnostics> core;
    if (self->client_) {
      auto read = self->client_->getDiagnostics();
      if (read) core = std::move(*read);
    }
    DesktopDiagnostics d;
    d.appVersion = self->options_.appVersion;
    d.daemonVersion = core ? core->coreVersion : d.appVersion;
    auto elapsed = std::chrono::steady_clock::now() - self->processStart_;
    d.uptimeSecs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    d.socketAddress = self->options_.socketAddress;
    d.daemonRunning = core && core->connectionState == CoreSessionState::connected;
    if (core) {
      d.lazyConnectionEnabled = core->lazyConnectionEnabled;
      d.tenantBlock = core->tenantBlock;
    }
    d.providerBuild = self->options_.providerBuild;
    d.ipcContractVersion = 1;
    co_return d;
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

CoreResult<std::filesystem::path> Orchestrator::stateBase() const {
  auto dir = options_.hooks.containerDirectory();
  if (!dir) return tl::unexpected(dir.error());
  return *dir / "server-key.pin";
}

bool Orchestrator::datapathQuiescent() const {
  return !providerStopping_ && !datapathRetirement_ && !client_ && !runTask_ && tenantTransitionsInFlight_ == 0 &&
         (retirementStage_ == RetirementStage::idle || retirementStage_ == RetirementStage::finished);
}

auto Orchestrator::inspectSelectionMigration() -> Fallible<contract::SelectionMigrationInspectionDTO> {
  auto body = [](std::shared_ptr<Orchestrator> self) -> Fallible<contract::SelectionMigrationInspectionDTO> {
    auto profile = self->ensureProfile();
    if (!profile) co_return tl::unexpected(profile.error());
    auto base = self->stateBase();
    if (!base) co_return tl::unexpected(base.error());
    auto inspection = (*profile)->inspectSelectionMigration(*base);
    if (!inspection) co_return tl::unexpected(inspection.error());
    self->log_->info("selection migration inspected status={}", contract::rawValue(inspection->status));
    co_return std::move(*inspection);
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

auto Orchestrator::resolveSelectionMigration(std::string inspectionId, contract::SelectionMigrationChoiceDTO choice)
    -> Fallible<std::monostate> {
  auto body = [](std::shared_ptr<Orchestrator> self, std::string id,
                 contract::SelectionMigrationChoiceDTO choice) -> Fallible<std::monostate> {
    if (!self->datapathQuiescent()) {
      co_return tl::unexpected(Error{CoreAdapterError{CoreAdapterError::Kind::busy, {}}});
    }
    auto profile = self->ensureProfile();
    if (!profile) co_return tl::unexpected(profile.error());
    auto base = self->stateBase();
    if (!base) co_return tl::unexpected(base.error());
    auto resolved = (*profile)->resolveSelectionMigration(*base, id, choice);
    if (!resolved) co_return tl::unexpected(resolved.error());
    // The candidate's identifier stays out of the log.
    self->log_->info("selection migration resolved choice={}", contract::rawValue(choice.kind()));
    co_return std::monostate{};
  };
  co_return co_await onStrand(strand_, body(shared_from_this(), std::move(inspectionId), std::move(choice)));
}

auto Orchestrator::selectionAccess() -> Op<SelectionAccess> {
  auto body = [](std::shared_ptr<Orchestrator> self) -> Op<SelectionAccess> {
    SelectionAccess access;
    access.gate = self->selectionGate_;
    if (self->client_) {
      access.client = self->client_;
      // The core's selection calls block: they run on a pool thread, away from the strand.
      access.runner = [pool = self->options_.pool](std::function<tl::expected<void, Error>()> work) {
        return offloadWork(pool, std::move(work));
      };
    } else {
      access.runner = [](std::function<tl::expected<void, Error>()> work) { return inlineWork(std::move(work)); };
    }
    co_return access;
  };
  co_return co_await onStrand(strand_, body(shared_from_this()));
}

auto Orchestrator::releaseSelectionClient(std::shared_ptr<ProviderSelectionClient> client) -> Op<std::monostate> {
  // The last reference may be the core client's: drop it on the strand, after the session moved on.
  auto body = [](std::shared_ptr<ProviderSelectionClient> client) -> Op<std::monostate> {
    client.reset();
    co_return std::monostate{};
  };
  co_return co_await onStrand(strand_, body(std::move(client)));
}

}  // namespace orvane::provider
