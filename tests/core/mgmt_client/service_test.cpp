// The client against the fake management service over the real protected channel.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/mgmt_client/login.h"
#include "core/mgmt_client/sync.h"
#include "lib/async/manual_clock.h"
#include "tests/support/mgmt/fake_management.h"

namespace orvane::mgmt_client {
namespace {

namespace pb = orvane::control::v1;
using mgmt_test::Exchange;
using mgmt_test::FakeManagement;

class AllowAll final : public grpc_transport::SocketProtector {
 public:
  tl::expected<void, grpc_transport::ProtectError> protect(int) override { return {}; }
};

// Runs client coroutines on two background threads while the test thread blocks in run() for the
// result. The same io_context serves every run() of a test, so channel work started by one call
// can go on between calls.
class Runtime {
 public:
  // The work guard keeps io_.run() from returning while nothing is queued; without it the threads
  // could end before the first run(). Members are initialised in declaration order, so `io_`
  // exists before the guard and the threads use it.
  Runtime() : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() ends the threads even when coroutines are still suspended; dropping the guard alone
  // could leave the join waiting for them. The join must come before `io_` is destroyed.
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    // Lives in this frame and is captured by reference, which works because get() below blocks
    // until the task has set a value or an exception. An exception from the task is rethrown
    // there, in the test thread.
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(
        io_,
        [&promise, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
          promise.set_value(co_await std::move(task));
        },
        [&promise](std::exception_ptr e) {
          if (e) promise.set_exception(e);
        });
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Each test gets its own fake service and runtime. Members are destroyed in reverse order, so the
// runtime's threads have ended before the fake goes away. The limit and the clock are read inside
// connect(), so a test must set them before it connects.
struct ServiceTest : ::testing::Test {
  FakeManagement fake;
  Runtime runtime;
  std::size_t receive_limit = 16 * 1024 * 1024;
  // The channel's clock (its keep-alive), when a test drives it.
  std::shared_ptr<async::Clock> channel_clock;

  login::Client connect() { return connect(fake); }
  login::Client connect(const FakeManagement& to) {
    grpc_transport::ChannelSettings settings;
    settings.extra_roots_pem = to.ca_pem();
    settings.max_receive_message_size = receive_limit;
    if (channel_clock) {
      settings.clock = channel_clock;
      // A ping answered late under load is not what such a test looks at: only the server's
      // side may end the connection.
      settings.keepalive_timeout = std::chrono::hours(1);
    }
    auto address = grpc_transport::Endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                            static_cast<unsigned short>(to.port()));
    auto client = runtime.run(
        login::Client::connect_resolved(to.endpoint(), {address}, std::make_shared<AllowAll>(),
                                        encryption::PrivateKey::generate(), settings));
    // ASSERT macros need a function returning void, so a failed connect is thrown and fails the
    // test from here.
    if (!client) throw std::runtime_error(client.error().message());
    return std::move(*client);
  }

  // Carries no refusal detail, which is what lets login_or_register go on to register; the same
  // code with a TENANT_SUSPENDED detail ends the login instead.
  static grpc::Status permission_denied() {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "register first");
  }
};

TEST_F(ServiceTest, KnownDeviceLogsInAndUnknownDeviceRegistersWithCanonicalKey) {
  auto client = connect();
  login::LoginParameters parameters;
  parameters.setup_key.assign("  67E55044-10B1-426F-9247-BB680E5FE0C8 ");
  auto known = runtime.run(client.login_or_register(parameters));
  ASSERT_TRUE(known) << known.error().message();
  EXPECT_EQ(known->kind, login::LoginOutcome::Kind::LoggedIn);
  auto first = fake.exchanges("Authenticate").at(0).request<pb::AuthenticateRequest>();
  EXPECT_TRUE(first.enrollment_key().empty() && first.identity_token().empty() &&
              first.account_id().empty());
  // Padded base64 turns 32 bytes into eleven groups of four characters, 44 in all.
  EXPECT_EQ(first.device_keys().tunnel_key().size(), 44u);
  EXPECT_TRUE(first.has_device_info());

  int attempts = 0;
  fake.on("Authenticate", [&](Exchange& e) {
    if (attempts++ == 0) return permission_denied();
    e.reply(pb::AuthenticateResponse());
    return grpc::Status::OK;
  });
  auto registered = runtime.run(client.login_or_register(parameters));
  ASSERT_TRUE(registered) << registered.error().message();
  EXPECT_EQ(registered->kind, login::LoginOutcome::Kind::Registered);
  EXPECT_EQ(
      fake.exchanges("Authenticate").back().request<pb::AuthenticateRequest>().enrollment_key(),
      "67e55044-10b1-426f-9247-bb680e5fe0c8");
  // Two login_or_register calls made three Authenticate calls but fetched the key twice, so the
  // registration after a denied login does not fetch its own.
  EXPECT_EQ(fake.calls("GetPublicKey"), 2);
}

TEST_F(ServiceTest, RefusalsEndTheLoginWithoutRegistration) {
  auto client = connect();
  login::LoginParameters parameters;
  // Invalid, yet the first login below must fail for the suspension and not for the key, which
  // shows that a bad key does not matter until registration is due.
  parameters.setup_key.assign("not-a-uuid");
  fake.on("Authenticate", [](Exchange&) {
    return mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED, "blocked", "TENANT_SUSPENDED",
                              std::string(refusal::MANAGEMENT_ERROR_DOMAIN),
                              std::chrono::seconds(30));
  });
  auto blocked = runtime.run(client.login_or_register(parameters));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "management refused the device: tenant is suspended");
  EXPECT_EQ(fake.calls("Authenticate"), 1);

  fake.on("Authenticate", [](Exchange&) { return permission_denied(); });
  auto invalid = runtime.run(client.login_or_register(parameters));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ClientError::Kind::InvalidSetupKey);
  EXPECT_EQ(invalid.error().redacted().find("not-a-uuid"), std::string::npos);
  // One request came from the suspended login and one from this login; the key was rejected
  // locally, so no registration was sent.
  EXPECT_EQ(fake.calls("Authenticate"), 2);

  // 43 characters cannot be padded base64, whose length is a multiple of four.
  fake.set_public_key_text(std::string(43, 'A'));
  EXPECT_EQ(runtime.run(client.get_server_public_key()).error().kind(),
            ClientError::Kind::InvalidServerKey);
}

TEST_F(ServiceTest, IdTokenTravelsAsMetadataOnlyOnTheBuilderRoad) {
  auto client = connect();
  fake.on("Authenticate", [&](Exchange& e) {
    // The count leaves out the exchange being handled: it reads 0 during the login and 1 during
    // the registration.
    if (fake.calls("Authenticate") == 0) return permission_denied();
    e.reply(pb::AuthenticateResponse());
    return grpc::Status::OK;
  });
  // Called once the login is denied. The two tokens take different ways: `jwt-value` is sealed
  // inside the request, `id.token` goes beside it as metadata.
  auto builder = [](const login::Client& c, const encryption::PublicKey& server)
      -> tl::expected<login::RegisterEnvelope, ClientError> {
    auto request = c.token_free_sso_register_request({}, " acct ");
    auto sealed = c.encrypt_sso_register_request(server, std::move(request), "jwt-value");
    if (!sealed) return tl::unexpected(sealed.error());
    return login::RegisterEnvelope::make(std::move(*sealed), "id.token");
  };
  auto outcome = runtime.run(client.login_or_register_with_builder({}, builder));
  ASSERT_TRUE(outcome) << outcome.error().message();
  auto exchanges = fake.exchanges("Authenticate");
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0].metadata.count("x-id-token"), 0u);
  ASSERT_EQ(exchanges[1].metadata.count("x-id-token"), 1u);
  EXPECT_EQ(exchanges[1].metadata.find("x-id-token")->second, "id.token");
  auto request = exchanges[1].request<pb::AuthenticateRequest>();
  // An SSO registration has no setup key, and the nil UUID stands in its place; the account id
  // arrives trimmed.
  EXPECT_EQ(request.enrollment_key(), login::kNilUuid);
  EXPECT_EQ(request.identity_token(), "jwt-value");
  EXPECT_EQ(request.account_id(), "acct");

  login::LoginParameters with_token;
  // A token in the parameters together with a builder is rejected as a request that cannot be
  // built.
  with_token.jwt_token.assign("x");
  EXPECT_EQ(runtime.run(client.login_or_register_with_builder(with_token, builder)).error().kind(),
            ClientError::Kind::RequestBuild);
  EXPECT_FALSE(proto::request_with_id_token({}, "line\nfeed"));
}

TEST_F(ServiceTest, IdTokenBytesTravelUnchangedAndControlBytesStopTheCall) {
  auto client = connect();
  fake.on("Authenticate", [&](Exchange& e) {
    // An even count means a login and an odd one a registration: 0 is denied, 1 accepted.
    if (fake.calls("Authenticate") % 2 == 0) return permission_denied();
    e.reply(pb::AuthenticateResponse());
    return grpc::Status::OK;
  });
  // Space and tilde are the first and last printable ASCII characters, so the token touches both
  // ends of the range that must pass without trimming or encoding.
  const std::string token = "id token.with~signs";
  auto builder = [&](const login::Client& c, const encryption::PublicKey& server)
      -> tl::expected<login::RegisterEnvelope, ClientError> {
    auto sealed = c.encrypt_sso_register_request(server, c.token_free_sso_register_request({}, ""),
                                                 "jwt-value");
    if (!sealed) return tl::unexpected(sealed.error());
    return login::RegisterEnvelope::make(std::move(*sealed), token);
  };
  auto outcome = runtime.run(client.login_or_register_with_builder({}, builder));
  ASSERT_TRUE(outcome) << outcome.error().message();
  auto sent = fake.exchanges("Authenticate").back().metadata;
  ASSERT_EQ(sent.count("x-id-token"), 1u);
  EXPECT_EQ(sent.find("x-id-token")->second, token);

  auto refused = runtime.run(client.prove_second_factor_with(
      secret::String("line\nfeed"), login::SecondFactorMethod::Totp, secret::String("1")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "management request could not be built");
  // The token is checked while the request is built, so nothing reaches the service.
  EXPECT_EQ(fake.calls("ProveSecondFactor"), 0);
}

TEST_F(ServiceTest, ChannelThatCannotReconnectIsNotReady) {
  auto gone = std::make_unique<FakeManagement>();
  auto client = connect(*gone);
  ASSERT_TRUE(runtime.run(client.get_server_public_key()));
  gone.reset();
  // A call may still meet the closing connection; the next one finds no service to connect to.
  tl::expected<encryption::PublicKey, ClientError> key =
      tl::unexpected(ClientError::rpc_status(rpc::Status::make(rpc::StatusCode::Unavailable, "")));
  // `key` starts as an Unavailable error so that the loop is entered, and the loop stops at a
  // success, at any other failure or after 50 tries. The bound keeps the test finite if the
  // channel stayed Unavailable.
  for (int i = 0; i < 50 && !key && key.error().status() &&
                  key.error().status()->code == rpc::StatusCode::Unavailable;
       ++i) {
    key = runtime.run(client.get_server_public_key());
  }
  ASSERT_FALSE(key);
  ASSERT_NE(key.error().status(), nullptr) << key.error().message();
  // Failing to reconnect is told apart from a call broken in flight: it has code Unknown and a
  // fixed prefix, which rfind at position 0 checks below.
  EXPECT_EQ(key.error().status()->code, rpc::StatusCode::Unknown);
  EXPECT_EQ(key.error().status()->message.rfind("Service was not ready: ", 0), 0u)
      << key.error().status()->message;
  EXPECT_EQ(key.error().redacted(), "management RPC failed with status Unknown");
}

TEST_F(ServiceTest, RepliesThatAreNotTheirMessageFailWithInternalNamingTheField) {
  auto client = connect();
  const auto expect_internal = [](const ClientError& error, const std::string& text) {
    ASSERT_NE(error.status(), nullptr) << error.message();
    EXPECT_EQ(error.status()->code, rpc::StatusCode::Internal);
    EXPECT_EQ(error.status()->message, text);
  };
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Raw reply bodies with the exact status text they must give: the text names the message and
  // field that failed, and why.
  const Case cases[] = {
      {"\x08\x01", "failed to decode SealedEnvelope.sender_key: wrong wire type"},
      {"\x0A\x01\xFF", "failed to decode SealedEnvelope.sender_key: invalid UTF-8"},
      {"\x10\x05", "failed to decode SealedEnvelope.ciphertext: wrong wire type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fake.on("Authenticate", [&](Exchange& e) {
      e.reply_bytes = c.bytes;
      return grpc::Status::OK;
    });
    auto outcome = runtime.run(client.login_or_register({}));
    ASSERT_FALSE(outcome);
    expect_internal(outcome.error(), c.text);
  }

  fake.set_public_key_reply_bytes(std::string("\x08\x01"));
  auto key = runtime.run(client.get_server_public_key());
  ASSERT_FALSE(key);
  expect_internal(key.error(), "failed to decode PublicKeyResponse.server_key: wrong wire type");

  // The failures stay with their calls: the same client logs in once the replies are sound.
  fake.set_public_key_reply_bytes(std::nullopt);
  fake.on("Authenticate", [](Exchange& e) {
    e.reply(pb::AuthenticateResponse());
    return grpc::Status::OK;
  });
  auto outcome = runtime.run(client.login_or_register({}));
  EXPECT_TRUE(outcome) << outcome.error().message();
}

TEST_F(ServiceTest, ClosedPortFailsAsTransportWithTheEndpointWithheld) {
  // Bound but not listening: connections are refused, and no one else can take the port.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket holder(io);
  holder.open(boost::asio::ip::tcp::v4());
  holder.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = holder.local_endpoint().port();
  grpc_transport::ChannelSettings settings;
  settings.extra_roots_pem = fake.ca_pem();
  const std::string endpoint = "https://localhost:" + std::to_string(port);
  // The connection is made here and not at the first call, so the refusal shows up as the result
  // of connect_resolved.
  auto client = runtime.run(login::Client::connect_resolved(
      endpoint, {grpc_transport::Endpoint(boost::asio::ip::make_address("127.0.0.1"), port)},
      std::make_shared<AllowAll>(), encryption::PrivateKey::generate(), settings));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), ClientError::Kind::Transport) << client.error().message();
  EXPECT_EQ(client.error().redacted(), "transport connect failed (endpoint withheld)");
  // The cause still names the endpoint for whoever needs it; only the log form withholds it.
  auto cause = client.error().source();
  ASSERT_TRUE(cause && std::holds_alternative<const grpc_transport::TlsConnectorError*>(*cause));
  EXPECT_NE(std::get<const grpc_transport::TlsConnectorError*>(*cause)->message().find(
                std::to_string(port)),
            std::string::npos);
}

// Why the stream ended, when `event` says it did; empty otherwise.
std::string disconnect_reason(const sync::SyncEvent& event) {
  const auto* ended = std::get_if<sync::SyncEvent::Disconnected>(&event.value);
  return ended ? ended->error.message() : "";
}

// A Subscribe script's step: an update whose map has `serial`.
mgmt_test::SendUpdate update(std::uint64_t serial) {
  pb::DeviceStateUpdate u;
  u.mutable_snapshot()->set_revision(serial);
  return mgmt_test::SendUpdate{u};
}

TEST_F(ServiceTest, SubscribeStreamsSerialsAndReportsTheEnd) {
  fake.add_subscribe(
      {update(5), update(5), update(4), update(6), mgmt_test::Finish{grpc::Status::OK}});
  auto session = connect().into_sync({});
  auto next = [&] { return runtime.run(session.next_event()); };
  ASSERT_EQ(next()->value.index(), 0u);
  std::vector<std::size_t> kinds;
  for (int i = 0; i < 4; ++i) kinds.push_back(next()->value.index());
  // Serials 5, 5, 4, 6 in turn: a repeated serial is still an update (index 1), 4 is lower than
  // the 5 before it and gives index 2, and 6 is an update again.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{1, 1, 2, 1}));
  auto end = next();
  ASSERT_EQ(end->value.index(), 3u);
  // Status OK still counts as a disconnect: the end of the stream arrives as an event holding an
  // error, not as a failed next_event().
  EXPECT_EQ(std::get<sync::SyncEvent::Disconnected>(end->value).error.message(),
            "management Sync stream closed");
  auto request = fake.exchanges("Subscribe").at(0).request<pb::DeviceStateRequest>();
  EXPECT_TRUE(request.has_device_info());
}

// The pump may give up a pending receive (to look at something else); the stream stays open and
// the next receive gets the next update without a reconnect.
TEST_F(ServiceTest, DroppedReceiveKeepsTheSubscribeStream) {
  // The gate holds the second update back until the test opens it; Hang keeps the stream open
  // afterwards, so its end cannot be mistaken for a lost update.
  fake.add_subscribe({update(1), mgmt_test::WaitGate{}, update(2), mgmt_test::Hang{}});
  auto session = connect().into_sync({});
  auto next = [&] { return runtime.run(session.next_event()); };
  ASSERT_EQ(next()->value.index(), 0u);
  ASSERT_EQ(next()->value.index(), 1u);

  using namespace boost::asio::experimental::awaitable_operators;
  // The closure is a temporary that the coroutine reads its captures from; it lives until the end
  // of this full statement, and run() blocks that long.
  const auto winner = runtime.run([&]() -> boost::asio::awaitable<std::size_t> {
    boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(200));
    auto receive = session.next_event();
    auto expiry = limit.async_wait(boost::asio::use_awaitable);
    // The operator runs both and cancels the one that has not finished, so the timer's end cancels
    // the pending receive. The index tells which one won: 0 for the receive, 1 for the timer.
    auto either = std::move(receive) || std::move(expiry);
    auto outcome = co_await std::move(either);
    co_return outcome.index();
  }());
  ASSERT_EQ(winner, 1u);

  fake.open_gate();
  auto after = next();
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_EQ(after->value.index(), 1u) << disconnect_reason(*after);
  const auto& map = std::get<sync::SyncEvent::Update>(after->value).update.network_map;
  ASSERT_TRUE(map);
  EXPECT_EQ(map->serial, 2u);
  EXPECT_EQ(fake.calls("Subscribe"), 1);
  // A receive given up by the caller is not a failure of the stream, so the counter stays at zero.
  EXPECT_EQ(session.consecutive_failures(), 0u);
}

// The client pings a quiet connection every 30 s of its clock; a service that took those pings
// as abuse would end the Subscribe stream (and with it the device's presence) every few minutes.
// Here the pings come far faster than any real interval: the stream must stay as it is.
TEST_F(ServiceTest, KeepAlivePingsOnAQuietStreamLeaveItOpen) {
  fake.add_subscribe({update(1), mgmt_test::WaitGate{}, update(2), mgmt_test::Hang{}});
  auto clock = std::make_shared<async::ManualClock>();
  // Must be set before connect(), which hands it to the channel and lengthens the ping timeout to
  // an hour.
  channel_clock = clock;
  auto session = connect().into_sync({});
  auto next = [&] { return runtime.run(session.next_event()); };
  ASSERT_EQ(next()->value.index(), 0u);
  ASSERT_EQ(next()->value.index(), 1u);

  // Each step passes the interval: one ping, sent and answered in the pause that follows (a
  // slower answer only means fewer pings, never a failure).
  for (int i = 0; i < 8; ++i) {
    // Eight steps of 31 s make 248 s of channel time, but about 1.2 s of real time.
    clock->advance(std::chrono::seconds(31));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  fake.open_gate();
  auto after = next();
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_EQ(after->value.index(), 1u) << disconnect_reason(*after);
  EXPECT_EQ(fake.calls("Subscribe"), 1);
}

TEST_F(ServiceTest, ReplyAboveTheReceiveLimitFails) {
  // Lowered before connect(), which copies it into the channel settings; the 8 MiB reply is then
  // well above 1 MiB, though under the default of 16 MiB.
  receive_limit = 1024 * 1024;
  auto client = connect();
  fake.on("Authenticate", [](Exchange& e) {
    pb::SealedEnvelope huge;
    huge.set_ciphertext(std::string(8 * 1024 * 1024, 'x'));
    e.raw_reply = huge;
    return grpc::Status::OK;
  });
  auto outcome = runtime.run(client.login_or_register({}));
  ASSERT_FALSE(outcome);
  ASSERT_NE(outcome.error().status(), nullptr);
  EXPECT_EQ(outcome.error().status()->code, rpc::StatusCode::ResourceExhausted);
}

TEST_F(ServiceTest, SecondFactorReplyLimitAndListTenantsRefusal) {
  auto client = connect();
  std::size_t size = 0;
  fake.on("ProveSecondFactor", [&](Exchange& e) {
    // An unknown length-delimited field pads the reply to exactly `size` bytes.
    const std::size_t body = size - 4;
    // One tag byte and three length bytes make the 4 taken off above. For size 131072 the body is
    // 131068, whose length bytes are 0xFC, 0xFF and 0x07: seven bits at a time, lowest first, with
    // the top bit set on all but the last. Three bytes fit bodies from 16384 up to 2097151.
    std::string padded = "\x7A";
    padded += static_cast<char>((body & 0x7F) | 0x80);
    padded += static_cast<char>(((body >> 7) & 0x7F) | 0x80);
    padded += static_cast<char>(body >> 14);
    padded += std::string(body, 'p');
    e.reply_plaintext = padded;
    return grpc::Status::OK;
  });
  auto prove = [&] {
    return runtime.run(client.prove_second_factor_with(
        secret::String("token"), login::SecondFactorMethod::Totp, secret::String("123456")));
  };
  size = 131'072;
  EXPECT_TRUE(prove());
  size = 131'073;
  // A reply of 131072 bytes, 128 KiB, is still accepted; one byte more fails as an invalid
  // response, not as an RPC error.
  EXPECT_EQ(prove().error().kind(), ClientError::Kind::InvalidSecondFactorResponse);
  EXPECT_EQ(fake.exchanges("ProveSecondFactor").back().metadata.find("x-id-token")->second,
            "token");

  fake.on("SendSecondFactorCode", [](Exchange&) {
    return mgmt_test::refusal(
        grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down", "SECOND_FACTOR_THROTTLED",
        std::string(refusal::MANAGEMENT_ERROR_DOMAIN), std::chrono::seconds(9));
  });
  auto throttled = runtime.run(client.send_second_factor_code(secret::String("token")));
  ASSERT_FALSE(throttled);
  // The kind stays Rpc; the refusal read from the status is available beside it, with the
  // service's 9 seconds as retry delay.
  EXPECT_EQ(throttled.error().kind(), ClientError::Kind::Rpc);
  ASSERT_TRUE(throttled.error().second_factor_refusal());
  EXPECT_EQ(throttled.error().second_factor_refusal()->kind,
            refusal::SecondFactorRefusal::Kind::Throttled);
  EXPECT_EQ(throttled.error().second_factor_refusal()->retry_after, (refusal::RetryDelay{9, 0}));

  fake.on("ListTenants", [](Exchange&) {
    return mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED, "blocked", "TENANT_SUSPENDED",
                              std::string(refusal::MANAGEMENT_ERROR_DOMAIN));
  });
  const auto& key = client.private_key();
  auto listed = runtime.run(client.list_my_tenants_with([&](const encryption::PublicKey& server) {
    return login::encrypt_list_my_tenants_request(server, key, secret::String("token"));
  }));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ClientError::Kind::TenantList);
  // A suspended tenant has no list error of its own here and falls under Other, even though the
  // login test above gives it its own text.
  EXPECT_EQ(listed.error().list_error(), ListRpcError::Other);
  // Here the token is handed to the builder that makes the sealed request, and is not sent as
  // metadata as it is for ProveSecondFactor.
  EXPECT_EQ(fake.exchanges("ListTenants").back().metadata.count("x-id-token"), 0u);
}

}  // namespace
}  // namespace orvane::mgmt_client
