#include "core/relay_client/client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/relay_client/messages.h"
#include "scripted_server.h"
#include "tests/support/alloc_probe/alloc_probe.h"

namespace orvane::relay_client {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::RawPeer;
using testing::ScriptedServer;

// How long a silent server holds a connection: well beyond any bound a test sets on the client's
// own limits, so that a test passing within its bound shows the client gave up by itself.
constexpr std::chrono::milliseconds kServerHold = 60s;

const AuthMaterial kAuth{AuthMaterial::Binary{secret::Bytes(std::vector<std::uint8_t>{1, 2, 3})}};
constexpr std::string_view kUrl = "rel://relay.test:1";

ClientResult<RelayClient> connect_to(const std::vector<SocketAddress>& addresses,
                                     Duration budget = 5s, ProtectHook hook = nullptr,
                                     CancelFlag cancel = nullptr) {
  return RelayClient::connect_with_addresses_until(kUrl, "local-key", kAuth, addresses,
                                                   SteadyClock::now() + budget, hook, cancel);
}

std::vector<std::uint8_t> frame(std::initializer_list<std::uint8_t> head, std::size_t body = 0) {
  std::vector<std::uint8_t> f(head);
  f.resize(f.size() + body, 0x42);
  return f;
}

// Set-up answers by the server after the upgrade and the client's Auth, and the stage they give.
TEST(RelayClientSetupTest, AnswersToAuthGiveTheirStage) {
  struct Case {
    std::string name;
    std::function<void(RawPeer&)> answer;
    std::optional<Stage> stage;  // nothing: connected
  };
  const std::vector<Case> cases = {
      {"health check first", [](RawPeer& p) { p.send_binary(frame({1, 5})); },
       Stage::AuthUnexpected},
      {"ping first",
       [](RawPeer& p) {
         const std::vector<std::uint8_t> data{9, 8, 7};
         p.send_frame(0x9, data);
         auto pong = p.read_frame();
         if (pong && pong->opcode == 0xA && pong->payload == data) {
           p.send_binary(*messages::marshal_auth_response("rel://pinged"));
         }
       },
       std::nullopt},
      {"response of 8192 bytes",
       [](RawPeer& p) { p.send_binary(*messages::marshal_auth_response(std::string(8190, 'u'))); },
       std::nullopt},
      {"response of 8193 bytes",
       [](RawPeer& p) {
         auto f = frame({1, 7}, 8191);
         p.send_binary(f);
       },
       Stage::AuthResponse},
      {"close first", [](RawPeer& p) { p.send_frame(0x8, {}); }, Stage::AuthResponse},
      {"empty auth response", [](RawPeer& p) { p.send_binary(frame({1, 7})); },
       Stage::AuthResponse},
      {"wrong version", [](RawPeer& p) { p.send_binary(frame({2, 7}, 4)); }, Stage::AuthResponse},
      {"hello response", [](RawPeer& p) { p.send_binary(frame({1, 2})); }, Stage::AuthUnexpected},
      {"text then answer",
       [](RawPeer& p) {
         p.send_frame(0x1, frame({'h', 'i'}));
         p.send_binary(*messages::marshal_auth_response("rel://after-text"));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](RawPeer& p) {
      if (!p.upgrade()) return;
      auto auth = p.read_frame();
      if (!auth || auth->payload.size() != 45 || auth->payload[1] != 6) return;
      c.answer(p);
      p.wait_closed(3s);
    });
    auto client = connect_to({server.address()}, 3s);
    if (c.stage) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().stage(), *c.stage);
      EXPECT_EQ(client.error().detail(), "[redacted]");
    } else {
      ASSERT_TRUE(client) << client.error().message();
      if (c.name == "response of 8192 bytes") {
        EXPECT_EQ(client->instance_address(), std::string(8190, 'u'));
      }
    }
  }
}

TEST(RelayClientSetupTest, FailuresBeforeAnyAttempt) {
  // Empty list, a raised cancel flag (before the URL is even looked at), a passed deadline.
  EXPECT_EQ(connect_to({}).error().stage(), Stage::Dial);
  auto raised = std::make_shared<std::atomic<bool>>(true);
  const testing::RefusedPort refused;
  EXPECT_EQ(RelayClient::connect_with_addresses_until("ftp://x", "k", kAuth,
                                                      {refused.address()},
                                                      SteadyClock::now() + 1s, nullptr, raised)
                .error()
                .stage(),
            Stage::Dial);
  EXPECT_EQ(RelayClient::connect_with_addresses_until("ftp://x", "k", kAuth, {}, 
                                                      SteadyClock::now() + 1s, nullptr, nullptr)
                .error()
                .stage(),
            Stage::Url);
  ScriptedServer never([](RawPeer&) {});
  EXPECT_EQ(RelayClient::connect_with_addresses_until(kUrl, "k", kAuth, {never.address()},
                                                      SteadyClock::now() - 1ms, nullptr, nullptr)
                .error()
                .stage(),
            Stage::Dial);
  EXPECT_EQ(never.accepted(), 0);
  // A management token whose signature does not decode fails at the token stage.
  AuthMaterial bad{AuthMaterial::Mgmt{auth::MgmtToken{"not base64", secret::String("p")}}};
  EXPECT_EQ(RelayClient::connect_with_addresses(kUrl, "k", bad, {never.address()}, 1s, nullptr)
                .error()
                .stage(),
            Stage::Token);
  AuthMaterial long_token{AuthMaterial::Binary{secret::Bytes(std::vector<std::uint8_t>(171, 1))}};
  EXPECT_EQ(RelayClient::connect_with_addresses(kUrl, "k", long_token, {never.address()}, 1s,
                                                nullptr)
                .error()
                .stage(),
            Stage::AuthSend);
}

TEST(RelayClientSetupTest, KeepsTheFurthestFailureAcrossAddresses) {
  ScriptedServer health([](RawPeer& p) {
    if (p.upgrade() && p.read_frame()) p.send_binary(frame({1, 5}));
    p.wait_closed(3s);
  });
  ScriptedServer malformed([](RawPeer& p) {
    if (p.upgrade() && p.read_frame()) p.send_binary(frame({1, 7}));
    p.wait_closed(3s);
  });
  const testing::RefusedPort refused;
  EXPECT_EQ(connect_to({refused.address(), health.address()}).error().stage(),
            Stage::AuthUnexpected);
  EXPECT_EQ(connect_to({malformed.address(), refused.address()}).error().stage(),
            Stage::AuthResponse);
}

TEST(RelayClientSetupTest, RefusingHookFailsOnlyThatAttempt) {
  ScriptedServer ok([](RawPeer& p) {
    if (p.upgrade()) p.accept_auth("rel://second");
    p.wait_closed(3s);
  });
  std::vector<int> seen;
  auto hook = std::make_shared<std::function<bool(int)>>([&](int fd) {
    seen.push_back(fd);
    return seen.size() > 1;
  });
  auto client = connect_to({ok.address(), ok.address()}, 5s, hook);
  ASSERT_TRUE(client);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(client->instance_address(), "rel://second");
  EXPECT_EQ(ok.accepted(), 1);
}

TEST(RelayClientSetupTest, BudgetIsSlicedOverTheRemainingAddresses) {
  // Servers that accept and never answer hold each attempt until its slice ends. They hold far
  // longer than the bound below, so only the budget can end the set-up within it.
  ScriptedServer a([](RawPeer& p) { p.wait_closed(kServerHold); });
  ScriptedServer b([](RawPeer& p) { p.wait_closed(kServerHold); });
  ScriptedServer c([](RawPeer& p) { p.wait_closed(kServerHold); });
  const auto start = SteadyClock::now();
  auto client = connect_to({a.address(), b.address(), c.address()}, 900ms);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().stage(), Stage::Dial);
  ASSERT_EQ(a.accept_times().size(), 1u);
  ASSERT_EQ(b.accept_times().size(), 1u);
  ASSERT_EQ(c.accept_times().size(), 1u);
  // Each attempt runs until its share of what is left: a third, then half of the rest.
  EXPECT_GE(b.accept_times()[0] - start, 290ms);
  EXPECT_GE(c.accept_times()[0] - start, 590ms);
  EXPECT_LT(SteadyClock::now() - start, kServerHold / 2);

  // A quick failure leaves its time to the others.
  ScriptedServer d([](RawPeer& p) { p.wait_closed(5s); });
  ScriptedServer e([](RawPeer& p) { p.wait_closed(5s); });
  const testing::RefusedPort refused;
  const auto again = SteadyClock::now();
  (void)connect_to({refused.address(), d.address(), e.address()}, 900ms);
  ASSERT_EQ(e.accept_times().size(), 1u);
  EXPECT_GE(e.accept_times()[0] - again, 420ms);
}

TEST(RelayClientSetupTest, CancelIsSeenQuicklyAtAFullBacklog) {
  testing::FullBacklog backlog;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  ScriptedServer never([](RawPeer& p) { p.wait_closed(kServerHold); });
  std::promise<SteadyClock::time_point> raised;
  std::thread raiser([&] {
    std::this_thread::sleep_for(150ms);
    raised.set_value(SteadyClock::now());
    cancel->store(true);
  });
  auto client = connect_to({backlog.address(), never.address()}, kServerHold, nullptr, cancel);
  const auto ended = SteadyClock::now();
  raiser.join();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().stage(), Stage::Dial);
  // Checked every 10 ms; the bound is far below the budget and leaves slack for a loaded machine.
  EXPECT_LT(ended - raised.get_future().get(), kServerHold / 6);
  EXPECT_EQ(never.accepted(), 0);                       // no further address after a cancel
}

TEST(RelayClientSetupTest, WatchdogUnblocksAStalledTlsHandshake) {
  // A plain server that never speaks TLS: the handshake blocks until the watchdog fires. The
  // bound below leaves room for the trust store's load, slow when the machine is loaded.
  ScriptedServer silent([](RawPeer& p) { p.wait_closed(kServerHold); });
  const auto start = SteadyClock::now();
  auto client = RelayClient::connect_with_addresses_until("rels://relay.test", "k", kAuth,
                                                          {silent.address()},
                                                          start + 300ms, nullptr, nullptr);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().stage(), Stage::Dial);
  EXPECT_LT(SteadyClock::now() - start, kServerHold / 2);
}

// ---- Operations on a connected client ----

struct Connected {
  std::promise<void> done;
  std::shared_future<void> finished = done.get_future().share();
};

TEST(RelayClientOpsTest, ReadTimeOutMidFrameLosesNothing) {
  const PeerId from = PeerId::hash_id("remote");
  std::vector<std::uint8_t> payload(1400);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  // The second half goes out only once the client has timed out on the first.
  std::promise<void> first_sent;
  std::promise<void> timed_out;
  auto rest = timed_out.get_future();
  ScriptedServer server([&](RawPeer& p) {
    if (!p.upgrade() || !p.accept_auth()) return;
    const auto wire = RawPeer::encode(0x2, *messages::marshal_transport(from, payload));
    p.send_raw(std::span(wire).first(wire.size() / 2));
    first_sent.set_value();
    if (rest.wait_for(30s) != std::future_status::ready) return;
    p.send_raw(std::span(wire).subspan(wire.size() / 2));
    p.wait_closed(5s);
  });
  auto client = connect_to({server.address()});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->set_io_timeout(50ms));
  ASSERT_EQ(first_sent.get_future().wait_for(30s), std::future_status::ready);
  int empty_polls = 0;
  std::optional<RelayEvent> event;
  const auto deadline = SteadyClock::now() + 30s;
  while (!event && SteadyClock::now() < deadline) {
    auto polled = client->poll_once();
    ASSERT_TRUE(polled) << polled.error().message();
    if (*polled) {
      event = std::move(*polled);
    } else if (++empty_polls == 1) {
      timed_out.set_value();
    }
  }
  ASSERT_TRUE(event);
  EXPECT_GE(empty_polls, 1);
  auto* t = std::get_if<RelayEvent::Transport>(&event->value);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->from, from);
  EXPECT_EQ(t->payload, payload);
  EXPECT_EQ(client->transport_received(), 1u);
}

TEST(RelayClientOpsTest, ServerFramesMapToEventsOrReadErrors) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> frame;
    std::uint8_t opcode = 0x2;
    enum { None, Transport, Online, Offline, Close, ReadError } expect;
    std::size_t count = 0;  // payload bytes or ids
  };
  const std::vector<Case> cases = {
      {"empty transport", frame({1, 3}, 36), 0x2, Case::Transport, 0},
      {"short transport", frame({1, 3}, 35), 0x2, Case::ReadError},
      {"empty online list", frame({1, 10}), 0x2, Case::Online, 0},
      {"two offline", frame({1, 11}, 72), 0x2, Case::Offline, 2},
      {"ragged peer list", frame({1, 10}, 37), 0x2, Case::ReadError},
      {"auth response late", frame({1, 7}, 3), 0x2, Case::ReadError},
      {"relay close", frame({1, 4}, 5), 0x2, Case::Close},
      {"websocket close", {}, 0x8, Case::Close},
      {"bad version", frame({2, 3}, 36), 0x2, Case::ReadError},
      {"one byte", frame({1}), 0x2, Case::ReadError},
      {"text", frame({'x'}), 0x1, Case::None},
      {"pong", {}, 0xA, Case::None},
      // Dropped alone; see OversizedMessagesAreDroppedAlone.
      {"oversized", frame({1, 3}, 8819), 0x2, Case::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](RawPeer& p) {
      if (!p.upgrade() || !p.accept_auth()) return;
      p.send_frame(c.opcode, c.frame);
      p.wait_closed(5s);
    });
    auto client = connect_to({server.address()});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->set_io_timeout(50ms));
    ClientResult<std::optional<RelayEvent>> got = std::nullopt;
    // A frame already sent arrives within a few reads; "nothing" cases stop after those.
    for (int i = 0; i < 6; ++i) {
      got = client->poll_once();
      if (!got || *got) break;
    }
    if (c.expect == Case::ReadError) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().stage(), Stage::Read);
      continue;
    }
    ASSERT_TRUE(got);
    if (c.expect == Case::None) {
      EXPECT_FALSE(*got);
      continue;
    }
    ASSERT_TRUE(*got);
    const auto& v = (*got)->value;
    switch (c.expect) {
      case Case::Transport:
        EXPECT_EQ(std::get<RelayEvent::Transport>(v).payload.size(), c.count);
        break;
      case Case::Online:
        EXPECT_EQ(std::get<RelayEvent::PeersOnline>(v).ids.size(), c.count);
        break;
      case Case::Offline:
        EXPECT_EQ(std::get<RelayEvent::PeersWentOffline>(v).ids.size(), c.count);
        break;
      case Case::Close:
        EXPECT_TRUE(std::holds_alternative<RelayEvent::ServerClose>(v));
        break;
      default:
        break;
    }
  }
}

// A message past the cap, whole or in fragments with a ping between them, costs that message
// only: the next one, at the cap, arrives on the same connection. Its bytes are never held.
TEST(RelayClientOpsTest, OversizedMessagesAreDroppedAlone) {
  const auto at_cap = frame({1, 3}, messages::kMaxTransportFrame - 2);
  struct Case {
    std::string name;
    std::function<void(RawPeer&)> send_oversized;
  };
  const std::vector<Case> cases = {
      {"one byte past", [](RawPeer& p) { p.send_binary(frame({1, 3}, 8819)); }},
      {"a megabyte",
       [](RawPeer& p) { p.send_binary(frame({1, 3}, std::size_t{1} << 20)); }},
      {"fragments with a ping between",
       [](RawPeer& p) {
         const auto part = frame({1, 3}, 4000);
         const std::vector<std::uint8_t> more(4000, 0x43);
         p.send_frame(0x2, part, false);
         p.send_frame(0x0, more, false);
         p.send_frame(0x9, std::vector<std::uint8_t>{1, 2});
         p.send_frame(0x0, more, true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](RawPeer& p) {
      if (!p.upgrade() || !p.accept_auth()) return;
      c.send_oversized(p);
      p.send_binary(at_cap);
      p.wait_closed(5s);
    });
    auto client = connect_to({server.address()});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->set_io_timeout(50ms));
    support::alloc_probe::Scope cost;
    std::optional<RelayEvent> event;
    for (int i = 0; i < 200 && !event; ++i) {
      auto got = client->poll_once();
      ASSERT_TRUE(got) << "the connection ended at poll " << i;
      if (*got) event = std::move(**got);
    }
    ASSERT_TRUE(event);
    auto* t = std::get_if<RelayEvent::Transport>(&event->value);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->payload.size(), messages::kMaxTransportPayload);
    EXPECT_LT(cost.largest(), std::size_t{64} << 10);
  }
}

TEST(RelayClientOpsTest, HealthChecksSendsAndClose) {
  std::promise<std::vector<Frame>> seen_promise;
  ScriptedServer server([&](RawPeer& p) {
    if (!p.upgrade() || !p.accept_auth()) return;
    p.send_binary(frame({1, 5}));
    std::vector<Frame> seen;
    while (auto f = p.read_frame(3s)) {
      seen.push_back(*f);
      if (f->opcode == 0x8) break;
    }
    seen_promise.set_value(std::move(seen));
  });
  auto client = connect_to({server.address()});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->set_io_timeout(50ms));
  EXPECT_FALSE(client->set_io_timeout(Duration::zero()));
  for (int i = 0; i < 100 && client->health_checks() == 0; ++i) {
    auto polled = client->poll_once();
    ASSERT_TRUE(polled);
    EXPECT_FALSE(*polled);
  }
  EXPECT_EQ(client->health_checks(), 1u);
  ASSERT_TRUE(client->send_transport("remote", std::vector<std::uint8_t>(8782, 1)));
  auto too_long = client->send_transport("remote", std::vector<std::uint8_t>(8783, 1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().stage(), Stage::TransportSend);
  ASSERT_TRUE(client->send_transport("remote", {}));
  ASSERT_TRUE(client->subscribe_peer_state("remote"));
  ASSERT_TRUE(client->unsubscribe_peer_state("remote"));
  EXPECT_EQ(client->transport_sent(), 2u);
  RelayClient::close(std::move(*client));

  auto seen = seen_promise.get_future().get();
  ASSERT_EQ(seen.size(), 7u);
  const PeerId remote = PeerId::hash_id("remote");
  EXPECT_EQ(seen[0].payload, frame({1, 5}));
  EXPECT_EQ(seen[1].payload.size(), 8820u);
  EXPECT_TRUE(std::equal(remote.bytes.begin(), remote.bytes.end(), seen[1].payload.begin() + 2));
  EXPECT_EQ(seen[2].payload.size(), 38u);
  EXPECT_EQ(seen[3].payload[1], 8);
  EXPECT_EQ(seen[4].payload[1], 9);
  EXPECT_EQ(seen[5].payload, frame({1, 4}));
  EXPECT_EQ(seen[6].opcode, 0x8);
  EXPECT_TRUE(seen[6].payload.empty());
}

TEST(RelayClientOpsTest, WaitOnlineCollectsIdsAndDropsTransport) {
  const PeerId target = PeerId::hash_id("target");
  const PeerId other = PeerId::hash_id("other");
  ScriptedServer server([&](RawPeer& p) {
    if (!p.upgrade() || !p.accept_auth()) return;
    auto sub = p.read_frame();
    if (!sub || sub->payload.size() != 38 || sub->payload[1] != 8) return;
    p.send_binary(*messages::marshal_peers_online({&other, 1}));
    p.send_binary(*messages::marshal_transport(target, frame({9})));
    p.send_binary(*messages::marshal_peers_went_offline({&target, 1}));
    const std::vector<PeerId> both{other, target};
    p.send_binary(*messages::marshal_peers_online(both));
    p.send_binary(*messages::marshal_transport(target, frame({7})));
    p.send_binary(frame({1, 4}));
    p.wait_closed(5s);
  });
  auto client = connect_to({server.address()});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->set_io_timeout(50ms));
  ASSERT_TRUE(client->wait_online_and_subscribe("target", 5s));
  auto t = client->recv_transport_until(SteadyClock::now() + 5s);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->payload, frame({7}));
  auto closed = client->recv_transport_until(SteadyClock::now() + 5s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().stage(), Stage::ServerClose);
}

TEST(RelayClientErrorTest, TextFormsShowOnlyTheStage) {
  const auto e = ClientError::stage(Stage::AuthUnexpected, "secret server text");
  EXPECT_EQ(e.detail(), "[redacted]");
  EXPECT_EQ(e.message(), "relay client failed at stage relay_auth_unexpected");
  EXPECT_EQ(e.debug(), R"(ClientError::Stage { stage: AuthUnexpected, detail: "[redacted]" })");
  AuthMaterial m{AuthMaterial::PlainSecret{secret::String("hunter2"), 1s}};
  EXPECT_EQ(m.debug(), "AuthMaterial::PlainSecret([redacted])");
}

}  // namespace
}  // namespace orvane::relay_client
