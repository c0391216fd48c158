/*
 * Checks the in-process relay server over real loopback sockets. Most tests connect through
 * `join`, which returns after a client has received a frame of its own, and then judge the server
 * by what `next` and `next_as` read. Silence counts as evidence too: an empty result within a
 * short limit shows that nothing was forwarded or announced. Where a test needs traffic that a
 * relay client would not produce, it uses a bare WebSocket session or a plain socket instead.
 * Nothing reads in the background, so events and health checks are seen only while a test polls
 * that client.
 */
#include "core/relay_client/fake_relay_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/relay_client/auth.h"
#include "core/relay_client/client.h"
#include "core/relay_client/messages.h"
#include "core/relay_client/ws.h"
#include "lib/async/manual_clock.h"

namespace orvane::relay_client {
namespace {

using namespace std::chrono_literals;

// A zero-length token. A server without a token key admits it, which `join` relies on; once a key
// is required the same token is refused.
const AuthMaterial kEmptyToken{AuthMaterial::Binary{}};

// Declared ahead because `join` uses it. The default limit belongs here alone: C++ forbids
// repeating a default argument at the definition.
std::optional<RelayEvent> next(RelayClient& c, Duration limit = 5s);

// Connected and registered: the server answers Auth before it registers the client, so the
// client sends to itself until a frame comes back.
RelayClient join(const FakeRelayServer& server, const std::string& key) {
  auto client = RelayClient::connect_with_addresses(
      server.dial_url(), key, kEmptyToken, {*SocketAddress::parse("127.0.0.1", server.port())},
      5s, nullptr);
  EXPECT_TRUE(client) << (client ? "" : client.error().message());
  // `next` looks at its deadline only between reads, so short limits such as 100 ms hold only if
  // an idle read returns quickly.
  EXPECT_TRUE(client->set_io_timeout(20ms));
  const auto deadline = SteadyClock::now() + 10s;
  // A frame sent before registration is dropped like one for an unknown destination, so a single
  // send could wait for nothing. Each round sends another and waits up to 100 ms for it.
  while (SteadyClock::now() < deadline) {
    EXPECT_TRUE(client->send_transport(key, std::vector<std::uint8_t>{0xEE}));
    auto e = next(*client, 100ms);
    if (e && std::holds_alternative<RelayEvent::Transport>(e->value)) break;
  }
  return std::move(*client);
}

// Reads until nothing arrives for `quiet`.
void drain(RelayClient& c, Duration quiet = 100ms) {
  // A failed read also ends the loop, since `next` reports it the same way as silence.
  while (next(c, quiet)) {
  }
}

// The next event within `limit`, skipping empty reads.
std::optional<RelayEvent> next(RelayClient& c, Duration limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    auto e = c.poll_once();
    // Two layers: no outer value means the read failed, while an empty inner one means that
    // nothing has arrived yet and the loop goes on. Callers get nullopt for both a failure and an
    // expired limit.
    if (!e) return std::nullopt;
    if (*e) return std::move(**e);
  }
  return std::nullopt;
}

// The next event when it is a T.
template <typename T>
std::optional<T> next_as(RelayClient& c, Duration limit = 5s) {
  // Takes exactly one event. One of another type is consumed and lost, not skipped, so a caller
  // also asserts that nothing else came first.
  auto e = next(c, limit);
  if (!e) return std::nullopt;
  if (auto* v = std::get_if<T>(&e->value)) return std::move(*v);
  return std::nullopt;
}

// A raw WebSocket client of our own layer, for what a relay client would never send.
std::unique_ptr<ws::Session> raw_session(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto stream = std::make_unique<ws::Stream>(fd);
  // Set before the upgrade so that a peer that accepts but stays silent cannot hold the handshake
  // for ever.
  stream->set_read_timeout(5s);
  stream->set_write_timeout(5s);
  auto rest = ws::client_upgrade(*stream, {"127.0.0.1", "/anything"});
  if (!rest) return nullptr;
  return std::make_unique<ws::Session>(std::move(stream), ws::Role::Client, std::move(*rest));
}

TEST(FakeRelayServerTest, ForwardsWithTheSourceIdAndDropsUnknownDestinations) {
  auto server = FakeRelayServer::start();
  auto a = join(*server, "a");
  auto b = join(*server, "b");
  EXPECT_EQ(a.instance_address(), server->dial_url());
  ASSERT_TRUE(a.send_transport("b", std::vector<std::uint8_t>{1, 2, 3}));
  // Goes to an id nobody registered. The last check of the test shows that the sender hears
  // nothing about it.
  ASSERT_TRUE(a.send_transport("nobody", std::vector<std::uint8_t>{4}));
  auto t = next_as<RelayEvent::Transport>(b);
  ASSERT_TRUE(t);
  // The receiver sees the hashed id of the sender's key, not the key text.
  EXPECT_EQ(t->from, PeerId::hash_id("a"));
  EXPECT_EQ(t->payload, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(next(a, 100ms));
}

TEST(FakeRelayServerTest, ReportsPresenceToSubscribers) {
  auto server = FakeRelayServer::start();
  auto a = join(*server, "a");
  auto b = join(*server, "b");
  // Subscribed twice while online: two answers. Unsubscribing changes nothing.
  ASSERT_TRUE(a.subscribe_peer_state("b"));
  ASSERT_TRUE(a.subscribe_peer_state("b"));
  ASSERT_TRUE(a.unsubscribe_peer_state("c"));
  for (int i = 0; i < 2; ++i) {
    auto online = next_as<RelayEvent::PeersOnline>(a);
    ASSERT_TRUE(online);
    EXPECT_EQ(online->ids, std::vector<PeerId>{PeerId::hash_id("b")});
  }
  // c is not connected, so the subscription stays unanswered until the `join` below registers it.
  ASSERT_TRUE(a.subscribe_peer_state("c"));
  EXPECT_FALSE(next(a, 100ms));
  auto c = join(*server, "c");
  auto later = next_as<RelayEvent::PeersOnline>(a);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->ids, std::vector<PeerId>{PeerId::hash_id("c")});

  server->signal_peer_offline("b");
  auto offline = next_as<RelayEvent::PeersWentOffline>(a);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->ids, std::vector<PeerId>{PeerId::hash_id("b")});
  // Still registered: frames reach it. A disconnection sends no further notice.
  ASSERT_TRUE(a.send_transport("b", std::vector<std::uint8_t>{9}));
  EXPECT_TRUE(next_as<RelayEvent::Transport>(b));
  RelayClient::close(std::move(c));
  EXPECT_FALSE(next(a, 150ms));
}

TEST(FakeRelayServerTest, SamePeerIdTakesOverAndCloseFrameEnds) {
  auto server = FakeRelayServer::start();
  auto a = join(*server, "a");
  auto first = join(*server, "dup");
  auto second = join(*server, "dup");
  drain(first);  // second's readiness frames, sent while first still held the id
  ASSERT_TRUE(a.send_transport("dup", std::vector<std::uint8_t>{1}));
  EXPECT_TRUE(next_as<RelayEvent::Transport>(second));
  // The older connection is still open here; it has only lost the id, so its silence shows the
  // takeover.
  EXPECT_FALSE(next(first, 100ms));
  // Either connection ending unregisters the id.
  RelayClient::close(std::move(first));
  bool unregistered = false;
  const auto deadline = SteadyClock::now() + 10s;
  // The server handles the close in its own time, so early frames may still reach `second`.
  // Sending repeats until one fails to arrive within 100 ms, although `second` itself never
  // closed.
  while (!unregistered && SteadyClock::now() < deadline) {
    ASSERT_TRUE(a.send_transport("dup", std::vector<std::uint8_t>{2}));
    unregistered = !next_as<RelayEvent::Transport>(second, 100ms);
  }
  EXPECT_TRUE(unregistered);
}

TEST(FakeRelayServerTest, UnauthenticatedClientsAreClosedWithoutAnswer) {
  auto server = FakeRelayServer::start();
  auto session = raw_session(server->port());
  ASSERT_TRUE(session);
  const std::vector<std::uint8_t> ping{1, 2};
  // A ping is answered even before authentication; it is the relay message sent next, in place of
  // Auth, that ends the connection.
  ASSERT_TRUE(session->send(ws::kPing, ping));
  auto pong = session->read_message();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, ws::kPong);
  auto transport = *messages::marshal_transport(PeerId::hash_id("x"), {});
  ASSERT_TRUE(session->send_binary(transport));
  std::optional<ws::ReadError> ended;
  // Tolerates a few messages before the read fails, but not an endless stream. If none of the five
  // reads fails, `ended` stays empty and the comparison below fails.
  for (int i = 0; i < 5 && !ended; ++i) {
    auto m = session->read_message();
    if (!m) ended = m.error();
  }
  EXPECT_EQ(ended, ws::ReadError::Failed);
}

// With a token key, only an unexpired token signed with it is admitted; the rest are closed
// without an answer, so the client's set-up fails.
TEST(FakeRelayServerTest, ATokenKeyAdmitsOnlyTokensSignedWithIt) {
  const std::string_view secret_text = "relay secret";
  const auto key = auth::hash_auth_secret(
      {reinterpret_cast<const std::uint8_t*>(secret_text.data()), secret_text.size()});
  // Issued an hour and a minute ago for an hour.
  async::ManualClock past(async::SteadyTime{},
                          async::WallTime(std::chrono::system_clock::now() - 61min));
  auto binary = [](secret::Bytes token) { return AuthMaterial{AuthMaterial::Binary{token}}; };
  auto plain = [](const char* text) {
    return AuthMaterial{AuthMaterial::PlainSecret{secret::String(text), 1h}};
  };
  const std::vector<std::uint8_t> garbage{1, 2, 3};
  struct Case {
    const char* name;
    AuthMaterial material;
    bool admitted;
  };
  // The refused entries each break one thing. The expired token has the right key, but was issued
  // 61 minutes ago for 60, so it ended a minute ago; "relay secreT" differs from the secret in the
  // case of one letter.
  const Case cases[] = {
      {"the secret", plain("relay secret"), true},
      {"signed with the key", binary(*auth::generate_token_binary(key, 1h)), true},
      {"another secret", plain("relay secreT"), false},
      {"expired", binary(*auth::generate_token_binary(key, 1h, past)), false},
      {"empty", kEmptyToken, false},
      {"not a token", binary(secret::Bytes(garbage)), false},
  };
  auto server = FakeRelayServer::start();
  // Must precede the connections, because without a key even the empty token would be admitted.
  server->require_token_key(key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = RelayClient::connect_with_addresses(
        server->dial_url(), "peer", c.material,
        {*SocketAddress::parse("127.0.0.1", server->port())}, 5s, nullptr);
    EXPECT_EQ(client.has_value(), c.admitted);
  }
}

TEST(FakeRelayServerTest, ClientCloseFrameGetsAWebSocketClose) {
  auto server = FakeRelayServer::start();
  auto session = raw_session(server->port());
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->send_binary(*messages::marshal_auth(PeerId::hash_id("z"), {})));
  auto answer = session->read_message();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data[1], 7);
  // Sent as a binary message, so this is the relay protocol's own close; the server's reply comes
  // one layer down, as a WebSocket close frame without a status code.
  const std::vector<std::uint8_t> close_frame{1, 4};
  ASSERT_TRUE(session->send_binary(close_frame));
  auto closing = session->read_message();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->opcode, ws::kClose);
  EXPECT_TRUE(closing->data.empty());
}

TEST(FakeRelayServerTest, HealthChecksAndStop) {
  auto server = FakeRelayServer::start_with_health_interval(5ms);
  // Connected before `a`, so accepted once `a` is registered; it never sends its upgrade, and
  // stop still ends it at once rather than after the server's upgrade time-out.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server->port());
  // Succeeds without the server's accept: the kernel completes the TCP handshake for a listening
  // socket.
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto a = join(*server, "a");
  // The count advances only through `poll_once`, so the loop has to poll rather than sleep. At one
  // check every 5 ms, three fit easily into the limit.
  const auto deadline = SteadyClock::now() + 5s;
  while (a.health_checks() < 3 && SteadyClock::now() < deadline) ASSERT_TRUE(a.poll_once());
  EXPECT_GE(a.health_checks(), 3u);
  server->stop();
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    auto e = a.poll_once();
    // Either a ServerClose event or a failed read counts as the end, whichever the client meets
    // first.
    ended = !e || (*e && std::holds_alternative<RelayEvent::ServerClose>((*e)->value));
  }
  EXPECT_TRUE(ended);
  pollfd silent_end{silent, POLLIN, 0};
  // End of stream also makes a socket readable, so poll returning 1 does not yet tell a close from
  // data.
  EXPECT_EQ(::poll(&silent_end, 1, 5000), 1);
  char byte;
  // 0 is an orderly close and -1 a reset; a result of 1 would mean that the server had sent a
  // byte.
  EXPECT_LE(::recv(silent, &byte, 1, MSG_DONTWAIT), 0);
  ::close(silent);
  // The listener is gone after the stop, so the connect is refused and the helper returns null.
  EXPECT_FALSE(raw_session(server->port()));
  server->stop();  // again: nothing left to do
}

}  // namespace
}  // namespace orvane::relay_client
