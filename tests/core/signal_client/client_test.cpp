// The signalling client against the fake rendezvous service (gRPC C++) over the real protected
// channel, with the client's time on a manual clock.
#include <gtest/gtest.h>

#include "core/signal_client/negotiation_bounds.h"
#include "lib/async/manual_clock.h"
#include "lib/log/line_limiter.h"
#include "tests/core/signal_client/signal_harness.h"
#include "tests/support/alloc_probe/alloc_probe.h"
#include "tests/support/log_capture.h"

namespace orvane::signal_client {
namespace {

namespace pb = rendezvous_test::pb;
using rendezvous_test::DeliverReply;
using rendezvous_test::Registration;
using stream::ClientEvent;
using stream::DisconnectReason;
using stream::StreamStatus;
using testing::Device;
using testing::Harness;

double seconds(stream::Duration d) {
  return std::chrono::duration<double>(d).count();
}

proto::Negotiation offer(std::string credentials, std::vector<std::uint32_t> features = {}) {
  return *body::offer_body({std::move(credentials), 51820, "0.1", {}, std::move(features), {}, {}});
}

// Ends a's open stream from the service's side, as a failure.
void end_stream(rendezvous_test::FakeRendezvous& fake, const std::string& peer_id) {
  fake.end_open_streams(grpc::Status(grpc::StatusCode::INTERNAL, "ended"), peer_id);
}

struct SignalClient : ::testing::Test, Harness {
  tl::expected<void, stream::SendError> send(Device& from, const Device& to, proto::Negotiation n) {
    return block_on(from.client->send({to.public_key(), std::move(n)}));
  }
  std::optional<proto::Negotiation> received(Device& d, const Device& from) {
    auto message = next_as<ClientEvent::Message>(d);
    if (!message) return std::nullopt;
    EXPECT_EQ(message->envelope.sender_key, from.id());
    EXPECT_EQ(message->envelope.recipient_key, d.id());
    return message->envelope.negotiation;
  }
  // `status`: the stream is known to stay up, so the status still shows it.
  void connected(Device& d, bool reconnected, bool status = true) {
    auto event = next_as<ClientEvent::Connected>(d);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->reconnected, reconnected);
    if (status) {
      EXPECT_EQ(d.client->status(), StreamStatus::Connected);
    }
  }
  std::optional<ClientEvent::Disconnected> disconnected(Device& d) {
    return next_as<ClientEvent::Disconnected>(d);
  }
  // An envelope sealed by `from` for `to` with libsodium directly.
  pb::SealedEnvelope sealed_by(const Device& from, std::int32_t kind, const std::string& to) {
    pb::Negotiation n;
    n.set_kind(static_cast<pb::Negotiation::Kind>(kind));
    pb::SealedEnvelope e;
    e.set_sender_key(from.id());
    e.set_recipient_key(to);
    e.set_ciphertext(
        rendezvous_test::FakeRendezvous::seal_box(n.SerializeAsString(), to, from.secret()));
    return e;
  }
  pb::Negotiation opened_at_fake(const rendezvous_test::DeliverCall& call, const Device& by) {
    auto plain = rendezvous_test::FakeRendezvous::open_box(call.envelope, by.secret());
    EXPECT_TRUE(plain);
    pb::Negotiation n;
    EXPECT_TRUE(n.ParseFromString(plain.value_or("")));
    return n;
  }
};

TEST_F(SignalClient, TwoDevicesNegotiateThroughTheServiceAndKeepTheirStreamsAlive) {
  auto a = started();
  auto b = started();
  connected(*a, false);
  connected(*b, false);

  auto sent_offer = offer("ufragA:pwdA", {1, 2, 3});
  ASSERT_TRUE(send(*a, *b, sent_offer));
  auto got = received(*b, *a);
  ASSERT_TRUE(got);
  sent_offer.supported_features.clear();
  EXPECT_EQ(*got, sent_offer);
  auto on_wire = opened_at_fake(fake.delivers().back(), *b);
  EXPECT_EQ(on_wire.supported_features_size(), 0);
  EXPECT_EQ(on_wire.content(), "ufragA:pwdA");

  auto answer = *body::answer_body({"ufragB:pwdB", 40000, {}, {}, {7}, {}, {}});
  ASSERT_TRUE(send(*b, *a, answer));
  EXPECT_EQ(received(*a, *b)->content, "ufragB:pwdB");
  auto candidate =
      *body::candidate_body("candidate:1 1 udp 2130706431 10.0.0.2 40000 typ host", {});
  ASSERT_TRUE(send(*a, *b, candidate));
  EXPECT_EQ(received(*b, *a), candidate);
  ASSERT_TRUE(send(*b, *a, body::go_idle_body()));
  EXPECT_EQ(received(*a, *b)->kind, 5);

  // 25 s after the Open each device seals an EnterIdle to itself; its echo gives no event, so
  // the next event is the candidate sent after it.
  const auto before = fake.calls("Deliver");
  advance(std::chrono::seconds(25), 2);
  ASSERT_TRUE(fake.wait_calls("Deliver", before + 2));
  int own = 0;
  for (const auto& call : fake.delivers()) {
    if (call.envelope.sender_key() != a->id() || call.envelope.recipient_key() != a->id()) continue;
    ++own;
    EXPECT_EQ(opened_at_fake(call, *a).kind(), pb::Negotiation::ENTER_IDLE);
  }
  EXPECT_EQ(own, 1);
  ASSERT_TRUE(send(*b, *a, candidate));
  EXPECT_EQ(received(*a, *b), candidate);

  // And every 25 s after that.
  advance(std::chrono::seconds(25), 2);
  EXPECT_TRUE(fake.wait_calls("Deliver", before + 5));
  EXPECT_EQ(fake.calls("Open"), 2);
}

TEST_F(SignalClient, RegistrationHeaderMustBePresentWhateverItsValue) {
  fake.set_registration(Registration::Missing);
  auto a = started();
  auto refused = disconnected(*a);
  ASSERT_TRUE(refused);
  auto* failed = std::get_if<DisconnectReason::OpenFailed>(&refused->reason.value);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status.code, rpc::StatusCode::FailedPrecondition);
  EXPECT_EQ(failed->status.message, "signal server omitted stream registration header");
  EXPECT_LT(refused->retry_in, std::chrono::milliseconds(1600));
  EXPECT_EQ(a->client->status(), StreamStatus::Disconnected);

  fake.set_registration(Registration::EmptyValue);
  EXPECT_EQ(fake.calls("Open"), 1);
  advance(refused->retry_in);
  connected(*a, false);
  EXPECT_EQ(fake.calls("Open"), 2);
}

TEST_F(SignalClient, HungOpenTimesOutAfterTenSeconds) {
  fake.hang_open(true);
  auto a = started();
  ASSERT_TRUE(fake.wait_calls("Open", 1));
  EXPECT_EQ(a->client->status(), StreamStatus::Connecting);
  advance(std::chrono::seconds(10));
  auto timed_out = disconnected(*a);
  ASSERT_TRUE(timed_out);
  auto* reason = std::get_if<DisconnectReason::OpenTimedOut>(&timed_out->reason.value);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->after, std::chrono::seconds(10));
  EXPECT_EQ(timed_out->reason.redacted(), "signal Open timed out after 10s");
  fake.hang_open(false);
}

TEST_F(SignalClient, DeliverOutcomes) {
  auto a = device();
  auto b = device();
  // Not connected: no call, the message comes back unchanged.
  auto early = send(*a, *b, offer("u:p"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "signal stream is disconnected");
  EXPECT_EQ(std::move(early.error()).into_message().body_payload, offer("u:p"));
  EXPECT_EQ(fake.calls("Deliver"), 0);

  start(*a);
  connected(*a, false);
  fake.set_deliver_reply(DeliverReply::full());
  EXPECT_TRUE(send(*a, *b, offer("u:p")));

  fake.set_deliver_reply(
      DeliverReply::fail(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "ufrag:PLANTED")));
  auto refused = send(*a, *b, offer("ufrag:PLANTED"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure().status()->code, rpc::StatusCode::PermissionDenied);
  EXPECT_EQ(refused.error().redacted(), "signal Deliver RPC failed with status PermissionDenied");
  EXPECT_EQ(refused.error().message().to_text().find("PLANTED"), std::string::npos);

  fake.set_deliver_reply(DeliverReply::hang());
  auto pending = async::spawn(runtime.executor(), a->client->send({b->public_key(), offer("u:p")}));
  ASSERT_TRUE(fake.wait_calls("Deliver", 3));
  advance(std::chrono::seconds(10), 2);  // the keepalive's tick and the Deliver's limit
  auto hung = pending.join_blocking();
  ASSERT_TRUE(hung);
  ASSERT_FALSE(*hung);
  EXPECT_EQ(hung->error().text(), "signal Deliver RPC timed out after 10s");
}

TEST_F(SignalClient, DelaysGrowUnderTheirBoundsAndAnOpenResetsThem) {
  stream::ClientSettings settings;
  settings.reconnect.random = [] { return ~std::uint64_t{0}; };
  fake.refuse_open(grpc::Status(grpc::StatusCode::UNAVAILABLE, "later"), 6);
  auto a = started(settings);
  for (double bound : {1.6, 2.72, 4.624, 7.8608, 13.36336, 20.0}) {
    auto refused = disconnected(*a);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(std::holds_alternative<DisconnectReason::OpenFailed>(refused->reason.value));
    EXPECT_LT(seconds(refused->retry_in), bound);
    EXPECT_GT(seconds(refused->retry_in), bound * 0.999);
    advance(refused->retry_in);
  }
  connected(*a, false);
  end_stream(fake, a->id());
  auto failed = disconnected(*a);
  ASSERT_TRUE(failed);
  auto* reason = std::get_if<DisconnectReason::StreamFailed>(&failed->reason.value);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->status.code, rpc::StatusCode::Internal);
  EXPECT_LT(seconds(failed->retry_in), 1.6);
}

TEST_F(SignalClient, StreamsThatEndAtOnceAlternateConnectedAndDisconnected) {
  fake.end_open_after(0);
  auto a = started();
  for (bool reconnected : {false, true, true}) {
    connected(*a, reconnected, false);
    auto ended = disconnected(*a);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(std::holds_alternative<DisconnectReason::StreamEnded>(ended->reason.value));
    EXPECT_LT(ended->retry_in, std::chrono::milliseconds(1600));
    advance(ended->retry_in);
  }
}

TEST_F(SignalClient, StreamEndedWithAStatusAfterItsEnvelopes) {
  fake.end_open_after(1, grpc::Status(grpc::StatusCode::UNAVAILABLE, "draining"));
  auto a = started();
  auto b = device();
  connected(*a, false, false);
  ASSERT_TRUE(fake.inject(a->id(), sealed_by(*b, 2, a->id())));
  EXPECT_EQ(received(*a, *b)->kind, 2);
  auto failed = disconnected(*a);
  ASSERT_TRUE(failed);
  auto* reason = std::get_if<DisconnectReason::StreamFailed>(&failed->reason.value);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->status.code, rpc::StatusCode::Unavailable);
  EXPECT_EQ(failed->reason.redacted(), "signal stream failed with status Unavailable");
}

TEST_F(SignalClient, KeepalivesGoOnWhenTheyFail) {
  auto a = started();
  connected(*a, false);
  fake.set_deliver_reply(DeliverReply::fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, "x")));
  for (int sent = 1; sent <= 2; ++sent) {
    advance(std::chrono::seconds(25));
    ASSERT_TRUE(fake.wait_calls("Deliver", sent));
  }
  EXPECT_EQ(a->client->status(), StreamStatus::Connected);
  EXPECT_EQ(fake.calls("Open"), 1);
}

TEST_F(SignalClient, ShutdownEndsTheRunInEveryPhase) {
  enum class Phase { Open, Receive, Backoff };
  for (auto phase : {Phase::Open, Phase::Receive, Phase::Backoff}) {
    for (bool drop : {false, true}) {
      SCOPED_TRACE(static_cast<int>(phase) * 2 + drop);
      fake.hang_open(phase == Phase::Open);
      if (phase == Phase::Backoff) fake.refuse_open(grpc::Status(grpc::StatusCode::INTERNAL, "x"));
      const auto opens = fake.calls("Open");
      auto a = started();
      ASSERT_TRUE(fake.wait_calls("Open", opens + 1));
      if (phase == Phase::Receive) connected(*a, false);
      if (phase == Phase::Backoff) {
        ASSERT_TRUE(disconnected(*a));
      }
      if (drop) {
        a->shutdown.reset();
      } else {
        a->shutdown->send(true);
      }
      auto result = finished(*a);
      ASSERT_TRUE(result);
      EXPECT_TRUE(*result);
      EXPECT_EQ(a->client->status(), StreamStatus::Disconnected);
      fake.hang_open(false);
    }
  }
}

TEST_F(SignalClient, FalseDuringTheBackoffRetriesAtOnce) {
  fake.refuse_open(grpc::Status(grpc::StatusCode::INTERNAL, "x"));
  auto a = started();
  ASSERT_TRUE(disconnected(*a));
  ASSERT_TRUE(clock->wait_for_pending(1));
  a->shutdown->modify([](bool& value) {
    value = false;
    return true;
  });
  connected(*a, false);
  EXPECT_EQ(fake.calls("Open"), 2);
}

TEST_F(SignalClient, OneRunAtATimeAndAGoneReceiverEndsIt) {
  auto a = started();
  connected(*a, false);
  auto [events_in, events_out] = async::channel<ClientEvent>(1);
  async::WatchSender<bool> shutdown(false);
  auto second = block_on(a->client->run(std::move(events_in), shutdown.subscribe()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "signal receive loop is already running");
  EXPECT_EQ(a->client->status(), StreamStatus::Connected);
  EXPECT_FALSE(a->run.is_finished());

  a->events.reset();
  auto b = device();
  start(*b);
  connected(*b, false);
  ASSERT_TRUE(send(*b, *a, body::go_idle_body()));
  auto result = finished(*a);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().text(), "signal event receiver closed");
  EXPECT_EQ(a->client->status(), StreamStatus::Disconnected);

  // The slot is free again; an abandoned run frees it too, during an Open or while receiving.
  for (bool hang : {false, true}) {
    fake.hang_open(hang);
    const auto opens = fake.calls("Open");
    start(*a);
    ASSERT_TRUE(fake.wait_calls("Open", opens + 1));
    if (!hang) connected(*a, false);
    a->run.abort();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!a->run.is_finished() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(a->run.is_finished());
    EXPECT_EQ(a->client->status(), StreamStatus::Disconnected);
  }
  fake.hang_open(false);
  start(*a);
  connected(*a, false);
}

TEST_F(SignalClient, ReceivedEnvelopesThatFailKeepTheStreamUp) {
  auto a = started();
  auto b = device();
  connected(*a, false);
  auto sealed_by_b = [&](std::int32_t kind, const std::string& to) {
    return sealed_by(*b, kind, to);
  };

  auto other = encryption::PrivateKey::generate().public_key().to_base64();
  auto not_for_a = sealed_by_b(0, other);
  ASSERT_TRUE(fake.inject(a->id(), not_for_a));
  auto bad_box = sealed_by_b(0, a->id());
  bad_box.mutable_ciphertext()->back() ^= 1;
  ASSERT_TRUE(fake.inject(a->id(), bad_box));
  ASSERT_TRUE(fake.inject(a->id(), sealed_by_b(3, a->id())));
  auto echo = sealed_by_b(5, a->id());
  echo.set_sender_key(a->id());
  ASSERT_TRUE(fake.inject(a->id(), echo));
  // Not an envelope (a key text sent as a varint, kept by the service as it came): dropped
  // alone, with a note naming the sender its first bytes claim.
  testing_support::LogCapture log;
  ASSERT_TRUE(fake.inject_bytes(
      a->id(), sealed_by_b(1, a->id()).SerializeAsString() + std::string("\x10\x01", 2)));
  // Unknown tags of every wire type are skipped.
  ASSERT_TRUE(fake.inject_bytes(a->id(), sealed_by_b(1, a->id()).SerializeAsString() +
                                             std::string("\x08\x01\x4D\0\0\0\0\x0A\x00", 9)));

  auto misaddressed = next_as<ClientEvent::ReceiveFailed>(*a);
  ASSERT_TRUE(misaddressed);
  EXPECT_EQ(misaddressed->error.text(), "signal message is addressed to a different peer");
  EXPECT_EQ(misaddressed->envelope.recipient_key, other);
  auto unopened = next_as<ClientEvent::ReceiveFailed>(*a);
  ASSERT_TRUE(unopened);
  EXPECT_EQ(unopened->error.message_error()->kind(), message::MessageError::Kind::Envelope);
  auto unsupported = next_as<ClientEvent::Unsupported>(*a);
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(unsupported->kind, 3);
  auto answer = received(*a, *b);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, 1);
  EXPECT_EQ(fake.calls("Open"), 1);
  EXPECT_EQ(a->client->status(), StreamStatus::Connected);
  EXPECT_EQ(log.count("signal message from a sender claiming peer " + b->id() +
                      ": failed to decode SealedEnvelope.sender_key: invalid wire type: 0 "
                      "(expected 2); the stream carries on"),
            1u)
      << log.text();
}

// The stream takes the largest offer a sound peer sends (every field at its bound, a
// post-quantum key of its full size). A larger message is skipped at the transport by its length
// prefix, never held whole, with a note naming the peer it claims to be from: the stream stays,
// and the next message on it arrives.
TEST_F(SignalClient, TheStreamTakesTheLargestSoundOfferAndSkipsALargerMessageAlone) {
  auto a = started();
  auto b = started();
  connected(*a, false);
  connected(*b, false);
  body::SessionBodyParams params;
  params.credentials = std::string(256, 'u') + ":" + std::string(256, 'p');
  params.tunnel_listen_port = 51820;
  params.agent_release = std::string(bounds::kMaxReleaseBytes, 'r');
  params.relay_url = "rels://" + std::string(bounds::kMaxRelayUrlBytes - 7, 'h');
  params.supported_features.assign(bounds::kMaxSupportedFeatures, 0xFFFFFFFF);
  params.post_quantum = proto::PostQuantumInfo{std::string(bounds::kPostQuantumKeyBytes, 'k'),
                                               std::string(bounds::kMaxAddressBytes, 'a')};
  auto largest = body::offer_body(std::move(params));
  ASSERT_TRUE(largest);
  // Sent as a peer of another build would send it: feature numbers and all.
  auto sealed = message::encrypt_message({b->id(), a->id(), *largest}, b->key, b->id());
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(fake.inject_bytes(a->id(), proto::encode(*sealed)));
  auto got = received(*a, *b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->post_quantum->handshake_key.size(), bounds::kPostQuantumKeyBytes);
  EXPECT_EQ(got->supported_features.size(), bounds::kMaxSupportedFeatures);

  testing_support::LogCapture log;
  ::support::alloc_probe::watch_threads("signal-test");
  for (std::size_t past : {std::size_t{1}, std::size_t{3} << 20}) {
    auto too_large = *sealed;
    too_large.ciphertext.resize(bounds::kMaxIncomingMessageBytes + past);
    ASSERT_TRUE(fake.inject_bytes(a->id(), proto::encode(too_large)));
  }
  ASSERT_TRUE(send(*b, *a, offer("after:" + std::string(22, 'p'))));
  auto after = received(*a, *b);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->content, "after:" + std::string(22, 'p'));
  // Skipped as it came: nothing near the message's size was ever held.
  EXPECT_LT(::support::alloc_probe::largest_on_watched_threads(), std::size_t{256} << 10);
  EXPECT_EQ(fake.calls("Open"), 2);
  EXPECT_EQ(a->client->status(), StreamStatus::Connected);
  EXPECT_EQ(log.count("signal message from a sender claiming peer " + b->id() +
                      ": past the stream's cap"),
            2u)
      << log.text();
}

// Messages dropped before they were opened prove nothing of the keys they name: one device
// naming every key of a's map, the honest peer's among them, past the cap and not as envelopes,
// costs the unknown senders' one share. A router's, the honest peer's, a local user's and the
// services' lines of the same window are written, and no summary names a key of the map.
TEST_F(SignalClient, MessagesNeverOpenedCountAsUnknownSendersWhateverKeyTheyName) {
  auto clock = std::make_shared<async::ManualClock>();
  logging::remote_lines().restart(clock, {});
  const auto map = logging::remote_lines().known_peers();
  auto a = started();
  auto b = started();
  connected(*a, false);
  connected(*b, false);
  std::vector<std::string> keys{b->id()};
  for (int i = 0; i < 24; ++i)
    keys.push_back(encryption::PrivateKey::generate().public_key().to_base64());
  map->replace(keys);
  testing_support::LogCapture log;
  for (int round = 0; round < 4; ++round) {
    for (const auto& key : keys) {
      pb::SealedEnvelope claimed;
      claimed.set_sender_key(key);
      claimed.set_recipient_key(a->id());
      claimed.set_ciphertext(
          std::string(round % 2 ? bounds::kMaxIncomingMessageBytes + 1 : 8, 'c'));
      ASSERT_TRUE(fake.inject_bytes(
          a->id(), claimed.SerializeAsString() + (round % 2 ? "" : std::string("\x10\x01", 2))));
    }
  }
  // The stream keeps its order: once b's offer is here, every drop before it has been noted.
  ASSERT_TRUE(send(*b, *a, offer("after:" + std::string(22, 'p'))));
  ASSERT_TRUE(received(*a, *b));
  EXPECT_EQ(log.count("-byte signal message from a sender claiming peer "), 3u) << log.text();
  const auto written = [&](logging::LineSource source, std::string_view kind) {
    int n = 0;
    for (int i = 0; i < 3; ++i)
      n +=
          logging::remote_lines().admit(logging::logger("Core"), spdlog::level::warn, source, kind);
    return n;
  };
  EXPECT_EQ(written(logging::router(keys[5]), "answer refused"), 3);
  EXPECT_EQ(written(logging::peer(b->id()), "field past its bound"), 3);
  EXPECT_EQ(written(logging::local_user(1000), "warning"), 3);
  EXPECT_EQ(written(logging::service("management service"), "update past the cap"), 3);
  EXPECT_EQ(written(logging::service("relay server"), "relay message past the cap"), 3);
  clock->advance(std::chrono::seconds(10));
  logging::remote_lines().flush();
  const auto text = log.text();
  EXPECT_NE(text.find("dropped 97 lines from senders this device does not know"), std::string::npos)
      << text;
  for (const auto& key : keys) {
    EXPECT_EQ(text.find("from peer " + key), std::string::npos) << text;
  }
  logging::remote_lines().restart(async::SystemClock::shared(), {});
}

TEST_F(SignalClient, TokenReachesTheNextOpenAndDeliver) {
  auto a = device();
  auto b = device();
  for (std::optional<std::string_view> refused :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>("a b"), std::optional<std::string_view>("a\x80")}) {
    EXPECT_FALSE(a->client->set_auth_token(refused));
  }
  ASSERT_TRUE(a->client->set_auth_token("tok-1"));
  start(*a);
  start(*b);
  connected(*a, false);
  connected(*b, false);
  auto token_of = [](const auto& call) {
    auto it = call.metadata.find("orvane-signal-token");
    return it == call.metadata.end() ? std::string("(none)") : it->second;
  };
  auto opens = fake.opens();
  ASSERT_EQ(opens.size(), 2u);
  for (const auto& open : opens) {
    EXPECT_EQ(token_of(open), open.peer_id == a->id() ? "tok-1" : "(none)");
  }

  ASSERT_TRUE(send(*a, *b, offer("u:p")));
  EXPECT_EQ(token_of(fake.delivers().back()), "tok-1");
  ASSERT_TRUE(a->client->set_auth_token("tok-2"));
  EXPECT_FALSE(a->client->set_auth_token("tok 3"));
  ASSERT_TRUE(send(*a, *b, offer("u:p")));
  EXPECT_EQ(token_of(fake.delivers().back()), "tok-2");

  // The open stream keeps its token; the next Open carries the new one.
  end_stream(fake, a->id());
  auto failed = disconnected(*a);
  ASSERT_TRUE(failed);
  advance(failed->retry_in, 2);  // b's keepalive tick and a's back-off
  connected(*a, true);
  EXPECT_EQ(token_of(fake.opens().back()), "tok-2");
  EXPECT_EQ(fake.opens().back().peer_id, a->id());
}

struct RendezvousService : ::testing::Test, Harness {};

TEST_F(RendezvousService, MetadataIsCheckedBeforeAnythingIsSent) {
  proto::RendezvousServiceClient service(channel());
  const auto peer = encryption::PrivateKey::generate().public_key().to_base64();
  struct Case {
    std::string peer_id;
    std::optional<std::string> token;
    rpc::StatusCode code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"peer\x01", std::nullopt, rpc::StatusCode::InvalidArgument,
       "invalid WireGuard peer metadata"},
      {"peer\x7F", "tok", rpc::StatusCode::InvalidArgument, "invalid WireGuard peer metadata"},
      {peer, "to ken", rpc::StatusCode::InvalidArgument, "invalid signal auth token metadata"},
      {peer, "tok\t", rpc::StatusCode::InvalidArgument, "invalid signal auth token metadata"},
      {peer, "tok\xC3\xA9", rpc::StatusCode::InvalidArgument, "invalid signal auth token metadata"},
      // Our rule lets these pass; HTTP/2 metadata cannot carry them.
      {"peer\tid", std::nullopt, rpc::StatusCode::Internal, "invalid request metadata"},
      {"peer\xC3\xA9", std::nullopt, rpc::StatusCode::Internal, "invalid request metadata"},
  };
  for (const auto& c : cases) {
    auto opened = block_on(service.connect_stream(c.peer_id, c.token));
    ASSERT_FALSE(opened) << c.text;
    EXPECT_EQ(opened.error().code, c.code);
    EXPECT_EQ(opened.error().message, c.text);
  }
  auto delivered = block_on(service.send({peer, peer, "x"}, std::string("to ken")));
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error().message, "invalid signal auth token metadata");
  EXPECT_EQ(fake.calls("Open") + fake.calls("Deliver"), 0);

  // A set but empty token adds nothing and the call proceeds.
  ASSERT_TRUE(block_on(service.send({peer, peer, "x"}, std::string())));
  EXPECT_EQ(fake.delivers().back().metadata.count("orvane-signal-token"), 0u);
  EXPECT_EQ(fake.delivers().back().metadata.count("x-orvane-peer-id"), 0u);
}

TEST_F(RendezvousService, ChannelThatCannotReconnectIsNotReady) {
  auto gone = std::make_unique<rendezvous_test::FakeRendezvous>();
  proto::RendezvousServiceClient service(channel(*gone));
  const auto peer = encryption::PrivateKey::generate().public_key().to_base64();
  ASSERT_TRUE(block_on(service.send({peer, peer, "x"}, std::nullopt)));
  gone.reset();
  // The server's own goodbye may end a call first; the connect that follows is refused.
  std::optional<rpc::Status> refused;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    auto sent = block_on(service.send({peer, peer, "x"}, std::nullopt));
    ASSERT_FALSE(sent);
    if (sent.error().code == rpc::StatusCode::Unknown) {
      refused = sent.error();
      break;
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message.rfind("Service was not ready: ", 0), 0u) << refused->message;
  auto opened = block_on(service.connect_stream(peer, std::nullopt));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, rpc::StatusCode::Unknown);
}

TEST_F(RendezvousService, OpenAnswers) {
  proto::RendezvousServiceClient service(channel());
  const auto peer = encryption::PrivateKey::generate().public_key().to_base64();

  fake.refuse_open(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  auto refused = block_on(service.connect_stream(peer, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, rpc::StatusCode::PermissionDenied);

  fake.end_open_after(1);
  auto opened = block_on(service.connect_stream(peer, std::string("tok")));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(fake.opens().back().metadata.find("x-orvane-peer-id")->second, peer);
  ASSERT_TRUE(fake.inject_bytes(peer, std::string("\x12\x01s\x1A\x01r\x22\x01"
                                                  "c",
                                                  9)));
  auto first = block_on((*opened)->message());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(std::get<proto::SealedEnvelope>(**first), (proto::SealedEnvelope{"s", "r", "c"}));
  // Closed with OK: none, not an error.
  auto end = block_on((*opened)->message());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

}  // namespace
}  // namespace orvane::signal_client
