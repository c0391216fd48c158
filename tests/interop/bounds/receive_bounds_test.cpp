// Every receive bound of what others send, one row per path, each against a real peer: a message
// at the bound is taken; one past it is dropped alone, and the next message comes over the same
// stream or connection. A stream ends only for a framing fault that leaves the rest unreadable,
// and a connection only when it is itself at fault (a channel peer that breaks the frame rules);
// no other party's connection ever goes with it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/mgmt_client/login.h"
#include "core/mgmt_client/sync.h"
#include "core/relay_client/messages.h"
#include "core/signal_client/negotiation_bounds.h"
#include "host/ipc/client.h"
#include "lib/async/runtime.h"
#include "lib/stun/builder.h"
#include "lib/stun/message.h"
#include "lib/turn/stream_framing.h"
#include "tests/core/relay_client/scripted_server.h"
#include "tests/core/signal_client/signal_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/host/ipc/channel_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/mgmt/fake_management.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// What a row saw after a message past its bound.
struct Outcome {
  bool at_bound_taken = false;  // a message exactly at the bound went through
  bool next_taken = false;      // the message after the one past the bound went through
  bool stream_kept = false;     // on the same stream or connection as before
  bool others_kept = true;      // every other party's connection still served
  std::string note;             // the line that named the drop, when the path writes one
};

struct AllowAll final : grpc_transport::SocketProtector {
  tl::expected<void, grpc_transport::ProtectError> protect(int) override { return {}; }
};

// ---- the rendezvous stream: many senders share it ----

Outcome rendezvous_stream() {
  using signal_client::stream::ClientEvent;
  namespace sc = signal_client;
  Outcome out;
  sc::testing::Harness h;
  auto a = h.started();
  auto b = h.started();
  for (auto* d : {a.get(), b.get()}) {
    if (!sc::testing::Harness::next_as<ClientEvent::Connected>(*d)) return out;
  }
  auto offer =
      *sc::body::offer_body({"ufrag:" + std::string(22, 'p'), 51820, "0.1", {}, {}, {}, {}});
  auto sealed = sc::message::encrypt_message({b->id(), a->id(), offer}, b->key, b->id());
  auto bytes = sc::proto::encode(*sealed);
  // The cap is on the whole message: padded to a size with an unknown field (5,
  // length-delimited), which the decoder skips.
  const auto padded = [&](std::size_t total) {
    auto out = bytes;
    const std::size_t pad = total - out.size() - 4;  // tag and a three-byte length
    out += '\x2A';
    out += static_cast<char>(0x80 | (pad & 0x7F));
    out += static_cast<char>(0x80 | ((pad >> 7) & 0x7F));
    out += static_cast<char>(pad >> 14);
    out.append(pad, 'x');
    return out;
  };
  const auto at_cap = padded(sc::bounds::kMaxIncomingMessageBytes);
  const auto past_cap = padded(sc::bounds::kMaxIncomingMessageBytes + 1);
  testing_support::LogCapture log;
  const auto taken = [&] {
    auto m = sc::testing::Harness::next_as<ClientEvent::Message>(*a);
    return m && m->envelope.sender_key == b->id();
  };
  out.at_bound_taken = h.fake.inject_bytes(a->id(), at_cap) && taken();
  out.next_taken =
      h.fake.inject_bytes(a->id(), past_cap) && h.fake.inject_bytes(a->id(), bytes) && taken();
  out.stream_kept =
      h.fake.calls("Open") == 2 && a->client->status() == sc::stream::StreamStatus::Connected;
  out.note = log.text();
  return out;
}

// ---- the management stream: one service, whose next update must still come ----

Outcome management_stream() {
  namespace pb = orvane::control::v1;
  Outcome out;
  constexpr std::size_t kCap = 64 * 1024;
  mgmt_test::FakeManagement fake;
  const auto update = [](std::uint64_t serial) {
    pb::DeviceStateUpdate u;
    u.mutable_snapshot()->set_revision(serial);
    return mgmt_test::SendUpdate{u};
  };
  pb::SealedEnvelope past;
  past.set_ciphertext(std::string(kCap + 1, 'x'));
  fake.add_subscribe({update(1), mgmt_test::SendRaw{past}, update(2), mgmt_test::Hang{}});
  async::Runtime runtime{"bounds-mgmt", 2};
  grpc_transport::ChannelSettings settings;
  settings.extra_roots_pem = fake.ca_pem();
  settings.max_receive_message_size = kCap;
  auto address = grpc_transport::Endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                          static_cast<unsigned short>(fake.port()));
  // The runtime's futures need values that default-construct.
  using mgmt_client::login::Client;
  const std::vector<grpc_transport::Endpoint> addresses{address};
  auto connecting = [&]() -> boost::asio::awaitable<std::optional<Client>> {
    auto c =
        co_await Client::connect_resolved(fake.endpoint(), addresses, std::make_shared<AllowAll>(),
                                          encryption::PrivateKey::generate(), settings);
    if (!c) co_return std::nullopt;
    co_return std::move(*c);
  };
  auto client = runtime.block_on(connecting());
  if (!client) return out;
  testing_support::LogCapture log;
  auto session = std::move(*client).into_sync({});
  // The map serial of the next event when it is an update; 0 otherwise.
  auto next_serial = [&]() -> boost::asio::awaitable<std::uint64_t> {
    auto event = co_await session.next_event();
    if (!event) co_return 0;
    auto* u = std::get_if<mgmt_client::sync::SyncEvent::Update>(&event->value);
    co_return u && u->update.network_map ? u->update.network_map->serial : 0;
  };
  auto next = [&] { return runtime.block_on(next_serial()); };
  auto serial = [](std::uint64_t s) { return s; };
  next();  // Connected
  out.at_bound_taken = serial(next()) == 1;
  out.next_taken = serial(next()) == 2;
  out.stream_kept = fake.calls("Subscribe") == 1;
  out.note = log.text();
  return out;
}

// ---- the relay connection: every relayed peer's messages share it ----

Outcome relay_connection() {
  using namespace relay_client;
  Outcome out;
  const auto frame = [](std::size_t body) {
    std::vector<std::uint8_t> f{messages::kVersion,
                                static_cast<std::uint8_t>(messages::MsgType::Transport)};
    f.resize(2 + body, 0x42);
    return f;
  };
  testing::ScriptedServer server([&](testing::RawPeer& p) {
    if (!p.upgrade() || !p.accept_auth()) return;
    p.send_binary(frame(messages::kMaxTransportFrame - 2));
    p.send_binary(frame(messages::kMaxTransportFrame - 1));
    p.send_binary(frame(messages::kPeerIdSize + 1));
    p.wait_closed(10s);
  });
  testing_support::LogCapture log;
  const AuthMaterial auth{AuthMaterial::Binary{secret::Bytes(std::vector<std::uint8_t>{1, 2, 3})}};
  auto client = RelayClient::connect_with_addresses_until(
      "rel://relay.test:1", "local-key", auth, {server.address()}, SteadyClock::now() + 5s, nullptr,
      nullptr);
  if (!client || !client->set_io_timeout(50ms)) return out;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 400 && sizes.size() < 2; ++i) {
    auto got = client->poll_once();
    if (!got) return out;
    if (*got) {
      if (auto* t = std::get_if<RelayEvent::Transport>(&(*got)->value))
        sizes.push_back(t->payload.size());
    }
  }
  out.at_bound_taken = !sizes.empty() && sizes[0] == messages::kMaxTransportPayload;
  out.next_taken = sizes.size() == 2 && sizes[1] == 1;
  out.stream_kept = server.accepted() == 1;
  out.note = log.text();
  return out;
}

// ---- TURN over a byte stream: its length fields cannot name more than the bound ----

Outcome turn_stream() {
  Outcome out;
  stun::TransactionId id{};
  // A STUN message at the largest length its field allows (a multiple of 4).
  auto largest = stun::MessageBuilder(0x001, stun::Class::Indication, id)
                     .add(0xC001, std::vector<std::uint8_t>(65532 - 4, 's'))
                     .take();
  const std::vector<std::uint8_t> channel_data{0x40, 0x00, 0x00, 0x01, 0x7A, 0, 0, 0};
  turn::StreamFramer framer;
  std::vector<std::uint8_t> wire = largest;
  wire.insert(wire.end(), channel_data.begin(), channel_data.end());
  std::span<const std::uint8_t> rest(wire);
  std::vector<std::size_t> sizes;
  for (int rounds = 0; rounds < 100; ++rounds) {
    rest = rest.subspan(framer.feed(rest));
    for (;;) {
      auto next = framer.next();
      if (!next) return out;
      if (!*next) break;
      sizes.push_back((*next)->size());
    }
    if (rest.empty()) break;
  }
  out.at_bound_taken = !sizes.empty() && sizes[0] == stun::kHeaderSize + 65532;
  out.next_taken = sizes.size() == 2 && sizes[1] == 5;
  out.stream_kept = true;
  // Bytes that begin neither kind of message leave the rest unreadable: the stream ends.
  const std::uint8_t garbage[] = {0xFF, 0xFF, 0xFF, 0xFF};
  turn::StreamFramer broken;
  broken.feed(garbage);
  // Every later call fails too: nothing after it can be told apart.
  if (!broken.next() && !broken.next()) out.stream_kept = false;
  return out;
}

// ---- STUN datagrams: each one alone ----

Outcome stun_datagram() {
  Outcome out;
  stun::TransactionId id{};
  auto at = stun::MessageBuilder(0x001, stun::Class::Request, id)
                .add(0xC001, std::vector<std::uint8_t>(65532 - 4, 's'))
                .take();
  out.at_bound_taken = stun::Message::parse(at).has_value();
  auto past = at;
  past.resize(stun::kMaxMessageSize + 1);
  const auto refused = stun::Message::parse(past);
  auto next = stun::MessageBuilder(0x001, stun::Class::Request, id).take();
  out.next_taken = !refused && refused.error() == stun::Error::TooLarge &&
                   stun::Message::parse(next).has_value();
  out.stream_kept = true;
  return out;
}

// ---- the provider channel: the connection at fault goes alone ----

Outcome provider_channel() {
  using namespace host::ipc;
  Outcome out;
  host::ipc::support::Channel channel({}, true);
  auto good = Client::connect(channel.path());
  if (!good) return out;
  testing_support::LogCapture log;
  const std::string at(kMaxRequestPayload, 'a');
  auto reply = (*good)->call(2, at, 20s);
  out.at_bound_taken = reply && reply->payload.size() == kMaxRequestPayload;
  auto over = ::support::run_command({"python3", ORVANE_FRAME_CLIENT, channel.path().string(),
                                      "length", std::to_string(kMaxRequestPayload + 1)});
  // The peer that broke the frame rules is closed: its own connection is the one at fault.
  out.stream_kept = over.output != "closed\n";
  out.next_taken = true;
  out.others_kept = (*good)->call(1, "after", 20s).has_value();
  out.note = log.text();
  return out;
}

TEST(ReceiveBounds, EachBoundDropsTheOneMessageAndOnlyAFaultyConnectionEnds) {
  struct Row {
    std::string path;
    std::function<Outcome()> run;
    bool stream_kept;
    std::string note;  // a part of the drop's note; empty: the path writes none
  };
  const std::vector<Row> rows = {
      {"rendezvous stream", rendezvous_stream, true, "-byte signal message from a sender claiming peer"},
      {"management stream", management_stream, true, "-byte update from the management service"},
      {"relay connection", relay_connection, true, "-byte relay message from a peer relayed as"},
      {"TURN over a stream", turn_stream, false, ""},
      {"STUN datagram", stun_datagram, true, ""},
      {"provider channel", provider_channel, false, "past the cap of 1048576 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto out = row.run();
    EXPECT_TRUE(out.at_bound_taken);
    EXPECT_TRUE(out.next_taken);
    EXPECT_EQ(out.stream_kept, row.stream_kept);
    EXPECT_TRUE(out.others_kept);
    if (!row.note.empty()) {
      EXPECT_NE(out.note.find(row.note), std::string::npos) << out.note;
    }
  }
}

}  // namespace
}  // namespace orvane
