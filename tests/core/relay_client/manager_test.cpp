#include "core/relay_client/manager.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "core/relay_client/fake_relay_server.h"
#include "lib/secret/encoding.h"
#include "scripted_server.h"

namespace orvane::relay_client {
namespace {

using namespace std::chrono_literals;

const std::string kA = "peer-a-key=";
const std::string kB = "peer-b-key=";

ManagerConfig config_for(const std::string& home, const std::string& key,
                         Duration wait_online = 5s, Duration healthcheck = 35s) {
  return ManagerConfig{key,
                       AuthMaterial{AuthMaterial::Binary{secret::Bytes(std::vector<std::uint8_t>{1})}},
                       home,
                       5s,
                       wait_online,
                       healthcheck,
                       nullptr};
}

std::unique_ptr<RelayManager> serving(const std::string& home, const std::string& key,
                                      Duration wait_online = 5s, Duration healthcheck = 35s) {
  auto m = std::make_unique<RelayManager>(config_for(home, key, wait_online, healthcheck));
  auto served = m->serve();
  EXPECT_TRUE(served) << (served ? "" : served.error().message());
  return m;
}

// Opens a <-> b over `url` from both sides at once (each open waits for the other to show up).
std::pair<PeerConn, PeerConn> open_pair(RelayManager& a, RelayManager& b, const std::string& url) {
  auto from_b = std::async(std::launch::async, [&] { return b.open_conn(kA, url); });
  auto ab = a.open_conn(kB, url);
  auto ba = from_b.get();
  EXPECT_TRUE(ab) << (ab ? "" : ab.error().message());
  EXPECT_TRUE(ba) << (ba ? "" : ba.error().message());
  return {*ab, *ba};
}

template <typename Pred>
bool eventually(Pred pred, Duration limit = 10s) {
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

std::optional<ManagerEvent> next_event(RelayManager& m, Duration limit = 10s) {
  return m.recv_event_timeout(limit);
}

TEST(RelayManagerTest, TwoManagersExchangeTenThousandDatagramsInOrder) {
  auto server = FakeRelayServer::start();
  auto a = serving(server->dial_url(), kA);
  auto b = serving(server->dial_url(), kB);
  ASSERT_TRUE(a->ready() && b->ready());
  EXPECT_EQ(*a->instance_address(), server->dial_url());
  auto [ab, ba] = open_pair(*a, *b, server->dial_url());

  constexpr int kCount = 10'000;
  constexpr int kWindow = 50;  // below the queue's 100, so nothing is dropped however slow
  std::atomic<int> received{0};
  std::thread sender([&, ab = ab] {
    for (int i = 0; i < kCount; ++i) {
      while (i - received.load() >= kWindow) std::this_thread::yield();
      std::vector<std::uint8_t> d(64);
      std::memcpy(d.data(), &i, sizeof i);
      ASSERT_TRUE(ab.send(d));
    }
  });
  for (int i = 0; i < kCount; ++i) {
    auto got = ba.recv_timeout(10s);
    ASSERT_TRUE(got) << "datagram " << i;
    int seq;
    std::memcpy(&seq, got->data(), sizeof seq);
    ASSERT_EQ(seq, i);
    received.store(i + 1);
  }
  sender.join();
}

TEST(RelayManagerTest, ServerStopLosesTheHomeServer) {
  auto server = FakeRelayServer::start();
  auto a = serving(server->dial_url(), kA);
  auto b = serving(server->dial_url(), kB);
  auto [ab, ba] = open_pair(*a, *b, server->dial_url());
  server->stop();
  auto event = next_event(*a);
  ASSERT_TRUE(event);
  // The lost connection's PeerLost follows the ServerLost that closed it.
  ASSERT_TRUE(std::holds_alternative<ManagerEvent::ServerLost>(event->value));
  EXPECT_EQ(std::get<ManagerEvent::ServerLost>(event->value).url, server->dial_url());
  EXPECT_FALSE(a->ready());
  EXPECT_EQ(a->instance_address().error().kind(), ManagerError::Kind::NotConnected);
  EXPECT_TRUE(ab.is_closed());
  EXPECT_FALSE(a->get_conn(kB));
  auto lost = next_event(*a);
  ASSERT_TRUE(lost);
  EXPECT_EQ(std::get<ManagerEvent::PeerLost>(lost->value).peer_key, kB);
  EXPECT_EQ(a->open_conn(kB, server->dial_url()).error().kind(), ManagerError::Kind::NotConnected);
  EXPECT_EQ(ab.send(std::vector<std::uint8_t>{1}).error().kind(), ManagerError::Kind::Closed);
  EXPECT_EQ(a->home_dial_url(), server->dial_url());
}

TEST(RelayManagerTest, HomeServerBackOnItsAddressIsDialledAgainByTheNextOpen) {
  auto server = FakeRelayServer::start();
  const auto port = server->port();
  const auto url = server->dial_url();
  auto a = serving(url, kA);
  auto b = serving(url, kB);
  open_pair(*a, *b, url);
  server->stop();
  for (auto* m : {a.get(), b.get()}) {
    auto event = next_event(*m);
    ASSERT_TRUE(event);
    ASSERT_TRUE(std::holds_alternative<ManagerEvent::ServerLost>(event->value));
  }
  // Nothing answers on the home address yet: the open fails and leaves no home behind.
  EXPECT_EQ(a->open_conn(kB, url).error().kind(), ManagerError::Kind::NotConnected);
  EXPECT_FALSE(a->ready());
  server.reset();

  auto back = FakeRelayServer::start_on("127.0.0.1", port);
  ASSERT_EQ(back->dial_url(), url);
  auto [ab, ba] = open_pair(*a, *b, url);
  EXPECT_TRUE(a->ready() && b->ready());
  EXPECT_EQ(*a->instance_address(), url);
  ASSERT_TRUE(ab.send(std::vector<std::uint8_t>{7}));
  auto got = ba.recv_timeout(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::uint8_t>{7});
  // A closed manager never dials again.
  a->close();
  EXPECT_EQ(a->open_conn(kB, url).error().kind(), ManagerError::Kind::Closed);
}

// A relay server that comes back on the same address as another instance: home is the new
// instance, and the address home had before still names home, for offers sent before the move.
TEST(RelayManagerTest, HomeBackAsAnotherInstanceKeepsItsFormerAddressAsANameOfHome) {
  const std::string first = "rel://instance-1.relay.test";
  const std::string second = "rel://instance-2.relay.test";
  auto server = FakeRelayServer::start_on("127.0.0.1", 0, first);
  const auto port = server->port();
  const auto url = server->dial_url();
  // Pre-resolved as the session makes it: only the home URL has addresses, so an instance
  // address is never dialled as a server of its own.
  const ResolvedMap resolved{{url, {*SocketAddress::parse("127.0.0.1", port)}}};
  RelayManager a(config_for(url, kA), resolved, true);
  RelayManager b(config_for(url, kB), resolved, true);
  ASSERT_TRUE(a.serve() && b.serve());
  EXPECT_EQ(*a.instance_address(), first);
  EXPECT_EQ(a.home_moves(), 0u);
  open_pair(a, b, first);
  server->stop();
  for (auto* m : {&a, &b}) {
    auto event = next_event(*m);
    ASSERT_TRUE(event);
    ASSERT_TRUE(std::holds_alternative<ManagerEvent::ServerLost>(event->value));
  }
  // While home is away its last address still leads to home, so an open through it dials home
  // again; a stranger's address does not.
  EXPECT_EQ(a.home_dial_url_for_reuse(first), url);
  EXPECT_FALSE(a.home_dial_url_for_reuse(second));
  server.reset();

  auto back = FakeRelayServer::start_on("127.0.0.1", port, second);
  ASSERT_EQ(back->dial_url(), url);
  // Both still name the old instance: each open redials home and runs on the home worker.
  auto [ab, ba] = open_pair(a, b, first);
  EXPECT_TRUE(a.ready() && b.ready());
  EXPECT_EQ(*a.instance_address(), second);
  EXPECT_EQ(a.home_moves(), 1u);
  ASSERT_TRUE(ab.send(std::vector<std::uint8_t>{9}));
  EXPECT_EQ(*ba.recv_timeout(10s), std::vector<std::uint8_t>{9});
  // The new address and the former one both name home; the new one alone names a live home
  // to a peer that asks by it, and the former one still does for late offers.
  EXPECT_EQ(a.home_dial_url_for_reuse(second), url);
  EXPECT_EQ(a.home_dial_url_for_reuse(first), url);
  EXPECT_FALSE(a.home_dial_url_for_reuse("rel://instance-3.relay.test"));
  auto ab_new = a.open_conn_or_replace(kB, second);
  ASSERT_TRUE(ab_new) << ab_new.error().message();
  EXPECT_EQ(ab_new->worker(), ab.worker());
  // A close forgets every name of home.
  a.close();
  EXPECT_FALSE(a.home_dial_url_for_reuse(first));
  EXPECT_FALSE(a.home_dial_url_for_reuse(second));
}

TEST(RelayManagerTest, PeerGoingOfflineIsLostAndRemoved) {
  auto server = FakeRelayServer::start();
  auto a = serving(server->dial_url(), kA);
  auto b = serving(server->dial_url(), kB);
  auto [ab, ba] = open_pair(*a, *b, server->dial_url());
  server->signal_peer_offline(kB);
  auto event = next_event(*a);
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<ManagerEvent::PeerLost>(event->value).peer_key, kB);
  EXPECT_FALSE(a->get_conn(kB));
  EXPECT_TRUE(ab.is_closed());
  EXPECT_EQ(ab.recv_timeout(1s).error(), InboundRecvError::Disconnected);
  EXPECT_TRUE(a->ready());
}

TEST(RelayManagerTest, EverySpellingOfTheHomeServerUsesTheHomeWorker) {
  const std::string instance = "rel://instance.relay.test";
  auto server = FakeRelayServer::start_with_instance_url(instance);
  auto a = serving(server->dial_url(), kA);
  auto b = serving(server->dial_url(), kB);
  auto c = serving(server->dial_url(), "peer-c-key=");
  EXPECT_EQ(*a->instance_address(), instance);
  // a reaches b by the home dial URL and c by the instance URL: both on the one home worker, so
  // no second connection under a's own PeerId takes a's registration over.
  auto [ab, ba] = open_pair(*a, *b, server->dial_url());
  auto from_c = std::async(std::launch::async, [&] { return c->open_conn(kA, instance); });
  auto ac = a->open_conn("peer-c-key=", instance);
  ASSERT_TRUE(ac && from_c.get());
  EXPECT_EQ(ab.worker(), ac->worker());
  ASSERT_TRUE(ba.send(std::vector<std::uint8_t>{6}));
  EXPECT_EQ(*ab.recv_timeout(10s), std::vector<std::uint8_t>{6});
  // Reuse of the home URL is only for managers with pre-resolved addresses.
  EXPECT_FALSE(a->home_dial_url_for_reuse(instance));
}

TEST(RelayManagerTest, OverLongSendFailsAloneAndKeepsTheConnection) {
  auto server = FakeRelayServer::start();
  auto a = serving(server->dial_url(), kA);
  auto b = serving(server->dial_url(), kB);
  auto [ab, ba] = open_pair(*a, *b, server->dial_url());
  auto too_long = ab.send(std::vector<std::uint8_t>(8783, 1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), ManagerError::Kind::Client);
  EXPECT_EQ(too_long.error().client_error()->stage(), Stage::TransportSend);
  EXPECT_EQ(too_long.error().message(), "relay client failed at stage relay_transport_send");
  ASSERT_TRUE(ab.send(std::vector<std::uint8_t>(8782, 2)));
  auto got = ba.recv_timeout(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 8782u);
  EXPECT_TRUE(a->ready());
  EXPECT_FALSE(a->try_recv_event());
}

}  // namespace
}  // namespace orvane::relay_client

namespace orvane::relay_client {
namespace {

TEST(RelayManagerTest, LatePeerLostFromAnOldWorkerIsNeitherAppliedNorReturned) {
  auto home = FakeRelayServer::start();
  auto foreign = FakeRelayServer::start();
  auto a = serving(home->dial_url(), kA);
  auto b = serving(home->dial_url(), kB);
  auto [ab, ba] = open_pair(*a, *b, foreign->dial_url());
  foreign->signal_peer_offline(kB);
  // The foreign worker has dropped b (closing its queue) and reported it; the event waits.
  ASSERT_TRUE(eventually([&ab = ab] { return ab.queue()->closed(); }));
  auto from_b = std::async(std::launch::async, [&] { return b->open_conn_or_replace(kA, home->dial_url()); });
  auto renewed = a->open_conn_or_replace(kB, home->dial_url());
  ASSERT_TRUE(renewed && from_b.get());
  EXPECT_NE(renewed->worker(), ab.worker());
  EXPECT_FALSE(a->recv_event_timeout(300ms));
  auto current = a->get_conn(kB);
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->is_closed());
  ASSERT_TRUE(current->send(std::vector<std::uint8_t>{3}));
}

TEST(RelayManagerTest, ForeignServerLossTakesOnlyItsOwnConnections) {
  auto home = FakeRelayServer::start();
  auto foreign = FakeRelayServer::start();
  auto a = serving(home->dial_url(), kA);
  auto b = serving(home->dial_url(), kB);
  auto c = serving(home->dial_url(), "peer-c-key=");
  auto [ab, ba] = open_pair(*a, *b, foreign->dial_url());
  auto from_c = std::async(std::launch::async, [&] { return c->open_conn(kA, home->dial_url()); });
  auto ac = a->open_conn("peer-c-key=", home->dial_url());
  ASSERT_TRUE(ac && from_c.get());
  foreign->stop();
  std::vector<ManagerEvent> events;
  ASSERT_TRUE(eventually([&] {
    while (auto e = a->try_recv_event()) events.push_back(*e);
    return events.size() >= 2;
  }));
  EXPECT_TRUE(a->ready());
  EXPECT_TRUE(ab.is_closed());
  EXPECT_FALSE(ac->is_closed());
  EXPECT_TRUE(a->get_conn("peer-c-key="));
  EXPECT_FALSE(a->get_conn(kB));
}

TEST(RelayManagerTest, OpensOfOnePeerShareOneConnectionAndReplaceClosesTheOld) {
  auto server = FakeRelayServer::start();
  auto a = serving(server->dial_url(), kA);
  auto b = serving(server->dial_url(), kB);
  auto first = std::async(std::launch::async, [&] { return a->open_conn(kB, server->dial_url()); });
  auto second = std::async(std::launch::async, [&] { return a->open_conn(kB, server->dial_url()); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(b->open_conn(kA, server->dial_url()));
  auto one = first.get();
  auto two = second.get();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->queue(), two->queue());

  auto replaced = a->open_conn_or_replace(kB, server->dial_url());
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(one->is_closed());
  EXPECT_NE(replaced->queue(), one->queue());
  EXPECT_EQ(one->send(std::vector<std::uint8_t>{1}).error().kind(), ManagerError::Kind::Closed);
  EXPECT_TRUE(one->close());  // a second close succeeds at once

  ASSERT_TRUE(a->pause_inbound(kB));
  EXPECT_TRUE(replaced->inbound_paused());
  ASSERT_TRUE(a->resume_inbound(kB));
  EXPECT_EQ(a->pause_inbound("unknown").error().kind(), ManagerError::Kind::NotConnected);
  ASSERT_TRUE(a->close_conn(kB));
  EXPECT_TRUE(replaced->is_closed());
  EXPECT_TRUE(a->close_conn(kB));
}

TEST(RelayManagerTest, OnlineWaitsExpireAndFailures) {
  auto server = FakeRelayServer::start();
  auto a = serving(server->dial_url(), kA, 200ms);
  auto waited = a->open_conn("nobody", server->dial_url());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), ManagerError::Kind::Worker);
  EXPECT_EQ(waited.error().message(), "relay worker stopped");
  EXPECT_FALSE(a->get_conn("nobody"));
  EXPECT_EQ(a->open_conn("x", "ftp://nowhere").error().kind(), ManagerError::Kind::Dial);

  RelayManager empty(config_for("", kA));
  EXPECT_EQ(empty.serve().error().kind(), ManagerError::Kind::Dial);
  EXPECT_EQ(empty.open_conn(kB, "rel://x").error().kind(), ManagerError::Kind::NotConnected);

  ResolvedMap resolved{{server->dial_url(), {}}};
  RelayManager only(config_for(server->dial_url(), kA), resolved, true);
  EXPECT_EQ(only.serve().error().kind(), ManagerError::Kind::Dial);
  ResolvedMap good{{server->dial_url(), {*SocketAddress::parse("127.0.0.1", server->port())}}};
  RelayManager pinned(config_for(server->dial_url(), kA), good, true);
  ASSERT_TRUE(pinned.serve());
  EXPECT_EQ(*pinned.home_dial_url_for_reuse(server->dial_url()), server->dial_url());
  EXPECT_FALSE(pinned.home_dial_url_for_reuse("rel://elsewhere"));
}

// The worker's read waits for the health check's deadline itself (no polling interval), and a
// reader waiting elsewhere hears of the loss through the listener.
TEST(RelayManagerTest, SilentServerIsLostAfterTheHealthCheckTimeOut) {
  auto server = FakeRelayServer::start_with_health_interval(std::chrono::hours(1));
  auto a = serving(server->dial_url(), kA, 5s, 300ms);
  std::atomic<int> heard{0};
  a->set_event_listener([&heard] { ++heard; });
  auto event = next_event(*a);
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<ManagerEvent::ServerLost>(event->value));
  EXPECT_FALSE(a->ready());
  EXPECT_TRUE(eventually([&] { return heard.load() > 0; }));
  a->set_event_listener(nullptr);

  // Checks every 20 ms keep a 1-second limit from ever running out.
  auto healthy = FakeRelayServer::start_with_health_interval(20ms);
  auto b = serving(healthy->dial_url(), kB, 5s, 1s);
  EXPECT_FALSE(b->recv_event_timeout(1500ms));
  EXPECT_TRUE(b->ready());
}

TEST(RelayManagerTest, CloseEndsEverythingOnce) {
  auto server = FakeRelayServer::start();
  auto a = serving(server->dial_url(), kA);
  auto b = serving(server->dial_url(), kB);
  auto [ab, ba] = open_pair(*a, *b, server->dial_url());
  a->close();
  a->close();
  EXPECT_TRUE(ab.is_closed());
  EXPECT_FALSE(a->ready());
  EXPECT_FALSE(a->get_conn(kB));
  EXPECT_EQ(a->open_conn(kB, server->dial_url()).error().kind(), ManagerError::Kind::Closed);
  EXPECT_EQ(a->serve().error().kind(), ManagerError::Kind::Closed);
  EXPECT_EQ(a->instance_address().error().kind(), ManagerError::Kind::NotConnected);
  EXPECT_TRUE(a->home_dial_url().empty());
  EXPECT_EQ(a->configured_home_url(), server->dial_url());
  // The worker's own ServerLost stays readable after the close.
  EXPECT_TRUE(eventually([&] { return a->try_recv_event().has_value(); }));
  EXPECT_EQ(ab.send(std::vector<std::uint8_t>{1}).error().kind(), ManagerError::Kind::Closed);
}

TEST(RelayManagerTest, OpenGetCloseFromEightThreads) {
  auto server = FakeRelayServer::start();
  auto a = serving(server->dial_url(), kA);
  std::vector<std::unique_ptr<RelayManager>> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(serving(server->dial_url(), "peer-" + std::to_string(i)));
  std::vector<std::future<bool>> others;
  for (auto& p : peers) {
    others.push_back(std::async(std::launch::async, [&p, &server] {
      return p->open_conn(kA, server->dial_url()).has_value();
    }));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const std::string key = "peer-" + std::to_string((t + round) % 4);
        auto conn = a->open_conn(key, server->dial_url());
        if (!conn) {
          // The ways an open can lose here, both to another thread's close of the same peer:
          // the close reached the worker while the open waited for the peer to be online
          // (answered Closed), or between the open's answer and its queue look-up (Worker).
          const auto kind = conn.error().kind();
          if (kind != ManagerError::Kind::Worker && kind != ManagerError::Kind::Closed) {
            ADD_FAILURE() << conn.error().message();
            ++failures;
          }
          continue;
        }
        if (auto got = a->get_conn(key); got && !got->is_closed()) (void)got->send(std::vector<std::uint8_t>{1});
        if (round % 3 == t % 3) (void)a->close_conn(key);
        (void)a->try_recv_event();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& o : others) EXPECT_TRUE(o.get());
  EXPECT_EQ(failures.load(), 0);
  // Consistent afterwards: every peer opens and carries a datagram.
  for (int i = 0; i < 4; ++i) {
    auto conn = a->open_conn("peer-" + std::to_string(i), server->dial_url());
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->send(std::vector<std::uint8_t>{2}));
  }
  a->close();
}

TEST(RelayManagerRecordsTest, TextFormsNeverShowSecretsOrAddresses) {
  const std::string planted = "PLANTED-relay-token-4f1c";
  ManagerConfig config = config_for("rels://secret-relay.internal:443", kA);
  config.auth = AuthMaterial{AuthMaterial::Mgmt{auth::MgmtToken{
      secret::base64_encode(std::vector<std::uint8_t>(32, 9)), secret::String(planted)}}};
  config.protect = std::make_shared<std::function<bool(int)>>([](int) { return true; });
  const std::string text = config.debug();
  EXPECT_NE(text.find(kA), std::string::npos);
  EXPECT_NE(text.find("Some(\"<hook>\")"), std::string::npos);
  EXPECT_NE(text.find("AuthMaterial::Mgmt([redacted])"), std::string::npos);
  EXPECT_EQ(text.find(planted), std::string::npos);
  EXPECT_EQ(text.find("secret-relay"), std::string::npos);
  ResolvedRelayEndpoint endpoint{"rels://secret-relay.internal",
                                 {*SocketAddress::parse("192.0.2.7", 443)}};
  EXPECT_EQ(endpoint.debug().find("secret-relay"), std::string::npos);
  EXPECT_EQ(endpoint.debug().find("192.0.2.7"), std::string::npos);

  // A failed set-up with the planted token: the errors carry none of it.
  RelayManager m(config);
  auto served = m.serve();
  ASSERT_FALSE(served);
  for (const auto& s : {served.error().message(), served.error().debug(), served.error().detail()}) {
    EXPECT_EQ(s.find(planted), std::string::npos);
    EXPECT_EQ(s.find("secret-relay"), std::string::npos);
  }
  EXPECT_EQ(served.error().debug(), "ManagerError(\"Dial\")");
  EXPECT_EQ(ManagerError::worker("peer went offline while waiting").message(), "relay worker stopped");
  EXPECT_EQ(ManagerError::client(ClientError::stage(Stage::Read)).debug(), "ManagerError(\"Client\")");
}

}  // namespace
}  // namespace orvane::relay_client


namespace orvane::relay_client {
namespace {

TEST(RelayManagerTest, SendsAfterAResetFailAndTheServerIsLost) {
  const PeerId remote = PeerId::hash_id(kB);
  testing::ScriptedServer server([&](testing::RawPeer& p) {
    if (!p.upgrade() || !p.accept_auth()) return;
    auto subscribe = p.read_frame();
    if (!subscribe) return;
    p.send_binary(*messages::marshal_peers_online({&remote, 1}));
    auto first = p.read_frame();  // one datagram arrives, then the connection is reset
    const linger reset{1, 0};
    ::setsockopt(p.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  });
  const std::string url = "rel://127.0.0.1:" + std::to_string(server.port());
  auto a = serving(url, kA);
  auto conn = a->open_conn(kB, url);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send(std::vector<std::uint8_t>{1}));
  ManagerResult<void> sent;
  const auto deadline = SteadyClock::now() + 10s;
  while (sent && SteadyClock::now() < deadline) {
    sent = conn->send(std::vector<std::uint8_t>{2});
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().kind() == ManagerError::Kind::Worker ||
              sent.error().kind() == ManagerError::Kind::Client)
      << sent.error().debug();
  auto event = next_event(*a);
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<ManagerEvent::ServerLost>(event->value));
  EXPECT_FALSE(a->ready());
}

}  // namespace
}  // namespace orvane::relay_client
