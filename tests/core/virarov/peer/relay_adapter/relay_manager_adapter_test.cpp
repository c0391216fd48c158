/*
 * Tests the adapter that turns driver commands into relay manager calls and manager events into
 * driver events. The first test puts a scripted manager behind it and checks the exact calls,
 * error texts and drained events. The later ones run real managers against an in-process relay
 * server, with two adapters acting as the two peers. There both sides have to open at the same
 * time, and losses show up only after events are drained, so those tests use a second thread and
 * polling with a deadline.
 */
#include "core/virarov/peer/relay_adapter/relay_manager_adapter.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/relay_client/fake_relay_server.h"

namespace orvane::virarov::peer::relay_mgr {
namespace {

using namespace std::chrono_literals;
namespace dc = model::event::driver_command;
namespace de = model::event::driver_event;

// The manager's surface as a script: each call is recorded and fails when told to.
class FakeManager final : public RelayManagerPort {
 public:
  bool fail = false;
  std::vector<std::string> calls;
  std::vector<ManagerEvent> events;

  // Opening fails in both modes, with a dial error or a closed error, so the script never has to
  // build a PeerConn. The successful open is covered by the tests with a real manager.
  relay_client::ManagerResult<PeerConn> open_conn_or_replace(const std::string& peer,
                                                             const std::string& server) override {
    calls.push_back("open " + peer + " " + server);
    return tl::unexpected(fail ? ManagerError::dial() : ManagerError::closed());
  }
  relay_client::ManagerResult<void> close_conn(const std::string& peer) override {
    return record("close " + peer);
  }
  relay_client::ManagerResult<void> pause_inbound(const std::string& peer) override {
    return record("pause " + peer);
  }
  relay_client::ManagerResult<void> resume_inbound(const std::string& peer) override {
    return record("resume " + peer);
  }
  // The front event is copied out before the erase, which destroys the stored one. An empty queue
  // gives nullopt, which is how a caller knows that the drain is finished.
  std::optional<ManagerEvent> try_recv_event() override {
    if (events.empty()) return std::nullopt;
    auto e = events.front();
    events.erase(events.begin());
    return e;
  }
  std::optional<PeerConn> get_conn(const std::string&) override { return std::nullopt; }
  relay_client::ManagerResult<std::string> instance_address() override {
    return std::string("rels://home");
  }
  void close() override { calls.push_back("close-manager"); }

 private:
  // The call is logged before fail is looked at, so failed commands appear in calls as well. The
  // expected list below depends on that.
  relay_client::ManagerResult<void> record(std::string call) {
    calls.push_back(std::move(call));
    if (fail) return tl::unexpected(ManagerError::not_connected());
    return {};
  }
};

TEST(RelayManagerAdapterTest, CommandsRunOnTheManagerAndFailuresBecomeFixedTexts) {
  auto fake = std::make_shared<FakeManager>();
  RelayManagerAdapter adapter(fake);
  EXPECT_TRUE(adapter.apply_command("p", dc::CloseRelay{}).errors.empty());
  EXPECT_TRUE(adapter.apply_command("p", dc::PauseRelayInbound{}).errors.empty());
  EXPECT_TRUE(adapter.apply_command("p", dc::ResumeRelay{}).errors.empty());
  EXPECT_TRUE(adapter.apply_command("p", dc::CloseAgent{}).errors.empty());
  fake->fail = true;
  struct Case {
    model::event::PeerDriverCommand command;
    const char* error;
  } cases[] = {{dc::OpenRelay{"rels://r"}, "OpenRelay failed"},
               {dc::CloseRelay{}, "CloseRelay failed"},
               {dc::PauseRelayInbound{}, "PauseRelayInbound failed"},
               {dc::ResumeRelay{}, "ResumeRelay failed"}};
  // A failing command gives exactly one error and no events. The text names only the command, so
  // neither the peer, the server address nor the manager's own error shows up in it.
  for (const auto& tc : cases) {
    const auto out = adapter.apply_command("p", tc.command);
    EXPECT_TRUE(out.events.empty());
    EXPECT_EQ(out.errors, std::vector<std::string>{tc.error});
    EXPECT_EQ(log_form(out), "AdapterOutcome { events_len: 0, errors_len: 1 }");
  }
  EXPECT_EQ(fake->calls,
            (std::vector<std::string>{"close p", "pause p", "resume p", "open p rels://r",
                                      "close p", "pause p", "resume p"}));
  // Two events go in and one comes out: ServerLost adds nothing to the drained list, while
  // PeerLost becomes RelayLost for its peer. Draining consumes both, so the second drain is empty.
  fake->events = {ManagerEvent{ManagerEvent::ServerLost{"rels://r", 1}},
                  ManagerEvent{ManagerEvent::PeerLost{"p", 1, true}}};
  const auto drained = adapter.drain_events();
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0].first, "p");
  EXPECT_TRUE(drained[0].second.is<de::RelayLost>());
  EXPECT_TRUE(adapter.drain_events().empty());
  EXPECT_EQ(*adapter.instance_address(), "rels://home");
}

TEST(RelayManagerAdapterTest, ServeProtectedRefusesWithoutAHook) {
  ManagerConfig config;
  config.home_server_url = "rel://127.0.0.1:1";
  const auto refused = RelayManagerAdapter::serve_protected(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ManagerError::Kind::ProtectRequired);
}

// ManagerConfig is filled by position, so the values must follow its field order, key before home.
// The parameters come the other way round, and as both are strings, a swapped call would still
// compile.
ManagerConfig config_for(const std::string& home, const std::string& key) {
  return ManagerConfig{key,
                       relay_client::AuthMaterial{relay_client::AuthMaterial::Binary{
                           secret::Bytes(std::vector<std::uint8_t>{1})}},
                       home,
                       5s,
                       10s,
                       35s,
                       nullptr};
}

TEST(RelayManagerAdapterTest, RealManagerOpensCarriesMaterialAndReportsLoss) {
  auto server = relay_client::FakeRelayServer::start();
  auto a = RelayManagerAdapter::serve(config_for(server->dial_url(), "peer-a-key="));
  auto b = RelayManagerAdapter::serve(config_for(server->dial_url(), "peer-b-key="));
  ASSERT_TRUE(a && b);
  (*a)->set_rosenpass_material("peer-b-key=", model::event::Bytes{9, 9}, std::string("pq-addr"));
  // Each side's open waits for the other to come online, so both run at once.
  auto from_b = std::async(std::launch::async, [&] {
    return (*b)->apply_command("peer-a-key=", dc::OpenRelay{server->dial_url()});
  });
  // A opens on this thread while B opens on the async one. Run one after the other, the first open
  // would wait for a peer that has not started yet.
  const auto out_a = (*a)->apply_command("peer-b-key=", dc::OpenRelay{server->dial_url()});
  const auto out_b = from_b.get();
  ASSERT_EQ(out_a.events.size(), 1u) << (out_a.errors.empty() ? "" : out_a.errors[0]);
  ASSERT_EQ(out_b.events.size(), 1u);
  const auto* ready_a = out_a.events[0].second.get_if<de::RelayReady>();
  ASSERT_NE(ready_a, nullptr);
  EXPECT_EQ(ready_a->info.server_address, server->dial_url());
  // The material A stored for peer-b-key= comes back in A's own RelayReady. B stored none, so its
  // event has no key even though A had one: the material is attached locally by each adapter.
  EXPECT_EQ(ready_a->info.rosenpass_pub_key, (model::event::Bytes{9, 9}));
  EXPECT_EQ(ready_a->info.rosenpass_addr, "pq-addr");
  const auto* ready_b = out_b.events[0].second.get_if<de::RelayReady>();
  EXPECT_FALSE(ready_b->info.rosenpass_pub_key);
  EXPECT_TRUE((*a)->peer_conn("peer-b-key="));
  EXPECT_TRUE((*a)->apply_command("peer-b-key=", dc::PauseRelayInbound{}).errors.empty());
  EXPECT_TRUE((*a)->apply_command("peer-b-key=", dc::ResumeRelay{}).errors.empty());

  // Concurrent commands from several threads are safe.
  std::vector<std::thread> threads;
  // Four threads each do 50 rounds. They write material under different peer names but pause and
  // resume the same connection, so both kinds of state are used concurrently. The index i is
  // captured by value because the loop goes on changing it.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 50; ++j) {
        (*a)->set_rosenpass_material("peer-" + std::to_string(i), model::event::Bytes{1},
                                     std::nullopt);
        (*a)->apply_command("peer-b-key=", dc::PauseRelayInbound{});
        (*a)->apply_command("peer-b-key=", dc::ResumeRelay{});
      }
    });
  }
  for (auto& t : threads) t.join();

  // A closes its side and goes offline at the relay; B's drain reports RelayLost.
  EXPECT_TRUE((*a)->apply_command("peer-b-key=", dc::CloseRelay{}).errors.empty());
  EXPECT_FALSE((*a)->peer_conn("peer-b-key="));
  server->signal_peer_offline("peer-a-key=");
  bool lost = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The loss arrives asynchronously, so B is drained until it appears or 20 seconds pass. Drained
  // events are gone for good, hence every one in a batch is checked and lost stays true once set.
  while (!lost && std::chrono::steady_clock::now() < deadline) {
    for (const auto& [peer, event] : (*b)->drain_events()) {
      lost = lost || (peer == "peer-a-key=" && event.is<de::RelayLost>());
    }
    if (!lost) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(lost);
  (*a)->close();
  (*b)->close();
  // After close, an open must report an error instead of starting a new connection.
  EXPECT_FALSE((*a)->apply_command("peer-b-key=", dc::OpenRelay{server->dial_url()}).errors.empty());
}

// The relay server restarts as another instance: opens naming the old instance redial home and
// meet there, and the adapter reports the new address once, for the session's offers.
TEST(RelayManagerAdapterTest, HomeBackAsAnotherInstanceIsReportedOnceAndOpensByTheOldAddressMeet) {
  const std::string first = "rel://instance-1.relay.test";
  const std::string second = "rel://instance-2.relay.test";
  auto server = relay_client::FakeRelayServer::start_on("127.0.0.1", 0, first);
  // The port is saved while the server still runs, so that its successor can listen on the same
  // one. The managers keep dialing the same url and find an instance with another name there.
  const auto port = server->port();
  const auto url = server->dial_url();
  auto a = RelayManagerAdapter::serve(config_for(url, "peer-a-key="));
  auto b = RelayManagerAdapter::serve(config_for(url, "peer-b-key="));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE((*a)->take_home_move());  // the address the session started with
  server->stop();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (auto* adapter : {&*a, &*b}) {
    // instance_address gives a value until the manager has noticed the loss, and draining in the
    // loop lets the adapter apply it. Both adapters share one deadline.
    while ((*adapter)->instance_address()) {  // until the loss is taken and applied
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      (void)(*adapter)->drain_events();
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_FALSE((*a)->take_home_move());  // home away is no move
  // The stopped server is destroyed before another one starts on its port.
  server.reset();

  auto back = relay_client::FakeRelayServer::start_on("127.0.0.1", port, second);
  auto from_b = std::async(std::launch::async, [&] {
    return (*b)->apply_command("peer-a-key=", dc::OpenRelay{first});
  });
  const auto out_a = (*a)->apply_command("peer-b-key=", dc::OpenRelay{first});
  const auto out_b = from_b.get();
  ASSERT_EQ(out_a.events.size(), 1u) << (out_a.errors.empty() ? "" : out_a.errors[0]);
  ASSERT_EQ(out_b.events.size(), 1u) << (out_b.errors.empty() ? "" : out_b.errors[0]);
  // take_home_move hands out the new address once and is empty afterwards, whereas
  // moved_home_address still returns it after the take. Each adapter keeps its own report, so B
  // can take the move after A did.
  EXPECT_EQ((*a)->take_home_move(), second);
  EXPECT_FALSE((*a)->take_home_move());
  EXPECT_EQ((*a)->moved_home_address(), second);
  EXPECT_EQ((*b)->take_home_move(), second);
  // One byte sent from A to B shows that the two opens met on the same relay, which two RelayReady
  // events alone would not prove.
  ASSERT_TRUE((*a)->peer_conn("peer-b-key=")->send(std::vector<std::uint8_t>{4}));
  auto got = (*b)->peer_conn("peer-a-key=")->recv_timeout(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::uint8_t>{4});
  (*a)->close();
  (*b)->close();
}

}  // namespace
}  // namespace orvane::virarov::peer::relay_mgr
