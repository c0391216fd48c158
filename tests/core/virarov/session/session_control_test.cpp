/*
 * Exercises the control object directly, without a session, in the roles of both the host that
 * calls it and the run that uses it. A run claims the control through a guard and remembers the
 * stop counter as its baseline, so later stops are found by comparing values. Host events go to
 * whichever engine is published, and a channel's receiving end stands in for that engine. The
 * tests read the forwarded events from it and answer selection requests through the handle.
 */
#include "core/virarov/session/session_control.h"

#include <gtest/gtest.h>

#include "lib/async/runtime.h"
#include "lib/async/task.h"

namespace orvane::virarov::session {
namespace {

namespace asio = boost::asio;

// Dereferences the parse result unchecked, so pass only valid address literals.
IpAddr ip(const char* text) { return *IpAddr::parse(text); }

TEST(SessionControl, StopsReachOnlyAClaimedRun) {
  SessionControl control;
  control.stop();  // no run: nothing happens
  auto guard = SessionRunGuard::acquire(control);
  ASSERT_TRUE(guard);
  // Still 0: the stop sent before there was a run did not raise the counter.
  EXPECT_EQ(guard->stop_baseline(), 0u);
  auto refused = SessionRunGuard::acquire(control);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            model::error::Error(model::error::Lifecycle{"session", "session is already running"}));
  // A stop between admission and subscription is still seen: values, not versions.
  control.stop();
  auto stop = control.subscribe_stop();
  // Despite its name, the helper simply compares a watched value with a baseline, here the stop
  // counter's 1 with 0.
  EXPECT_TRUE(network_changed(stop, guard->stop_baseline()));
  control.stop();
  // Each stop during a claimed run adds one; a second is not folded into the first.
  EXPECT_EQ(stop.get(), 2u);
  { auto released = std::move(*guard); }
  // Moving the guard into the inner block made it end there, and its destruction gave up the
  // claim.
  EXPECT_FALSE(control.running());
  // The next run starts from the new value and is not stopped.
  auto next = SessionRunGuard::acquire(control);
  ASSERT_TRUE(next);
  // The new baseline is 2, the same as the counter, so the old stops do not count against this
  // run.
  EXPECT_FALSE(network_changed(control.subscribe_stop(), next->stop_baseline()));
}

TEST(SessionControl, StartupChecksPreferTheStop) {
  SessionControl control;
  auto guard = SessionRunGuard::acquire(control);
  auto stop = control.subscribe_stop();
  auto network = control.subscribe_network_changes();
  const auto network_baseline = control.network_generation();
  EXPECT_TRUE(ensure_startup_current(stop, 0, network, network_baseline));
  async::Runtime runtime("control-test", 1);
  ASSERT_TRUE(runtime.block_on(control.on_network_changed()));
  // Only the network generation has moved, from 0 to 1, so the start-up is reset rather than
  // cancelled.
  EXPECT_EQ(ensure_startup_current(stop, 0, network, network_baseline).error(),
            model::error::Error(
                model::error::ResetConnection{"host network changed during session startup"}));
  control.stop();
  // Both values differ from their baselines now, and the stop decides the error.
  EXPECT_EQ(ensure_startup_current(stop, 0, network, network_baseline).error(),
            model::error::Error(model::error::Cancelled{}));
}

TEST(SessionControl, DiagnosticsNeedTheGenerationsCell) {
  SessionControl control;
  control.set_tenant_block({model::platform::TenantBlockReason::NoActivePlan, 77});
  // A tenant block alone yields no diagnostics. It is kept, though, and appears once the cell is
  // installed.
  EXPECT_FALSE(control.diagnostics());
  control.install_control_diag(control::ControlDiagCell());
  auto diag = control.diagnostics();
  ASSERT_TRUE(diag);
  EXPECT_EQ(diag->tenant_block,
            (TenantBlockState{model::platform::TenantBlockReason::NoActivePlan, 77}));
  control.clear_control_diag();
  EXPECT_FALSE(control.diagnostics());
}

TEST(SessionControl, HostDnsIsCleanedKeptAndForwardedToEachNewEngine) {
  async::Runtime runtime("control-test", 1);
  SessionControl control;
  ASSERT_TRUE(runtime.block_on(control.on_updated_host_dns(
      {ip("0.0.0.0"), ip("198.18.0.1"), ip("198.18.0.1"), ip("224.0.0.251"), ip("::"),
       ip("ff02::1"), ip("1.1.1.1"), ip("8.8.8.8"), ip("9.9.9.9"), ip("8.8.4.4")})));
  const std::vector<IpAddr> clean = {ip("198.18.0.1"), ip("1.1.1.1"), ip("8.8.8.8"),
                                     ip("9.9.9.9")};
  EXPECT_EQ(runtime.block_on(control.host_dns()), clean);

  auto [handle, events] = engine::make_engine_handle(8);
  // Publishing an engine sends it the list stored earlier, so an engine that starts late does not
  // miss it.
  runtime.block_on(control.publish_engine(handle));
  EXPECT_TRUE(control.has_engine());
  auto forwarded = events.try_recv();
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(*forwarded, model::event::EngineEvent(model::event::engine_event::Platform{
                            model::event::platform_inbound::UpdatedHostDns{clean}}));

  ASSERT_TRUE(runtime.block_on(control.on_network_changed()));
  EXPECT_EQ(control.network_generation(), 1u);
  auto changed = events.try_recv();
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->is<model::event::engine_event::Platform>());

  // Once the engine is gone, a network change still succeeds and a DNS update does not.
  events.close();
  EXPECT_TRUE(runtime.block_on(control.on_network_changed()));
  auto dns = runtime.block_on(control.on_updated_host_dns({}));
  ASSERT_FALSE(dns);
  EXPECT_EQ(dns.error(), model::error::Error(model::error::ActorClosed{}));
  // The empty list was stored even though forwarding it failed, so the next engine would be given
  // the new value.
  EXPECT_TRUE(runtime.block_on(control.host_dns()).empty());

  runtime.block_on(control.publish_engine(std::nullopt));
  EXPECT_FALSE(control.has_engine());
  // With no engine published there is nothing to forward to, and the update succeeds by being
  // stored.
  EXPECT_TRUE(runtime.block_on(control.on_updated_host_dns({ip("198.18.0.9")})));
}

TEST(SessionControl, SelectionsNeedAnEngineAndForgetAbandonedRequests) {
  async::Runtime runtime("control-test", 2);
  SessionControl control;
  auto none = runtime.block_on(control.apply_selection(model::event::selection_op::SelectAll{}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), model::error::Error(model::error::Lifecycle{
                              "selection", "route selection requires a connected session"}));

  auto [handle, events] = engine::make_engine_handle(8);
  runtime.block_on(control.publish_engine(handle));
  // Sent even though no host DNS was ever set. It has to be taken out first, or the receive below
  // would get it instead of the selection request.
  ASSERT_TRUE(events.try_recv());  // the host DNS forward
  // Spawned because the call does not finish until the receipt arrives, which this thread supplies
  // below.
  auto waiting = async::spawn(runtime.executor(),
                              control.apply_selection(model::event::selection_op::DeselectAll{}));
  auto request = runtime.block_on([](async::Receiver<model::event::EngineEvent>& rx)
                                      -> asio::awaitable<std::optional<model::event::EngineEvent>> {
    co_return co_await rx.recv();
  }(events));
  ASSERT_TRUE(request && request->is<model::event::engine_event::SelectRoutes>());
  // The id ties the receipt to the waiting call, so it must be taken from the request itself.
  const auto id = request->get_if<model::event::engine_event::SelectRoutes>()->request_id;
  handle.complete_selection(id, model::selection_store::SelectionReceipt{std::nullopt, 2});
  auto receipt = waiting.join_blocking();
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->unrecognized_ids, 2u);

  // An abandoned wait leaves no pending request behind.
  auto abandoned = async::spawn(runtime.executor(),
                                control.apply_selection(model::event::selection_op::SelectAll{}));
  auto second = runtime.block_on([](async::Receiver<model::event::EngineEvent>& rx)
                                     -> asio::awaitable<std::optional<model::event::EngineEvent>> {
    co_return co_await rx.recv();
  }(events));
  // Receiving the request first proves that the call got as far as sending it, so the abort hits a
  // call that is really waiting.
  ASSERT_TRUE(second);
  abandoned.abort();
  // The join gives no result for an aborted task. It also makes sure that the task is over before
  // the pending requests are checked.
  EXPECT_FALSE(abandoned.join_blocking());
  EXPECT_TRUE(handle.receipts()->lock()->pending.empty());
}

}  // namespace
}  // namespace orvane::virarov::session
