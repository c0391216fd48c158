/*
 * Drives a sync session against a scripted service and a hand-moved clock, and checks what each
 * next_event() call returns. A test queues login refusals and subscription outcomes on the
 * service, then runs the calls one at a time. An attempt with nothing queued fails and shows up as
 * a disconnect followed by a back-off. The session and the test share the clock, so a non-zero
 * back-off passes only when the test moves time.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/mgmt_client/sync.h"
#include "tests/core/mgmt_client/service_double.h"

namespace orvane::mgmt_client {
namespace {

using namespace test_double;

struct Fixture : ::testing::Test {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  encryption::PrivateKey device = encryption::PrivateKey::generate();
  // Built from the public key of device, so device must stay declared above it.
  std::shared_ptr<Double> service = std::make_shared<Double>(device.public_key());
  std::uint64_t random_value = 0;

  // The lambda reads random_value through this at each draw, so a test may change the value after
  // making the session, but the session must not outlive the fixture.
  sync::SyncSession session(std::string setup_key = "") {
    login::Client client(service, device, clock);
    login::LoginParameters parameters;
    parameters.setup_key.assign(setup_key);
    return sync::SyncSession(std::move(client), std::move(parameters),
                             [this] { return random_value; });
  }
  // An error maps to 99, which matches no enumerator below, so a failed call shows up as a wrong
  // kind instead of a throw.
  static std::size_t index(const tl::expected<sync::SyncEvent, sync::SyncError>& e) {
    return e ? e->value.index() : 99;
  }
};

// The order must follow the alternatives of SyncEvent::value, because index() results are compared
// with these numbers.
enum { kConnected, kUpdate, kStale, kDisconnected, kBackingOff };

TEST_F(Fixture, SerialsMarkStaleMapsAndSurviveReconnects) {
  // A repeated serial still counts as an update and a lower one is stale, so 4 after 5 is stale. A
  // map without a serial is an update as well.
  service->subscribes.push_back(
      std::deque<StreamItem>{service->update(5), service->update(5), service->update(4),
                             service->update(std::nullopt), service->update(6)});
  auto s = session();
  EXPECT_EQ(index(run(s.next_event())), kConnected);
  std::vector<std::size_t> kinds;
  for (int i = 0; i < 5; ++i) kinds.push_back(index(run(s.next_event())));
  EXPECT_EQ(kinds, (std::vector<std::size_t>{kUpdate, kUpdate, kStale, kUpdate, kUpdate}));
  EXPECT_EQ(s.last_map_serial(), 6u);
  EXPECT_EQ(service->login_calls, 1);
  // The scripted stream now ends: closed, back-off, then a reconnect without a new sign-in keeps
  // the serial, so an older map is still stale.
  auto closed = run(s.next_event());
  ASSERT_EQ(index(closed), kDisconnected);
  EXPECT_EQ(std::get<sync::SyncEvent::Disconnected>(closed->value).error.message(),
            "management Sync stream closed");
  EXPECT_EQ(index(run(s.next_event())), kBackingOff);
  // random_value is still 0, which makes the back-off zero, so the retry needs no clock advance.
  service->subscribes.push_back(std::deque<StreamItem>{service->update(3)});
  EXPECT_EQ(index(run(s.next_event())), kConnected);
  EXPECT_EQ(index(run(s.next_event())), kStale);
  EXPECT_EQ(service->login_calls, 1);
  // Two connections cost two key calls but a single login.
  EXPECT_EQ(service->key_calls, 2);
}

TEST_F(Fixture, BackoffDelaysGrowWithinBoundsAndResetAfterAnUpdate) {
  random_value = ~std::uint64_t{0};  // just below 1
  auto s = session();
  // Each bound is the previous one times 1.7, capped at 20: 13.36336 would grow to about 22.7 and
  // is cut. The random fraction scales the bound, so a fraction just below 1 lands just under it.
  const double bounds[] = {1.6, 2.72, 4.624, 7.8608, 13.36336, 20.0, 20.0};
  for (double bound : bounds) {
    ASSERT_EQ(index(run(s.next_event())), kDisconnected);
    auto backing = run(s.next_event());
    ASSERT_EQ(index(backing), kBackingOff);
    const auto delay = std::get<sync::SyncEvent::BackingOff>(backing->value).delay;
    EXPECT_LT(delay, std::chrono::duration<double>(bound));
    EXPECT_GT(delay, std::chrono::duration<double>(bound * 0.999));
    // Moves time past the back-off; otherwise the next call would wait on a clock that nobody
    // advances.
    clock->advance(delay);
  }
  service->subscribes.push_back(std::deque<StreamItem>{service->update(1)});
  EXPECT_EQ(index(run(s.next_event())), kConnected);
  EXPECT_EQ(index(run(s.next_event())), kUpdate);
  EXPECT_EQ(index(run(s.next_event())), kDisconnected);
  auto backing = run(s.next_event());
  // Without the reset this delay would again be close to 20 seconds.
  EXPECT_LT(std::get<sync::SyncEvent::BackingOff>(backing->value).delay,
            std::chrono::duration<double>(1.6));

  sync::BackoffPolicy policy;
  EXPECT_EQ(policy.delay_for_failure(9, 0.0), std::chrono::nanoseconds(0));
}

TEST_F(Fixture, GivesUpAfterNinetyDaysOnTheManualClock) {
  random_value = ~std::uint64_t{0};
  auto s = session();
  // One second short of 90 days (7,776,000 s). The next delay, just under 1.6 s, would cross that
  // limit, so the session ends at once and reports 7775999s rather than waiting first.
  clock->advance(std::chrono::seconds(7'775'999));
  auto failure = run(s.next_event());
  ASSERT_EQ(index(failure), kDisconnected);
  auto end = run(s.next_event());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), sync::SyncError::Kind::BackoffExhausted);
  EXPECT_EQ(end.error().message(), "management Sync reconnect backoff exhausted after 7775999s");
  EXPECT_EQ(run(s.next_event()).error().message(), "management Sync session has terminated");
}

TEST_F(Fixture, PermissionDeniedEndsTheSession) {
  auto s = session();
  service->subscribes.push_back(
      tl::unexpected(rpc::Status{rpc::StatusCode::PermissionDenied, "server says no", "", {}}));
  auto end = run(s.next_event());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), sync::SyncError::Kind::Reauthentication);
  // The redacted text names the status code but leaves out the server's own message.
  EXPECT_EQ(end.error().redacted(),
            "management Sync requires reauthentication (status PermissionDenied)");
  EXPECT_EQ(run(s.next_event()).error().kind(), sync::SyncError::Kind::Terminated);
}

TEST_F(Fixture, RegistrationIsReportedOnceAndSecretsAreDroppedAfterSignIn) {
  service->login_refusals.push_back(
      rpc::Status::make(rpc::StatusCode::PermissionDenied, "register"));
  // Outcomes are used in order: the first subscription is refused, the second opens a stream that
  // holds no items.
  service->subscribes.push_back(
      tl::unexpected(rpc::Status::make(rpc::StatusCode::Unavailable, "busy")));
  service->subscribes.push_back(std::deque<StreamItem>{});
  auto s = session("67E55044-10B1-426F-9247-BB680E5FE0C8");
  EXPECT_EQ(index(run(s.next_event())), kDisconnected);
  // The key is dropped once sign-in succeeds, even though the subscription after it failed.
  EXPECT_TRUE(s.login_parameters().setup_key.empty());
  EXPECT_EQ(index(run(s.next_event())), kBackingOff);
  auto connected = run(s.next_event());
  ASSERT_EQ(index(connected), kConnected);
  // The registration happened in the failed first attempt, so the flag has to be carried over to
  // the first Connected event.
  EXPECT_TRUE(std::get<sync::SyncEvent::Connected>(connected->value).registered);
  EXPECT_EQ(service->login_calls, 2);
}

TEST_F(Fixture, SilentGetPublicKeyTimesOutOnTheManualClock) {
  service->hang_on = clock;
  service->hang_key = true;
  login::Client client(service, device, clock);
  auto pending =
      std::async(std::launch::async, [&] { return run(client.get_server_public_key()); });
  // Time may move only after both waits are registered. Advancing earlier would start the 5 s
  // timeout from the later time, and pending.get() would never return.
  ASSERT_TRUE(clock->wait_for_pending(2));
  clock->advance(std::chrono::seconds(5));
  auto outcome = pending.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "management GetPublicKey RPC timed out after 5s");
}

TEST_F(Fixture, ForeignSealDisconnectsWithTheEnvelopeError) {
  auto other = encryption::PrivateKey::generate();
  pb::DeviceStateUpdate u;
  // Sealed with an unrelated key: the stream itself opens, so Connected comes first and the
  // failure appears when the first item is read.
  service->subscribes.push_back(
      std::deque<StreamItem>{std::optional<SealedEnvelope>(service->sealed(u, &other))});
  auto s = session();
  EXPECT_EQ(index(run(s.next_event())), kConnected);
  auto failed = run(s.next_event());
  ASSERT_EQ(index(failed), kDisconnected);
  EXPECT_EQ(std::get<sync::SyncEvent::Disconnected>(failed->value).error.kind(),
            sync::SyncError::Kind::Envelope);
}

}  // namespace
}  // namespace orvane::mgmt_client
