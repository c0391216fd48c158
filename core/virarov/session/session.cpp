/*
 * Drives a device's connectivity as a loop of generations and folds their outcomes into one
 * result. run_owned claims the run through the shared control; run_claimed then awaits one
 * generation at a time, treats its result as finished, terminal or retryable, and waits out the
 * retry delay unless a stop arrives. After the loop it withdraws the engine, reports the final
 * state through the platform dispatcher and joins the dispatcher's lease, the last two under one
 * deadline.
 */
#include "core/virarov/session/session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "lib/async/time.h"

namespace orvane::virarov::session {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
}  // namespace

std::string log_form(const ConnectedSessionConfig& v) {
  return fmt::format(
      "ConnectedSessionConfig {{ management_url: \"[redacted]\", private_key: \"[redacted]\", "
      "udp_bind: \"[redacted]\", pre_shared_key: {}, selection_store: \"<store>\" }}",
      v.pre_shared_key ? "Some(\"[redacted]\")" : "None");
}

std::string log_form(const SessionAuth& v) {
  return fmt::format(
      "SessionAuth {{ setup_key: \"[redacted]\", jwt_token: \"[redacted]\", "
      "public_ssh_key_bytes: {}, dns_labels_count: {}, dns_labels_configured: {} }}",
      v.public_ssh_key_bytes.size(), v.dns_labels.size(), !v.dns_labels.empty());
}

mgmt_client::login::LoginParameters SessionAuth::login_parameters() const {
  mgmt_client::login::LoginParameters out;
  out.setup_key = setup_key;
  out.jwt_token = jwt_token;
  out.public_ssh_key_bytes = public_ssh_key_bytes;
  out.dns_labels = dns_labels;
  return out;
}

Session::Session(ConnectedSessionConfig config, SessionAuth auth,
                 std::shared_ptr<model::platform::Platform> platform,
                 model::platform::PlatformCacheHooks hooks, SessionEnvironment env)
    : config_(std::move(config)),
      auth_(std::move(auth)),
      platform_(std::move(platform)),
      hooks_(std::move(hooks)),
      env_(std::move(env)),
      generation_(run_connected_session_inner) {
  // The argument has been moved from, so the check reads config_. The generations copy this config
  // and so get a non-null store.
  if (!config_.selection_store) {
    config_.selection_store = std::make_shared<model::selection_store::NoopSelectionStore>();
  }
}

std::shared_ptr<Session> Session::new_with_platform_cache(
    ConnectedSessionConfig config, SessionAuth auth,
    std::shared_ptr<model::platform::Platform> platform, model::platform::PlatformCacheHooks hooks,
    SessionEnvironment env) {
  return std::shared_ptr<Session>(new Session(std::move(config), std::move(auth),
                                              std::move(platform), std::move(hooks),
                                              std::move(env)));
}

tl::expected<void, model::error::Error> Session::set_exit_node_routing_enabled_for_next_run(
    bool enabled) {
  // The claim is taken and given back at once: it serialises with admission.
  auto claim = SessionRunGuard::acquire(control_);
  if (!claim) {
    return tl::unexpected(model::error::Lifecycle{
        "session", "exit node routing cannot be changed while the session is running"});
  }
  // The claim is still in scope here, so run_owned is refused until the value is stored.
  exit_node_seed_.store(enabled);
  return {};
}

NextRunInputs Session::next_run_inputs() const {
  return NextRunInputs{config_, lazy_seed_.load(), exit_node_seed_.load()};
}

tl::expected<asio::awaitable<Result>, model::error::Error> Session::run_owned(
    std::shared_ptr<Session> session) {
  auto guard = SessionRunGuard::acquire(session->control_);
  if (!guard) return tl::unexpected(guard.error());
  auto held = std::make_shared<SessionRunGuard>(std::move(*guard));
  // The closure is a temporary that dies with this statement, so it captures nothing: session and
  // guard are parameters and live in the coroutine frame. Dropping the work unstarted destroys
  // them and releases the claim.
  return [](std::shared_ptr<Session> session,
            std::shared_ptr<SessionRunGuard> guard) -> asio::awaitable<Result> {
    auto result = co_await session->run_claimed(*guard);
    // Released before the result is handed over, so a caller that has the result can claim the
    // next run at once.
    guard.reset();
    co_return result;
  }(std::move(session), std::move(held));
}

asio::awaitable<Result> Session::run_claimed(const SessionRunGuard& guard) {
  const auto baseline = guard.stop_baseline();
  // Read once before the loop, so a setter called during the run affects the next run, not a later
  // generation of this one.
  const auto inputs = next_run_inputs();
  const auto auth = auth_;
  const auto clock = env_.clock;
  auto stop = control_.subscribe_stop();
  auto executor = co_await asio::this_coro::executor;
  auto options = env_.dispatcher;
  if (!options.clock) options.clock = clock;
  auto [dispatcher_value, lease] =
      engine::PlatformDispatcher::spawn_with_cache(executor, platform_, hooks_, options);
  std::optional<engine::PlatformDispatcher> dispatcher(std::move(dispatcher_value));
  std::optional<model::error::Error> cleanup_failure;
  auto backoff = backoff_;
  std::uint32_t blocks = 0;

  Result loop_result;
  for (;;) {
    // The helper compares any counter with a baseline; here it is the stop counter. If the claim
    // saw 4 and a stop raised it to 5 before this line, the run ends without a first generation.
    if (network_changed(stop, baseline)) break;
    dispatcher->advance_snapshot_generation();
    control::ControlDiagCell cell;
    control_.install_control_diag(cell);
    bool cleanup_failed = false;
    GenerationContext context{inputs, auth,     platform_, control_, *dispatcher,
                              cell,   baseline, &cleanup_failed, &env_};
    auto generation = generation_(std::move(context));
    auto result = co_await std::move(generation);
    control_.clear_control_diag();
    dispatcher->advance_snapshot_generation();
    // The generation sets this flag together with an error. That error is put aside and Cancelled
    // takes its place, which ends the loop without a retry; the saved error is merged into the
    // result after the loop.
    if (cleanup_failed) {
      if (result) throw std::logic_error("cleanup failure must fail the generation");
      cleanup_failure = result.error();
      result = tl::unexpected(model::error::Error(model::error::Cancelled{}));
    }
    // loop_result keeps its default, success, on this path, so a cancellation by itself is not
    // reported as an error.
    if (result || result.error().is<model::error::Cancelled>()) {
      backoff.current = backoff.initial;
      break;
    }
    const auto exit = model::event::SessionExit::classify(result.error());
    if (exit.is_terminal()) {
      on_generation_exit(control_, exit, Duration::zero(), *clock);
      loop_result = std::move(result);
      break;
    }
    const auto delay = retry_delay(exit, backoff, blocks, env_.random);
    on_generation_exit(control_, exit, delay, *clock);
    if (delay == Duration::zero()) continue;
    // Only a stop wakes the delay early; a network change does not.
    // Named before awaiting: g++ 12 may destroy temporaries of a co_await expression twice.
    auto sleeping = async::sleep_for(*clock, delay);
    auto shutdown = wait_for_shutdown(stop, baseline);
    // Whichever wait finishes first cancels the other; index 0 is the sleep and index 1 the
    // shutdown wait.
    auto race = std::move(sleeping) || std::move(shutdown);
    auto won = co_await std::move(race);
    if (won.index() == 1) break;
  }

  // The end of the run: the clean-up failure, the terminal report and the lease.
  Result session_result = std::move(loop_result);
  if (cleanup_failure) {
    session_result = merge_session_result(std::move(session_result),
                                          Result(tl::unexpect, std::move(*cleanup_failure)));
  }
  control_.clear_tenant_block();
  // With the slot empty, apply_selection answers that a connected session is required instead of
  // sending to this run's engine.
  auto withdrawing = control_.publish_engine(std::nullopt);
  co_await std::move(withdrawing);
  // One deadline covers both the report and the lease. With a limit of 5 s and a report that took
  // 3 s, the join gets 2 s; after an overrun it gets zero, not a negative time.
  const auto deadline = clock->now() + env_.terminal_limit;
  dispatcher->advance_snapshot_generation();
  Result terminal;
  if (!session_result && session_result.error().is<model::error::PermissionDenied>()) {
    auto delivered =
        co_await dispatcher->dispatch_terminal(model::platform::SessionState::NeedsLogin, deadline);
    terminal = terminal_result("needs_login", delivered);
  } else {
    auto delivered = co_await dispatcher->dispatch_terminal_stopped(deadline);
    terminal = terminal_batch_result("stopped", delivered);
  }
  dispatcher.reset();
  Result lease_result;
  const auto now = clock->now();
  const auto left = deadline > now ? deadline - now : async::Duration::zero();
  auto lease_end = async::with_timeout(*clock, left, lease.join());
  auto joined = co_await std::move(lease_end);
  // The outer value tells whether the join met the deadline, the inner one how the task ended. On
  // a timeout the task is aborted and joined again, so it has ended before the run returns.
  if (!joined) {
    log_lease_failure("deadline exceeded");
    lease.abort();
    auto discarded = co_await lease.join();
    (void)discarded;
    lease_result = tl::unexpected(cleanup_deadline_error("platform dispatcher lease"));
  } else if (!*joined) {
    log_lease_failure("join error");
    lease_result = tl::unexpected(model::error::Error(model::error::ResetConnection{
        join_error_reason("platform dispatcher lease", joined->error())}));
  }
  co_return merge_session_result(std::move(session_result),
                                 merge_cleanup_results(std::move(terminal), std::move(lease_result)));
}

// The timer's expiry is the largest time point, so the wait ends only by cancellation, which
// use_awaitable turns into an exception.
asio::awaitable<tl::expected<void, async::JoinError>> GenerationIo::pump_ended() {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
  co_return tl::expected<void, async::JoinError>{};
}

}  // namespace orvane::virarov::session
