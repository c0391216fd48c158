#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/encryption/sealed_box.h"
#include "core/mgmt_client/sync.h"
#include "lib/async/manual_clock.h"
#include "lib/async/time.h"

#include <future>

namespace orvane::mgmt_client {
namespace {

namespace pb = orvane::control::v1;
using proto::RpcResult;
using proto::SealedEnvelope;
using proto::Task;

template <typename T>
T run(Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&out, task = std::move(task)]() mutable -> Task<void> {
        out.emplace(co_await std::move(task));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

using StreamItem = RpcResult<std::optional<SealedEnvelope>>;

class ScriptedStream final : public proto::SyncMessageStream {
 public:
  explicit ScriptedStream(std::deque<StreamItem> items) : items_(std::move(items)) {}
  Task<StreamItem> message() override {
    if (items_.empty()) co_return std::optional<SealedEnvelope>{};
    auto item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<StreamItem> items_;
};

// A stand-in for the service: a real server key, sealed replies, scripted Subscribe outcomes.
class Double final : public proto::ControlService {
 public:
  encryption::PrivateKey server = encryption::PrivateKey::generate();
  encryption::PublicKey device;
  std::deque<RpcResult<std::deque<StreamItem>>> subscribes;
  std::deque<rpc::Status> login_refusals;
  int key_calls = 0, login_calls = 0, sync_calls = 0;

  explicit Double(encryption::PublicKey device_key) : device(device_key) {}

  SealedEnvelope sealed(const google::protobuf::MessageLite& m,
                        const encryption::PrivateKey* by = nullptr) {
    auto bytes = m.SerializeAsString();
    return *proto::seal(bytes, device, by ? *by : server);
  }
  StreamItem update(std::optional<std::uint64_t> serial) {
    pb::DeviceStateUpdate u;
    if (serial) u.mutable_snapshot()->set_revision(*serial);
    return std::optional<SealedEnvelope>(sealed(u));
  }

  std::shared_ptr<async::ManualClock> hang_on;

  Task<RpcResult<pb::PublicKeyResponse>> get_server_key() override {
    ++key_calls;
    if (hang_on) co_await async::sleep_for(*hang_on, std::chrono::hours(1));
    pb::PublicKeyResponse r;
    r.set_server_key(server.public_key().to_base64());
    co_return r;
  }
  Task<RpcResult<SealedEnvelope>> login(proto::PreparedRequest) override {
    ++login_calls;
    if (!login_refusals.empty()) {
      auto s = login_refusals.front();
      login_refusals.pop_front();
      co_return tl::unexpected(s);
    }
    co_return sealed(pb::AuthenticateResponse());
  }
  Task<RpcResult<std::unique_ptr<proto::SyncMessageStream>>> sync(SealedEnvelope) override {
    ++sync_calls;
    if (subscribes.empty())
      co_return tl::unexpected(rpc::Status::make(rpc::StatusCode::Unavailable, "none"));
    auto next = std::move(subscribes.front());
    subscribes.pop_front();
    if (!next) co_return tl::unexpected(next.error());
    co_return std::unique_ptr<proto::SyncMessageStream>(
        std::make_unique<ScriptedStream>(std::move(*next)));
  }
  Task<RpcResult<SealedEnvelope>> unused() {
    co_return tl::unexpected(rpc::Status::make(rpc::StatusCode::Unimplemented, ""));
  }
  Task<RpcResult<SealedEnvelope>> list_my_tenants(SealedEnvelope) override { return unused(); }
  Task<RpcResult<SealedEnvelope>> list_second_factors(proto::PreparedRequest) override {
    return unused();
  }
  Task<RpcResult<SealedEnvelope>> prove_second_factor(proto::PreparedRequest) override {
    return unused();
  }
  Task<RpcResult<SealedEnvelope>> challenge_security_key(proto::PreparedRequest) override {
    return unused();
  }
  Task<RpcResult<SealedEnvelope>> send_second_factor_code(proto::PreparedRequest) override {
    return unused();
  }
  Task<RpcResult<SealedEnvelope>> send_verification_email(proto::PreparedRequest) override {
    return unused();
  }
  Task<RpcResult<SealedEnvelope>> start_second_factor_enrolment(proto::PreparedRequest) override {
    return unused();
  }
  Task<RpcResult<SealedEnvelope>> confirm_second_factor_enrolment(proto::PreparedRequest) override {
    return unused();
  }
  Task<RpcResult<SealedEnvelope>> get_pkce_authorization_flow(SealedEnvelope) override {
    return unused();
  }
  Task<RpcResult<SealedEnvelope>> get_device_authorization_flow(SealedEnvelope) override {
    return unused();
  }
};

struct Fixture : ::testing::Test {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  encryption::PrivateKey device = encryption::PrivateKey::generate();
  std::shared_ptr<Double> service = std::make_shared<Double>(device.public_key());
  std::uint64_t random_value = 0;

  sync::SyncSession session(std::string setup_key = "") {
    login::Client client(service, device, clock);
    login::LoginParameters parameters;
    parameters.setup_key.assign(setup_key);
    return sync::SyncSession(std::move(client), std::move(parameters),
                             [this] { return random_value; });
  }
  static std::size_t index(const tl::expected<sync::SyncEvent, sync::SyncError>& e) {
    return e ? e->value.index() : 99;
  }
};

enum { kConnected, kUpdate, kStale, kDisconnected, kBackingOff };

TEST_F(Fixture, SerialsMarkStaleMapsAndSurviveReconnects) {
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
  service->subscribes.push_back(std::deque<StreamItem>{service->update(3)});
  EXPECT_EQ(index(run(s.next_event())), kConnected);
  EXPECT_EQ(index(run(s.next_event())), kStale);
  EXPECT_EQ(service->login_calls, 1);
  EXPECT_EQ(service->key_calls, 2);
}

TEST_F(Fixture, BackoffDelaysGrowWithinBoundsAndResetAfterAnUpdate) {
  random_value = ~std::uint64_t{0};  // just below 1
  auto s = session();
  const double bounds[] = {1.6, 2.72, 4.624, 7.8608, 13.36336, 20.0, 20.0};
  for (double bound : bounds) {
    ASSERT_EQ(index(run(s.next_event())), kDisconnected);
    auto backing = run(s.next_event());
    ASSERT_EQ(index(backing), kBackingOff);
    const auto delay = std::get<sync::SyncEvent::BackingOff>(backing->value).delay;
    EXPECT_LT(delay, std::chrono::duration<double>(bound));
    EXPECT_GT(delay, std::chrono::duration<double>(bound * 0.999));
    clock->advance(delay);
  }
  service->subscribes.push_back(std::deque<StreamItem>{service->update(1)});
  EXPECT_EQ(index(run(s.next_event())), kConnected);
  EXPECT_EQ(index(run(s.next_event())), kUpdate);
  EXPECT_EQ(index(run(s.next_event())), kDisconnected);
  auto backing = run(s.next_event());
  EXPECT_LT(std::get<sync::SyncEvent::BackingOff>(backing->value).delay,
            std::chrono::duration<double>(1.6));

  sync::BackoffPolicy policy;
  EXPECT_EQ(policy.delay_for_failure(9, 0.0), std::chrono::nanoseconds(0));
}

TEST_F(Fixture, GivesUpAfterNinetyDaysOnTheManualClock) {
  random_value = ~std::uint64_t{0};
  auto s = session();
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
  EXPECT_EQ(end.error().redacted(),
            "management Sync requires reauthentication (status PermissionDenied)");
  EXPECT_EQ(run(s.next_event()).error().kind(), sync::SyncError::Kind::Terminated);
}

TEST_F(Fixture, RegistrationIsReportedOnceAndSecretsAreDroppedAfterSignIn) {
  service->login_refusals.push_back(
      rpc::Status::make(rpc::StatusCode::PermissionDenied, "register"));
  service->subscribes.push_back(
      tl::unexpected(rpc::Status::make(rpc::StatusCode::Unavailable, "busy")));
  service->subscribes.push_back(std::deque<StreamItem>{});
  auto s = session("67E55044-10B1-426F-9247-BB680E5FE0C8");
  EXPECT_EQ(index(run(s.next_event())), kDisconnected);
  EXPECT_TRUE(s.login_parameters().setup_key.empty());
  EXPECT_EQ(index(run(s.next_event())), kBackingOff);
  auto connected = run(s.next_event());
  ASSERT_EQ(index(connected), kConnected);
  EXPECT_TRUE(std::get<sync::SyncEvent::Connected>(connected->value).registered);
  EXPECT_EQ(service->login_calls, 2);
}

TEST_F(Fixture, SilentGetPublicKeyTimesOutOnTheManualClock) {
  service->hang_on = clock;
  login::Client client(service, device, clock);
  auto pending =
      std::async(std::launch::async, [&] { return run(client.get_server_public_key()); });
  ASSERT_TRUE(clock->wait_for_pending(2));
  clock->advance(std::chrono::seconds(5));
  auto outcome = pending.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "management GetPublicKey RPC timed out after 5s");
}

TEST_F(Fixture, ForeignSealDisconnectsWithTheEnvelopeError) {
  auto other = encryption::PrivateKey::generate();
  pb::DeviceStateUpdate u;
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
