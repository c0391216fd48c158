/*
 * Plays a connectivity session from queues of scripts and receipts instead of a network. run_owned
 * claims the session and hands out a Run that takes the next script; the claim lasts until that
 * Run is destroyed, and stop requests and selections are accepted only while it is held. Control
 * and the test-side setters change flags under the session's lock, and waiting coroutines notice
 * by polling, so nothing has to be signalled. The installed factory also stores each session in a
 * global list, through which tests reach it.
 */
#include "tests/support/scripted_session/scripted_session.h"

#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::testing {
namespace {

namespace asio = boost::asio;
using facade::EngineError;
using facade::EngineResult;

std::mutex g_sessions_lock;
// Guarded by g_sessions_lock. Entries are appended and never removed, so a session outlives the
// client that asked for it and its position is its creation number.
std::vector<std::shared_ptr<ScriptedSession>> g_sessions;

// Polls `ready` on the coroutine's executor without blocking a thread.
template <typename Ready>
asio::awaitable<void> wait_until(Ready ready) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The condition is tested before the first wait, so one that already holds finishes without
  // suspending. Otherwise a change is seen at the next tick, about 1 ms later. Predicates here
  // lock and unlock within one call, so no mutex is held while suspended.
  while (!ready()) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// Owned by the session and therefore keeps only a plain pointer back; a shared pointer here would
// form a cycle and neither would be freed.
class ScriptedSession::Control final : public facade::SessionControl {
 public:
  explicit Control(ScriptedSession* session) : session_(session) {}

  void stop() override {
    std::lock_guard guard(session_->lock_);
    // A stop without a claimed run is dropped: it is not counted and cannot end a later run. One
    // that arrives after run_owned but before run() begins is kept, and the run then ends at its
    // first check.
    if (!session_->claimed_) return;
    session_->stop_requested_ = true;
    ++session_->stops_;
  }
  asio::awaitable<EngineResult<void>> on_network_changed() override {
    // Needs no claim and no lock, since the counter is atomic; notifications outside a run count
    // too.
    ++session_->network_generation_;
    co_return EngineResult<void>();
  }
  asio::awaitable<EngineResult<void>> on_updated_host_dns(
      std::vector<stun::IpAddress> servers) override {
    std::lock_guard guard(session_->lock_);
    // Stores the sanitised list, so what is read back may differ from what was passed in.
    session_->host_dns_ = facade::sanitize_host_dns(servers);
    co_return EngineResult<void>();
  }
  asio::awaitable<std::vector<stun::IpAddress>> host_dns() override {
    std::lock_guard guard(session_->lock_);
    co_return session_->host_dns_;
  }
  asio::awaitable<EngineResult<virarov::model::selection_store::SelectionReceipt>> apply_selection(
      virarov::model::event::RouteSelectionOp op) override {
    ScriptedSession* session = session_;
    auto released = wait_until([session] {
      std::lock_guard guard(session->lock_);
      return !session->hold_selections_;
    });
    // The wait must come before the lock below: the predicate takes the same non-recursive mutex,
    // and holding it here would deadlock.
    co_await std::move(released);
    std::lock_guard guard(session_->lock_);
    // Checked after the hold, so a selection whose run ended while it waited is refused. A refused
    // selection is neither recorded nor uses up a receipt.
    if (!session_->claimed_) {
      co_return tl::unexpected(EngineError(virarov::model::error::Lifecycle{
          "selection", "route selection requires a connected session"}));
    }
    // Recorded before the answer is chosen, so a selection answered with a scripted failure still
    // shows in selections(). Receipts go out in push order: with two queued, a third selection
    // gets a default one.
    session_->selections_.push_back(std::move(op));
    if (session_->receipts_.empty()) co_return virarov::model::selection_store::SelectionReceipt{};
    auto receipt = std::move(session_->receipts_.front());
    session_->receipts_.pop_front();
    co_return receipt;
  }
  std::optional<virarov::model::platform::Diagnostics> diagnostics() override {
    std::lock_guard guard(session_->lock_);
    return session_->diagnostics_;
  }
  std::optional<virarov::model::platform::TenantBlockState> tenant_block() override {
    std::lock_guard guard(session_->lock_);
    return session_->tenant_block_;
  }

 private:
  ScriptedSession* session_;
};

// Represents the claim on the session. It shares ownership, so the session cannot disappear during
// a run.
class ScriptedSession::Run final : public facade::OwnedRun {
 public:
  Run(std::shared_ptr<ScriptedSession> session, RunScript script)
      : session_(std::move(session)), script_(std::move(script)) {}
  // Frees the claim however the run ended, even if run() was never called. Until then claimed()
  // stays true and run_owned refuses, although run() may have returned.
  ~Run() override {
    std::lock_guard guard(session_->lock_);
    session_->claimed_ = false;
    session_->stop_requested_ = false;
  }

  asio::awaitable<EngineResult<void>> run() override {
    // Counted before the script is looked at, so runs that throw or fail count as well. The
    // coroutine body starts when first awaited, so merely calling run() does not raise the count.
    ++session_->runs_started_;
    switch (script_.end) {
      case RunScript::End::Throw:
        throw std::runtime_error("scripted session fault");
      case RunScript::End::EngineError:
        // An EngineError script must carry an error, because the optional is dereferenced without
        // a check.
        co_return tl::unexpected(*script_.error);
      case RunScript::End::OnStop:
        break;
    }
    // Each wait is named before it is awaited: GCC 12 destroys a by-value argument of a
    // coroutine call inside a co_await expression twice.
    ScriptedSession* session = session_.get();
    auto stopped = wait_until([session] {
      std::lock_guard guard(session->lock_);
      return session->stop_requested_;
    });
    co_await std::move(stopped);
    // release_cleanup may come before the stop: the flag stays set until the next run_owned, so
    // this second wait then ends at once.
    if (script_.hold_cleanup) {
      auto released = wait_until([session] {
        std::lock_guard guard(session->lock_);
        return session->cleanup_released_;
      });
      co_await std::move(released);
    }
    co_return EngineResult<void>();
  }

 private:
  std::shared_ptr<ScriptedSession> session_;
  RunScript script_;
};

ScriptedSession::ScriptedSession(facade::SessionInputs inputs)
    : inputs_(std::move(inputs)), control_(std::make_shared<Control>(this)) {}

facade::EngineResult<std::unique_ptr<facade::OwnedRun>> ScriptedSession::run_owned() {
  std::lock_guard guard(lock_);
  // The claim is taken here rather than when run() starts, so two callers cannot both obtain a
  // run.
  if (claimed_) {
    return tl::unexpected(
        EngineError(virarov::model::error::Lifecycle{"session", "session is already running"}));
  }
  claimed_ = true;
  stop_requested_ = false;
  // Flags are reset per run, so a release given before this claim does not count for the new run.
  cleanup_released_ = false;
  RunScript script;
  // Without a queued script the default applies: the run ends on stop with no held clean-up.
  if (!scripts_.empty()) {
    script = std::move(scripts_.front());
    scripts_.pop_front();
  }
  // shared_from_this requires the session to be owned by a shared pointer already, as the factory
  // below arranges.
  return std::unique_ptr<facade::OwnedRun>(
      std::make_unique<Run>(shared_from_this(), std::move(script)));
}

facade::EngineResult<void> ScriptedSession::set_exit_node_routing_enabled_for_next_run(
    bool enabled) {
  std::lock_guard guard(lock_);
  if (claimed_) {
    return tl::unexpected(EngineError(virarov::model::error::Lifecycle{
        "session", "exit node routing cannot be changed while the session is running"}));
  }
  exit_node_routing_ = enabled;
  return {};
}

std::shared_ptr<facade::SessionControl> ScriptedSession::control() {
  // The control lives as long as the session; the aliasing keeps the session alive with it.
  return std::shared_ptr<facade::SessionControl>(shared_from_this(), control_.get());
}

void ScriptedSession::push_run(RunScript script) {
  std::lock_guard guard(lock_);
  // Scripts are taken when a run is claimed, so one pushed during a run applies to a later run.
  scripts_.push_back(std::move(script));
}

void ScriptedSession::push_receipt(
    facade::EngineResult<virarov::model::selection_store::SelectionReceipt> receipt) {
  std::lock_guard guard(lock_);
  receipts_.push_back(std::move(receipt));
}

void ScriptedSession::hold_selections(bool hold) {
  std::lock_guard guard(lock_);
  hold_selections_ = hold;
}

void ScriptedSession::release_cleanup() {
  std::lock_guard guard(lock_);
  cleanup_released_ = true;
}

void ScriptedSession::set_diagnostics(
    std::optional<virarov::model::platform::Diagnostics> diagnostics) {
  std::lock_guard guard(lock_);
  diagnostics_ = std::move(diagnostics);
}

void ScriptedSession::set_tenant_block(
    std::optional<virarov::model::platform::TenantBlockState> block) {
  std::lock_guard guard(lock_);
  tenant_block_ = block;
}

bool ScriptedSession::claimed() {
  std::lock_guard guard(lock_);
  return claimed_;
}

bool ScriptedSession::exit_node_routing() {
  std::lock_guard guard(lock_);
  return exit_node_routing_;
}

std::vector<stun::IpAddress> ScriptedSession::host_dns() {
  std::lock_guard guard(lock_);
  return host_dns_;
}

std::vector<virarov::model::event::RouteSelectionOp> ScriptedSession::selections() {
  std::lock_guard guard(lock_);
  return selections_;
}

bool ScriptedSession::wait_runs_started(std::uint64_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (runs_started() < count) {
    // The count is checked before the deadline, so a limit of zero still succeeds if enough runs
    // have started. This blocks the calling thread, unlike wait_until.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void install_scripted_sessions() {
  facade::install_session_factory([](facade::SessionInputs inputs) {
    auto session = std::make_shared<ScriptedSession>(std::move(inputs));
    std::lock_guard guard(g_sessions_lock);
    g_sessions.push_back(session);
    return std::shared_ptr<facade::Session>(session);
  });
}

std::vector<std::shared_ptr<ScriptedSession>> scripted_sessions() {
  // Returns a copy, so callers can go through it without the lock while new sessions are added.
  std::lock_guard guard(g_sessions_lock);
  return g_sessions;
}

std::shared_ptr<ScriptedSession> last_scripted_session() {
  std::lock_guard guard(g_sessions_lock);
  return g_sessions.empty() ? nullptr : g_sessions.back();
}

}  // namespace orvane::testing
