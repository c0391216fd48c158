/*
 * Adapts the runner's session, control and run to the facade's interfaces. The builder moves the
 * client's inputs into a runner configuration and wraps the resulting session; that wrapper hands
 * out one shared control and, through run_owned, a single-use run object. Calls are forwarded with
 * their results unchanged, so the adapters' own part is lifetime: what stays alive while a
 * coroutine is suspended, and when the claim on the session is let go.
 */
#include "core/client/facade/connected_session.h"

#include <optional>
#include <utility>

namespace orvane::facade {
namespace {

namespace asio = boost::asio;
namespace vs = virarov::session;

// Coroutine methods begin by copying the runner's control into their own frame. Since an asio
// awaitable starts when it is awaited, this object must live until then; afterwards the body no
// longer reads it.
class ConnectedControl final : public SessionControl {
 public:
  explicit ConnectedControl(vs::SessionControl control) : control_(std::move(control)) {}

  void stop() override { control_.stop(); }

  asio::awaitable<EngineResult<void>> on_network_changed() override {
    const vs::SessionControl control = control_;
    auto changing = control.on_network_changed();
    EngineResult<void> result = co_await std::move(changing);
    co_return result;
  }

  asio::awaitable<EngineResult<void>> on_updated_host_dns(
      std::vector<stun::IpAddress> servers) override {
    const vs::SessionControl control = control_;
    // The list was taken by value, so it sits in the coroutine frame and can be moved on even if
    // the caller's list is gone by the time the body starts.
    auto storing = control.on_updated_host_dns(std::move(servers));
    EngineResult<void> result = co_await std::move(storing);
    co_return result;
  }

  asio::awaitable<std::vector<stun::IpAddress>> host_dns() override {
    const vs::SessionControl control = control_;
    auto reading = control.host_dns();
    std::vector<stun::IpAddress> servers = co_await std::move(reading);
    co_return servers;
  }

  asio::awaitable<EngineResult<virarov::model::selection_store::SelectionReceipt>> apply_selection(
      virarov::model::event::RouteSelectionOp op) override {
    const vs::SessionControl control = control_;
    auto applying = control.apply_selection(std::move(op));
    EngineResult<virarov::model::selection_store::SelectionReceipt> receipt =
        co_await std::move(applying);
    co_return receipt;
  }

  std::optional<virarov::model::platform::Diagnostics> diagnostics() override {
    return control_.diagnostics();
  }
  std::optional<virarov::model::platform::TenantBlockState> tenant_block() override {
    return control_.tenant_block();
  }

 private:
  vs::SessionControl control_;
};

// The runner's owned run: its work holds the claim, so dropping it unstarted releases it.
class ConnectedRun final : public OwnedRun {
 public:
  explicit ConnectedRun(asio::awaitable<vs::Result> work) : work_(std::move(work)) {}

  asio::awaitable<EngineResult<void>> run() override {
    // A second start is answered with a lifecycle error when awaited, because the work can be
    // consumed once.
    if (!work_) {
      co_return tl::unexpected(EngineError(
          virarov::model::error::Lifecycle{"session", "owned run was already started"}));
    }
    asio::awaitable<vs::Result> work = std::move(*work_);
    // Moving the awaitable out leaves the optional engaged, so without this reset a second call
    // would pass the check above and await a moved-from object. The work now belongs to this frame
    // and is destroyed with it.
    work_.reset();
    EngineResult<void> result = co_await std::move(work);
    co_return result;
  }

 private:
  std::optional<asio::awaitable<vs::Result>> work_;
};

// One control is made at construction and each caller of control() shares it.
class ConnectedSession final : public Session {
 public:
  explicit ConnectedSession(std::shared_ptr<vs::Session> session)
      : session_(std::move(session)),
        control_(std::make_shared<ConnectedControl>(session_->control())) {}

  EngineResult<std::unique_ptr<OwnedRun>> run_owned() override {
    auto owned = vs::Session::run_owned(session_);
    // On refusal no run object is made and the runner's error goes to the caller as it is.
    if (!owned) return tl::unexpected(std::move(owned.error()));
    return std::unique_ptr<OwnedRun>(std::make_unique<ConnectedRun>(std::move(*owned)));
  }
  void set_local_lazy_enabled_for_next_run(bool enabled) override {
    session_->set_local_lazy_enabled_for_next_run(enabled);
  }
  EngineResult<void> set_exit_node_routing_enabled_for_next_run(bool enabled) override {
    return session_->set_exit_node_routing_enabled_for_next_run(enabled);
  }
  std::shared_ptr<SessionControl> control() override { return control_; }

  const std::shared_ptr<vs::Session>& runner() const { return session_; }

 private:
  // Must stay declared before control_: members are initialised in this order, and control_ is
  // built by calling into session_.
  std::shared_ptr<vs::Session> session_;
  std::shared_ptr<ConnectedControl> control_;
};

}  // namespace

std::shared_ptr<Session> make_connected_session(SessionInputs inputs,
                                                vs::SessionEnvironment environment) {
  vs::ConnectedSessionConfig config;
  config.management_url = std::move(inputs.management_url);
  config.private_key = std::move(inputs.private_key);
  config.udp_bind = inputs.udp_bind;
  config.pre_shared_key = std::move(inputs.pre_shared_key);
  config.selection_store = std::move(inputs.selection_store);
  auto session = vs::Session::new_with_platform_cache(std::move(config), vs::SessionAuth{},
                                                      std::move(inputs.platform),
                                                      std::move(inputs.hooks),
                                                      std::move(environment));
  return std::make_shared<ConnectedSession>(std::move(session));
}

SessionFactory connected_session_factory(vs::SessionEnvironment environment) {
  // The lambda is not mutable, so the captured environment is copied for each session while the
  // inputs are moved. The factory can therefore be called repeatedly with the same environment.
  return [environment = std::move(environment)](SessionInputs inputs) {
    return make_connected_session(std::move(inputs), environment);
  };
}

std::shared_ptr<vs::Session> runner_session(const std::shared_ptr<Session>& session) {
  // The cast gives null for a null session as well as for another implementation, so both end in
  // the null result.
  auto* connected = dynamic_cast<ConnectedSession*>(session.get());
  return connected ? connected->runner() : nullptr;
}

}  // namespace orvane::facade
