/*
 * Builds a client from a profile and drives its session: admission, runs, stop, selection, DNS and
 * diagnostics. Construction checks the profile and its stored state step by step, then creates the
 * session and registers the client as an observer of connection inputs. A run claims the session,
 * rechecks the profile, starts the session on its own strand and waits on a timer used as a
 * signal. The run and the session task share an outcome record under a mutex, which decides
 * whether the session reports its result or is told to stop because the run has gone. Engine and
 * profile errors are converted before they leave.
 */
#include "core/client/facade/orvane_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/client_inputs.h"
#include "core/base/diagnostics.h"
#include "core/client/convert/engine_error.h"
#include "core/client/convert/engine_records.h"
#include "core/client/facade/log_level.h"
#include "core/runtime/core_runtime.h"
#include "core/runtime/panic_guard.h"
#include "core/store/selection_path.h"
#include "core/store/selection_store.h"
#include "core/store/state_namespace.h"
#include "lib/log/log.h"
#include "lib/secret/encoding.h"

namespace orvane::facade {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using profile::StorageMigrationReason;

// A 32-byte key takes 44 characters in padded base64, so the cap leaves room for surrounding
// whitespace while larger files are passed over.
constexpr std::size_t kPinCap = 128;
constexpr std::size_t kMaxSelectionIds = 1024;
constexpr std::size_t kMaxSelectionIdBytes = 256;

std::shared_ptr<spdlog::logger> core_log() {
  return logging::logger("Core");
}

state_namespace::StorageMigrationReason to_api(StorageMigrationReason reason) {
  switch (reason) {
    case StorageMigrationReason::AmbiguousScope:
      return state_namespace::StorageMigrationReason::AmbiguousScope;
    case StorageMigrationReason::ConflictingRecords:
      return state_namespace::StorageMigrationReason::ConflictingRecords;
    case StorageMigrationReason::InvalidData:
      return state_namespace::StorageMigrationReason::InvalidData;
    case StorageMigrationReason::StaleInspection:
      return state_namespace::StorageMigrationReason::StaleInspection;
    case StorageMigrationReason::IoFailure:
      return state_namespace::StorageMigrationReason::IoFailure;
  }
  // Reached by a value outside the enumerators, which is then reported as an I/O failure.
  return state_namespace::StorageMigrationReason::IoFailure;
}

OrvaneError migration_error(StorageMigrationReason reason) {
  return OrvaneError::StorageMigration(to_api(reason));
}

template <typename T>
tl::expected<T, OrvaneError> lift_profile(tl::expected<T, profile::OrvaneError> value) {
  if (!value) return tl::unexpected(from_profile_error(value.error()));
  return std::move(*value);
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

bool is_https_endpoint(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  // Going through unsigned char matters: tolower is undefined for negative values, which bytes
  // above 127 can be where char is signed.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https") return false;
  const auto rest = url.substr(colon + 3);
  const auto end = rest.find_first_of("/?#");
  return !rest.substr(0, end).empty();
}

bool holds_only_public_key(std::string_view bytes) {
  if (!profile::is_utf8(bytes)) return false;
  // The decoded bytes are discarded; what counts is whether the whole trimmed text decodes into a
  // 32-byte buffer.
  std::array<std::uint8_t, 32> key{};
  return secret::base64_decode_exact(trim(bytes), key).has_value();
}

// The admission gate under the scope's namespace lock.
tl::expected<void, OrvaneError> admission_gate(const profile::SelectionScope& scope,
                                               const profile::ConnectionDigest& fingerprint) {
  // The guard lives to the end of the function, so repair, assessment, commit and pin removal
  // happen under one hold of the lock.
  auto guard = scope.state_namespace->lock();
  if (!guard)
    return tl::unexpected(client::configuration_error(profile::texts::kStateBaseUnavailable));
  // An unfinished repair is completed first, so that the assessment looks at its result rather
  // than at a half-changed state.
  if (auto repaired = store::state_namespace::complete_pending_repair(scope); !repaired) {
    return tl::unexpected(migration_error(repaired.error()));
  }
  auto assessment = store::state_namespace::assess(scope);
  if (!assessment) return tl::unexpected(migration_error(assessment.error()));
  switch (assessment->status) {
    case profile::SelectionMigrationStatus::AttributionRequired:
      return tl::unexpected(migration_error(StorageMigrationReason::AmbiguousScope));
    case profile::SelectionMigrationStatus::Conflict:
      return tl::unexpected(migration_error(StorageMigrationReason::ConflictingRecords));
    case profile::SelectionMigrationStatus::InvalidData:
      return tl::unexpected(migration_error(StorageMigrationReason::InvalidData));
    // Ready alone goes on to the commit; the other three statuses end admission, each with its own
    // reason.
    case profile::SelectionMigrationStatus::Ready:
      break;
  }
  // The id is derived from the assessment made just above, and both go to the commit together.
  const std::string inspection =
      store::state_namespace::inspection_id(*assessment, scope, fingerprint);
  if (auto committed = store::state_namespace::commit_attribution(scope, *assessment, inspection);
      !committed) {
    return tl::unexpected(migration_error(committed.error()));
  }
  // Pins are removed once the commit has succeeded; the earlier error returns leave them in place.
  // Trouble while removing them does not fail the admission.
  retire_obsolete_pins(scope.state_namespace->path(), scope.management_authority);
  return {};
}

tl::expected<std::shared_ptr<profile::StateNamespace>, OrvaneError> open_namespace(
    std::string_view state_base_path) {
  auto opened = profile::StateNamespace::open(fs::path(std::string(state_base_path)));
  if (!opened) return tl::unexpected(client::configuration_error(opened.error().text()));
  return std::move(*opened);
}

// The session's outcome, handed from its task to the run that awaits it.
struct SessionOutcome {
  // Guards every field below, since the session's completion and the waiting run can be on
  // different threads.
  std::mutex lock;
  std::optional<EngineResult<void>> result;
  // Set when the session's task ended by an exception; completion sets either this or the result.
  bool failed = false;
  // Tells the completion handler that the run left first, so a failure during clean-up is logged
  // there because nobody is left to receive it.
  bool abandoned = false;
  std::shared_ptr<asio::steady_timer> waiter;

  // Call with the lock held.
  bool ended() const { return result.has_value() || failed; }
};

// Held by the run while it awaits the session; releasing it before the session ended asks the
// session to stop and leaves its clean-up to finish in the background.
class SessionTask {
 public:
  SessionTask(std::shared_ptr<SessionOutcome> outcome, std::shared_ptr<SessionControl> control)
      : outcome_(std::move(outcome)), control_(std::move(control)) {}
  SessionTask(const SessionTask&) = delete;
  SessionTask& operator=(const SessionTask&) = delete;
  // Runs on every way out of the run: return, exception or destruction of a suspended coroutine.
  // If the session has already ended it does nothing.
  ~SessionTask() {
    bool stop = false;
    {
      std::lock_guard guard(outcome_->lock);
      if (!outcome_->ended()) {
        outcome_->abandoned = true;
        // Dropping the timer here leaves the completion handler nothing to wake.
        outcome_->waiter.reset();
        stop = true;
      }
    }
    // The stop comes after the outcome's lock is released, so the control is not called while the
    // completion handler could be waiting for that lock.
    if (stop) control_->stop();
  }

 private:
  std::shared_ptr<SessionOutcome> outcome_;
  std::shared_ptr<SessionControl> control_;
};

void spawn_session(std::unique_ptr<OwnedRun> owned,
                   const std::shared_ptr<SessionOutcome>& outcome) {
  auto run = std::shared_ptr<OwnedRun>(std::move(owned));
  // On a strand of its own: the run races operations against limits, and the halves of such a
  // race must not complete on two runtime threads at once.
  asio::co_spawn(
      asio::make_strand(runtime::core_runtime()),
      [run]() mutable -> asio::awaitable<EngineResult<void>> {
        EngineResult<void> result = co_await run->run();
        // The claim goes once the run's work has ended.
        run.reset();
        co_return result;
      },
      [outcome](std::exception_ptr thrown, EngineResult<void> result) {
        std::shared_ptr<asio::steady_timer> waiter;
        {
          std::lock_guard guard(outcome->lock);
          // With an exception the result argument carries no outcome, so just the failed flag is
          // recorded.
          if (thrown) {
            outcome->failed = true;
            if (outcome->abandoned) {
              core_log()->error("session task panicked during cancellation cleanup");
            }
          } else {
            outcome->result = std::move(result);
          }
          // The timer is taken out under the lock, so it is null if the run has gone. The cancel
          // is posted to the timer's own executor because a timer must not be used from two
          // threads at once.
          waiter = std::move(outcome->waiter);
        }
        // The payload, if any, goes with `thrown` unread.
        if (waiter) asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
      });
}

}  // namespace

OrvaneError from_profile_error(const profile::OrvaneError& error) {
  switch (error.kind) {
    case profile::OrvaneError::Kind::Configuration:
      return OrvaneError::Configuration(error.text);
    case profile::OrvaneError::Kind::StorageMigration:
      return migration_error(error.reason);
    case profile::OrvaneError::Kind::Panic:
      return OrvaneError::Panic();
  }
  // A kind outside the enumeration is reported as a panic.
  return OrvaneError::Panic();
}

// Deletes leftover key files beside the namespace base. A file must match on both name and
// content: its name is the plain or the endpoint-scoped base name, and its text holds nothing but
// a public key. Failures are logged or passed over, so the caller carries on either way.
void retire_obsolete_pins(const fs::path& namespace_base, std::string_view authority) {
  // A bare name such as "state" has no parent, so the current directory is searched.
  const fs::path dir = namespace_base.has_parent_path() ? namespace_base.parent_path() : ".";
  const std::string base_name = namespace_base.filename().string();
  const std::string scoped = store::selection_path::endpoint_scoped_base(base_name, authority);
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) return;
  bool removed_any = false;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Whole names are compared, so neighbours that merely begin with the base name are left alone.
    if (name != base_name && name != scoped) continue;
    auto read = store::state_namespace::read_record_capped(it->path(), kPinCap);
    if (read.kind != store::state_namespace::CappedRead::Kind::Bytes) continue;
    // The name is not proof enough: a file under the same name that holds other data must survive.
    if (!holds_only_public_key(read.bytes)) continue;
    if (::unlink(it->path().c_str()) == 0) {
      removed_any = true;
    } else if (errno != ENOENT) {
      core_log()->warn("obsolete management pin could not be removed; leaving it inert");
    }
  }
  // An unlink survives a power loss once its directory has been synced; this is needed only if
  // something was removed.
  if (removed_any && mgmt_client::config::sync_parent_directory(dir) != 0) {
    core_log()->warn("obsolete management pin removal could not be made durable");
  }
}

// The steps run from checks to effects: profile, stored state, resolver list, URL and bind address
// are settled before the runtime and the session are created. Each failure returns at once, so no
// client exists until everything has passed. Admission may already have repaired or committed
// stored state by the time a later check fails.
tl::expected<std::shared_ptr<OrvaneClient>, OrvaneError> OrvaneClient::from_profile(
    std::shared_ptr<profile::OrvaneProfile> profile, std::string_view udp_bind,
    std::string_view state_base_path, const std::vector<std::string>& dns_servers,
    std::shared_ptr<orvane::Platform> platform) {
  // Comes before the configuration is read, since that configuration supplies the session's
  // private key.
  if (auto identity = profile->ensure_device_identity(); !identity) {
    return tl::unexpected(from_profile_error(identity.error()));
  }
  if (trim(state_base_path).empty()) {
    return tl::unexpected(client::configuration_error(profile::texts::kStateBaseRequired));
  }
  auto inputs = lift_profile(profile->preferences()->client_config_with_fingerprint());
  if (!inputs) return tl::unexpected(inputs.error());
  auto account = lift_profile(profile->selected_account_id());
  if (!account) return tl::unexpected(account.error());
  auto scope = lift_profile(profile->selection_scope(state_base_path));
  if (!scope) return tl::unexpected(scope.error());
  // The stored selection must be settled for this scope before a store is opened over it below.
  if (auto gate = admission_gate(scope->first, scope->second); !gate) {
    return tl::unexpected(gate.error());
  }
  auto servers = client::parse_dns_servers(dns_servers);
  if (!servers) return tl::unexpected(servers.error());
  if (!is_https_endpoint(inputs->management_url)) {
    return tl::unexpected(
        client::configuration_error("management URL must be a valid HTTPS endpoint"));
  }
  auto state_namespace = open_namespace(state_base_path);
  if (!state_namespace) return tl::unexpected(state_namespace.error());
  // The session's scope combines the authority from the admitted scope with the selected account;
  // no selected account is represented by an empty string, here and in the binding.
  const auto session_scope = profile::SelectionScope::make(
      *state_namespace, scope->first.management_authority, account->value_or(std::string()));
  auto selection_store = store::FileSelectionStore::for_scope(session_scope);

  auto bind = stun::SocketAddress::parse(udp_bind);
  if (!bind) {
    return tl::unexpected(client::configuration_error("UDP bind must be a valid socket address"));
  }
  init_logging();
  // The runtime is touched here so that a failure to create it becomes an error result instead of
  // an exception from a later call.
  try {
    (void)runtime::core_runtime();
  } catch (...) {
    return tl::unexpected(OrvaneError::Session("failed to initialize the asynchronous runtime"));
  }

  // The adapter is shared: the session uses it as platform and through its cache hooks, and the
  // client keeps its own reference.
  auto adapter = std::make_shared<PlatformAdapter>(std::move(platform));
  SessionInputs session_inputs{inputs->management_url,           inputs->private_key, *bind,
                               inputs->pre_shared_key,           selection_store,     adapter,
                               adapter->dispatcher_cache_hooks()};
  auto session = make_session(std::move(session_inputs));
  // A starting value; check_profile_for_run reads the setting again before each run.
  session->set_local_lazy_enabled_for_next_run(inputs->local_lazy_connection_enabled);
  auto control = session->control();

  EngineResult<void> stored = runtime::block_on(control->on_updated_host_dns(std::move(*servers)));
  if (!stored) return tl::unexpected(convert::to_api(std::move(stored.error())));
  // The list is read back because storing can succeed and still leave no usable address; a client
  // without a resolver is refused.
  const std::vector<stun::IpAddress> kept = runtime::block_on(control->host_dns());
  if (kept.empty()) {
    return tl::unexpected(
        client::configuration_error("host DNS list contains no usable resolver address"));
  }

  // This fingerprint is what each later run is compared with, so it must come from the same read
  // that supplied the session's inputs.
  ProfileBinding binding{account->value_or(std::string()), profile, inputs->fingerprint};
  auto client = std::make_shared<OrvaneClient>(std::move(binding), std::move(session),
                                               std::move(control), std::move(adapter));
  // The weak pointer keeps the profile from holding the client alive. Registration has to follow
  // make_shared, because a weak pointer needs an owned object.
  profile->preferences()->register_connection_observer(
      std::weak_ptr<profile::ConnectionInputsObserver>(client));
  return client;
}

OrvaneClient::OrvaneClient(ProfileBinding binding, std::shared_ptr<Session> session,
                           std::shared_ptr<SessionControl> control,
                           std::shared_ptr<PlatformAdapter> adapter)
    : binding_(std::move(binding)),
      session_(std::move(session)),
      control_(std::move(control)),
      adapter_(std::move(adapter)) {}

tl::expected<void, OrvaneError> OrvaneClient::ensure_profile_is_current() const {
  auto current = lift_profile(binding_.profile->preferences()->connection_fingerprint());
  if (!current) return tl::unexpected(current.error());
  // Compares against the fingerprint bound at construction, which is not updated afterwards: once
  // the inputs differ, a new client is needed.
  if (*current != binding_.fingerprint)
    return tl::unexpected(OrvaneError(OrvaneError::Case::StaleProfile));
  return {};
}

// Applies the flag without comparing fingerprints; check_profile_for_run is the variant that does
// both.
tl::expected<bool, OrvaneError> OrvaneClient::refresh_local_lazy_for_next_run() {
  auto inputs = lift_profile(binding_.profile->preferences()->client_config_with_fingerprint());
  if (!inputs) return tl::unexpected(inputs.error());
  session_->set_local_lazy_enabled_for_next_run(inputs->local_lazy_connection_enabled);
  return inputs->local_lazy_connection_enabled;
}

tl::expected<void, OrvaneError> OrvaneClient::check_profile_for_run() {
  // One read of the file gives both the current fingerprint and the lazy flag: the same outcome
  // as the stale-profile check followed by the lazy refresh, with half the file work.
  auto inputs = lift_profile(binding_.profile->preferences()->client_config_with_fingerprint());
  if (!inputs) {
    // Fall back to the fingerprint alone, so a stale profile is named as such even when another
    // committed input is unreadable.
    if (auto current = ensure_profile_is_current(); !current) return current;
    return tl::unexpected(inputs.error());
  }
  // The comparison precedes the setter, so a stale profile leaves the session's flag untouched.
  if (inputs->fingerprint != binding_.fingerprint) {
    return tl::unexpected(OrvaneError(OrvaneError::Case::StaleProfile));
  }
  session_->set_local_lazy_enabled_for_next_run(inputs->local_lazy_connection_enabled);
  return {};
}

tl::expected<std::unique_ptr<OwnedRun>, OrvaneError> OrvaneClient::claim_run() {
  // The same lock is held by retire. Either the claim comes first and retire's stop follows it, or
  // retire comes first and the flag refuses the claim.
  auto guard = admission_.lock();
  if (retired_) {
    return tl::unexpected(
        OrvaneError::Session("client has been retired; construct a new client to run again"));
  }
  auto owned = session_->run_owned();
  if (!owned) return tl::unexpected(convert::to_api(std::move(owned.error())));
  return std::move(*owned);
}

asio::awaitable<tl::expected<void, OrvaneError>> OrvaneClient::run(
    std::shared_ptr<AuthCallbacks> auth) {
  // Keeps the client alive while the coroutine is suspended, even if the caller drops its
  // reference. The client must be owned by a shared pointer for this.
  auto self = shared_from_this();
  // An exception, such as the one thrown on cancellation, passes straight through here, so
  // on_error hears of returned errors but not of a cancelled run.
  tl::expected<void, OrvaneError> result = co_await run_session();
  if (!result && auth) {
    // The callback is given a copy and the original goes to the awaiting caller. The guard keeps a
    // failing callback from replacing that result.
    const OrvaneError copy = client::copy_error(result.error());
    (void)runtime::catch_guarded_unwind([&] { auth->on_error(copy); });
  }
  // The host's callbacks are released before the result is handed over.
  auth.reset();
  co_return result;
}

asio::awaitable<tl::expected<void, OrvaneError>> OrvaneClient::run_session() {
  auto control = session_->control();
  // The claim is taken before the checks, so a run that cannot be admitted does not read the
  // profile at all.
  auto claimed = claim_run();
  if (!claimed) co_return tl::unexpected(claimed.error());
  std::unique_ptr<OwnedRun> owned = std::move(*claimed);
  // The checks read the profile's file: kept off the runtime's workers.
  auto self = shared_from_this();
  // The closure holds its own reference, so the client outlives the file work even if this
  // coroutine is destroyed meanwhile.
  auto checks = runtime::spawn_blocking([self] { return self->check_profile_for_run(); });
  tl::expected<void, OrvaneError> checked = co_await std::move(checks);
  if (!checked) co_return checked;  // the unstarted run goes, and with it the claim

  auto outcome = std::make_shared<SessionOutcome>();
  auto executor = co_await asio::this_coro::executor;
  // The timer is set to the end of time and is not meant to expire; cancelling it is the signal
  // that the session has ended.
  outcome->waiter =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  // A second reference is needed because the completion handler moves the one in the outcome away
  // while this coroutine may still be waiting on the timer.
  auto waiter = outcome->waiter;
  // Created before the session starts, so there is no moment when a started session could be left
  // without someone to stop it.
  SessionTask task(outcome, control);
  spawn_session(std::move(owned), outcome);
  // The outcome is examined before each wait, because the session may already have ended on
  // another thread. A wake that finds no outcome simply goes round again.
  for (;;) {
    {
      std::lock_guard guard(outcome->lock);
      if (outcome->failed) co_return tl::unexpected(OrvaneError::Session("session task failed"));
      if (outcome->result) {
        EngineResult<void> ended = std::move(*outcome->result);
        if (ended) co_return tl::expected<void, OrvaneError>();
        co_return tl::unexpected(convert::to_api(std::move(ended.error())));
      }
    }
    boost::system::error_code ec;
    // The completion handler's cancel arrives as an error code; redirecting it makes that an
    // ordinary wake rather than an exception.
    co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    // The timer's error code cannot tell a finished session from a cancelled run, so the
    // coroutine's own cancellation state is asked. Throwing unwinds this frame, and the task's
    // destructor then stops the session.
    if (cancelled != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

void OrvaneClient::stop() {
  // Neither takes the admission lock nor marks the client, so it can be run again afterwards.
  control_->stop();
}

void OrvaneClient::retire() {
  auto guard = admission_.lock();
  // Nothing clears this flag, so retirement is final. The stop is issued under the same lock,
  // leaving no gap for a new claim in between.
  retired_ = true;
  control_->stop();
}

void OrvaneClient::on_connection_inputs_changed() {
  // Just ends the current run. The bound fingerprint stays, so if the inputs really differ the
  // next run is refused as stale.
  control_->stop();
}

tl::expected<void, OrvaneError> OrvaneClient::set_exit_node_routing_enabled_for_next_run(
    bool enabled) {
  auto stored = session_->set_exit_node_routing_enabled_for_next_run(enabled);
  if (!stored) return tl::unexpected(convert::to_api(std::move(stored.error())));
  return {};
}

tl::expected<void, OrvaneError> validate_selection_ids(const std::vector<std::string>& ids) {
  if (ids.empty()) {
    return tl::unexpected(client::configuration_error(
        "route selection requires at least one id; use select_all/deselect_all for a total "
        "change"));
  }
  const auto bound = [] {
    return tl::unexpected(client::configuration_error(
        "route selection exceeds the accepted id-count or id-length bound"));
  };
  // The limits are inclusive: 1024 ids pass and 1025 do not. Length is counted in bytes, so
  // non-ASCII ids reach 256 with fewer characters.
  if (ids.size() > kMaxSelectionIds) return bound();
  for (const auto& id : ids) {
    if (id.size() > kMaxSelectionIdBytes) return bound();
  }
  return {};
}

tl::expected<types::SelectionReceipt, OrvaneError> OrvaneClient::apply_selection(
    virarov::model::event::RouteSelectionOp op) {
  // The four selection calls end here and wait for the session's answer. A selection that was
  // applied but not saved still returns a receipt, with the save error inside it.
  auto applied = runtime::block_on(control_->apply_selection(std::move(op)));
  if (!applied) return tl::unexpected(convert::to_api(std::move(applied.error())));
  return convert::to_api(*applied);
}

tl::expected<types::SelectionReceipt, OrvaneError> OrvaneClient::select_networks(
    std::vector<std::string> ids, bool append) {
  // Checked before the ids are moved into the operation, so a refused list does not reach the
  // session.
  if (auto valid = validate_selection_ids(ids); !valid) return tl::unexpected(valid.error());
  return apply_selection(virarov::model::event::selection_op::Select{std::move(ids), append});
}

tl::expected<types::SelectionReceipt, OrvaneError> OrvaneClient::deselect_networks(
    std::vector<std::string> ids) {
  if (auto valid = validate_selection_ids(ids); !valid) return tl::unexpected(valid.error());
  return apply_selection(virarov::model::event::selection_op::Deselect{std::move(ids)});
}

tl::expected<types::SelectionReceipt, OrvaneError> OrvaneClient::select_all_networks() {
  return apply_selection(virarov::model::event::selection_op::SelectAll{});
}

tl::expected<types::SelectionReceipt, OrvaneError> OrvaneClient::deselect_all_networks() {
  return apply_selection(virarov::model::event::selection_op::DeselectAll{});
}

tl::expected<void, OrvaneError> OrvaneClient::on_network_changed() {
  auto changed = runtime::block_on(control_->on_network_changed());
  if (!changed) return tl::unexpected(convert::to_api(std::move(changed.error())));
  return {};
}

tl::expected<void, OrvaneError> OrvaneClient::on_updated_host_dns(
    const std::vector<std::string>& dns) {
  auto servers = client::parse_dns_servers(dns);
  // One list that fails to parse is refused before the session is called, so the servers stored
  // earlier stay in force.
  if (!servers) return tl::unexpected(servers.error());
  auto stored = runtime::block_on(control_->on_updated_host_dns(std::move(*servers)));
  if (!stored) return tl::unexpected(convert::to_api(std::move(stored.error())));
  return {};
}

types::Diagnostics OrvaneClient::get_diagnostics() {
  // A live snapshot is preferred. Without one the answer is a minimal record, to which the tenant
  // block is added if the control has one, so the host can still learn why it is blocked.
  if (auto live = control_->diagnostics()) return convert::to_api(std::move(*live));
  std::optional<types::TenantBlockDiag> block;
  if (auto recorded = control_->tenant_block()) block = convert::to_api(*recorded);
  return minimal_diagnostics(std::move(block));
}

}  // namespace orvane::facade
