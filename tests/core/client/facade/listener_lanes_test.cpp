// Listener lanes and the platform adapter's hooks: replay order, admission bounds with a blocked
// listener, revision marks, epochs, address reports and host failures.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "core/client/facade/platform_adapter.h"
#include "lib/log/log.h"

namespace orvane::facade {
namespace {

using namespace std::chrono_literals;
namespace vp = virarov::model::platform;

// Records calls; can hold the worker inside a call until released.
class Listener final : public ConnectionListener {
 public:
  void on_address_changed(const std::string& fqdn, const std::string& ip) override {
    add("address " + fqdn + " " + ip);
  }
  void on_connected() override { add("connected"); }
  void on_connecting() override { add("connecting"); }
  void on_disconnecting() override { add("disconnecting"); }
  void on_disconnected() override { add("disconnected"); }
  void on_peers_list_changed(std::int64_t n) override { add("peers " + std::to_string(n)); }
  void on_policy_verified() override { add("policy"); }

  // Arm this before the listener is set, because the worker may deliver its first replay event at
  // once. The hold covers whichever call comes next and stays on until release().
  void hold_next() {
    std::lock_guard guard(lock_);
    hold_ = true;
  }
  // Waits until the worker is inside a held call.
  bool wait_held() {
    // Gives false after 20 seconds instead of hanging, so callers assert on the result before
    // relying on the worker being stuck.
    std::unique_lock guard(lock_);
    return cv_.wait_for(guard, 20s, [&] { return inside_; });
  }
  void release() {
    std::lock_guard guard(lock_);
    hold_ = false;
    cv_.notify_all();
  }
  // Returns a copy of the whole history, not just the first count events. After a timeout it
  // returns what there is, so a missing event shows up as a failed comparison and not as a hang.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock guard(lock_);
    cv_.wait_for(guard, 20s, [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<std::string> events() {
    std::lock_guard guard(lock_);
    return events_;
  }

 private:
  // The event is recorded before the call blocks, so a held call already appears in events().
  // Waiting on cv_ gives lock_ back, which lets the test thread read the history and call
  // release() meanwhile.
  void add(std::string event) {
    std::unique_lock guard(lock_);
    events_.push_back(std::move(event));
    cv_.notify_all();
    if (hold_) {
      inside_ = true;
      cv_.notify_all();
      cv_.wait(guard, [&] { return !hold_; });
      inside_ = false;
    }
  }
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  bool hold_ = false;
  bool inside_ = false;
};

// Host whose error texts contain the word "secret", so that the log test can search for any of it
// leaking through the adapter.
class HostPlatform final : public orvane::Platform {
 public:
  // The descriptor picks the outcome: negative throws, even is accepted (4), odd is refused (3).
  bool protect_socket(std::int32_t fd) override {
    if (fd < 0) throw std::runtime_error("host secret in protect");
    return fd % 2 == 0;
  }
  // Mode 1 throws, mode 2 returns an error value, and any other mode hands back descriptor, which
  // may itself be set to an unusable value.
  tl::expected<std::int32_t, OrvaneError> configure_tunnel(const types::TunnelConfig&) override {
    if (mode == 1) throw std::runtime_error("host secret in configure");
    if (mode == 2) return tl::unexpected(OrvaneError::Configuration("host secret refusal"));
    return descriptor;
  }
  void on_state_change(types::SessionState) override { throw std::runtime_error("state"); }
  void on_peers_update(const std::vector<types::PeerInfo>&) override {}
  void on_networks_update(const std::vector<types::NetworkInfo>&) override {}
  int mode = 0;
  std::int32_t descriptor = 7;
};

// Builds a Connected status in which only the revision and the epoch vary, so a refusal can be
// traced to one of those two or to the lane itself.
ListenerEvent status(std::uint64_t revision, std::uint64_t epoch = 0) {
  return ListenerEvent{listener_event::Status{revision, vp::SessionState::Connected}, 1, epoch};
}

TEST(ListenerLane, AdmissionRules) {
  // The admission function is called on a bare lane state with no worker draining it, so the queue
  // sizes below are exact.
  ListenerLaneState lane;
  // A blocked worker leaves 63 places to address, status and peer-count events.
  for (std::uint64_t i = 1; i <= 63; ++i) EXPECT_TRUE(enqueue_listener_event(lane, status(i)));
  // Revision 64 is newer than the 63 before it, so it is refused for lack of room and not for its
  // age.
  EXPECT_FALSE(enqueue_listener_event(lane, status(64)));
  EXPECT_FALSE(
      enqueue_listener_event(lane, ListenerEvent{listener_event::AddressChanged{"a", "b"}, 1, 0}));
  // The held-back place takes the epoch's policy-verified event; a second one is coalesced.
  EXPECT_TRUE(enqueue_listener_event(lane, ListenerEvent{listener_event::PolicyVerified{}, 1, 0}));
  EXPECT_EQ(lane.queue.size(), 64u);
  // Coalescing reports success although nothing is queued, which is why the size is checked again.
  EXPECT_TRUE(enqueue_listener_event(lane, ListenerEvent{listener_event::PolicyVerified{}, 1, 0}));
  EXPECT_EQ(lane.queue.size(), 64u);
  // Once accepted, every kind may use all 64 places.
  lane.queue.pop_front();
  // The pop leaves 63 events. The same kind of event that was refused at 63 above is now taken as
  // the 64th, because the place no longer has to be kept for the policy event.
  EXPECT_TRUE(enqueue_listener_event(lane, status(65)));
  EXPECT_EQ(lane.queue.size(), 64u);

  // A new, nearly empty lane, so none of the refusals below can come from a full queue.
  ListenerLaneState fresh;
  EXPECT_TRUE(enqueue_listener_event(fresh, status(5)));
  EXPECT_FALSE(enqueue_listener_event(fresh, status(5)));  // not newer
  EXPECT_FALSE(enqueue_listener_event(fresh, status(4)));
  // Revision 6 would be new enough, so the epoch alone explains this refusal; likewise 7 below
  // fails only because the lane is closed.
  EXPECT_FALSE(enqueue_listener_event(fresh, status(6, 1)));  // another epoch
  fresh.closed = true;
  EXPECT_FALSE(enqueue_listener_event(fresh, status(7)));
}

TEST(ListenerLane, AddressSnapshot) {
  // The prefix length is cut off at the slash. An address without one passes unchanged, and an
  // empty name is accepted.
  EXPECT_EQ(address_snapshot("peer.example", "100.64.0.1/16"),
            std::make_pair(std::string("peer.example"), std::string("100.64.0.1")));
  EXPECT_EQ(address_snapshot("", "100.64.0.1"),
            std::make_pair(std::string(), std::string("100.64.0.1")));
  // Without an address there is no snapshot, even when a name is known; "/16" counts as empty
  // because nothing stands before the slash.
  EXPECT_FALSE(address_snapshot("peer.example", "").has_value());
  EXPECT_FALSE(address_snapshot("peer.example", "/16").has_value());
}

// The members are initialised in declaration order and each needs the one before it: the adapter
// takes the host, and the hooks come from the adapter.
class Adapter : public ::testing::Test {
 protected:
  std::shared_ptr<HostPlatform> host = std::make_shared<HostPlatform>();
  std::shared_ptr<PlatformAdapter> adapter = std::make_shared<PlatformAdapter>(host);
  vp::PlatformCacheHooks hooks = adapter->dispatcher_cache_hooks();
  std::vector<std::weak_ptr<Listener>> listeners;

  // Only a weak pointer is kept here, so the fixture can watch a listener's lifetime without
  // prolonging it.
  std::shared_ptr<Listener> make_listener() {
    auto listener = std::make_shared<Listener>();
    listeners.push_back(listener);
    return listener;
  }

  // The detached workers let go of their listeners once their lanes close; wait for that, so
  // nothing of a test is still alive when the process ends.
  void TearDown() override {
    // The hooks and the adapter go first so that neither keeps a lane open during the wait. The
    // test's own listener pointers are already gone, since they were locals of the test body. One
    // 20-second deadline is shared by all listeners.
    hooks = vp::PlatformCacheHooks{};
    adapter.reset();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (const auto& listener : listeners) {
      while (!listener.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_TRUE(listener.expired());
    }
  }

  static std::vector<vp::PeerInfo> peers(std::size_t n) {
    std::vector<vp::PeerInfo> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i].public_key = "key-" + std::to_string(i);
    return out;
  }
};

TEST_F(Adapter, ReplayOnAFreshClient) {
  auto listener = make_listener();
  adapter->set_connection_listener(listener);
  // With no reports so far the replay still gives a state and a peer count, but no address.
  EXPECT_EQ(listener->wait_for(2), (std::vector<std::string>{"disconnected", "peers 0"}));
}

TEST_F(Adapter, ReplayWhileConnectedThenLaterChanges) {
  hooks.store_local_address("me.example", "100.64.0.7/16");
  hooks.state(vp::SessionState::Connected);
  hooks.peers(peers(3));
  auto listener = make_listener();
  adapter->set_connection_listener(listener);
  // NeedsLogin has no callback of its own and reaches the listener as "disconnected".
  hooks.state(vp::SessionState::NeedsLogin);
  adapter->on_policy_verified();
  EXPECT_EQ(listener->wait_for(5),
            (std::vector<std::string>{"address me.example 100.64.0.7", "connected", "peers 3",
                                      "disconnected", "policy"}));
  // The peer change after this call acts as a marker: a second policy event would have been queued
  // ahead of it and taken the sixth place.
  adapter->on_policy_verified();
  hooks.peers(peers(4));
  EXPECT_EQ(listener->wait_for(6).back(), "peers 4");  // the second policy event is not delivered
}

TEST_F(Adapter, AddressDeliveriesOvertakenByANewerAddressAreDropped) {
  auto listener = make_listener();
  adapter->set_connection_listener(listener);
  // Lets the replay finish before any address is stored, so the address seen later can only come
  // from a delivery.
  listener->wait_for(2);
  // Both addresses are stored before either is delivered, so the first delivery is already out of
  // date when it arrives. The repeated delivery of the second address adds no event either.
  hooks.store_local_address("a.example", "100.64.0.1/16");
  hooks.store_local_address("b.example", "100.64.0.2/16");
  hooks.deliver_local_address("a.example", "100.64.0.1/16");
  hooks.deliver_local_address("b.example", "100.64.0.2/16");
  hooks.deliver_local_address("b.example", "100.64.0.2/16");
  hooks.state(vp::SessionState::Connecting);
  EXPECT_EQ(listener->wait_for(4),
            (std::vector<std::string>{"disconnected", "peers 0", "address b.example 100.64.0.2",
                                      "connecting"}));
}

TEST_F(Adapter, ABlockedListenerDelaysOnlyItsOwnLaneAndAnEpochClearsIt) {
  auto listener = make_listener();
  listener->hold_next();
  adapter->set_connection_listener(listener);
  ASSERT_TRUE(listener->wait_held());  // inside "disconnected"; "peers 0" still queued
  // 70 reports are more than the 64 places of a lane, so this also shows that a full queue does
  // not stall the reporting thread.
  for (int i = 0; i < 70; ++i) hooks.state(vp::SessionState::Connected);  // never blocks
  hooks.peers(peers(3));
  // The snapshot hook drops the old epoch's backlog and reports the emptied peer list.
  hooks.new_epoch();
  EXPECT_TRUE(adapter->peers()->empty());
  hooks.state(vp::SessionState::Connecting);
  listener->release();
  // None of the queued "connected" events nor "peers 3" survives the epoch change; "disconnected"
  // was already being delivered when it happened.
  EXPECT_EQ(listener->wait_for(3),
            (std::vector<std::string>{"disconnected", "peers 0", "connecting"}));
}

TEST_F(Adapter, QueueFullDropsTheNewestEvents) {
  auto listener = make_listener();
  listener->hold_next();
  adapter->set_connection_listener(listener);
  ASSERT_TRUE(listener->wait_held());
  // One replay event is still queued: 62 more fit before the policy place.
  for (int i = 0; i < 70; ++i) hooks.state(vp::SessionState::Connected);
  adapter->on_policy_verified();
  listener->release();
  // 65 is the held "disconnected", "peers 0", 62 of the 70 "connected" events and the policy
  // event. That puts the last "connected" at index 63 and the policy event at 64; the other 8
  // reports were dropped.
  const auto events = listener->wait_for(65);
  ASSERT_EQ(events.size(), 65u);
  EXPECT_EQ(events[1], "peers 0");
  EXPECT_EQ(events[63], "connected");
  EXPECT_EQ(events[64], "policy");
}

TEST_F(Adapter, RemovingOrReplacingTheListener) {
  auto first = make_listener();
  first->hold_next();
  adapter->set_connection_listener(first);
  ASSERT_TRUE(first->wait_held());
  // Queued behind the first listener's held call. The second listener learns the same state from
  // its own replay.
  hooks.state(vp::SessionState::Connected);
  auto second = make_listener();
  adapter->set_connection_listener(second);
  EXPECT_EQ(second->wait_for(2), (std::vector<std::string>{"connected", "peers 0"}));
  first->release();
  adapter->remove_connection_listener();
  hooks.state(vp::SessionState::Idle);
  hooks.peers(peers(1));
  // An event that must not come cannot be waited for, so a stray delivery gets a short time to
  // show itself.
  std::this_thread::sleep_for(20ms);
  // The call in progress completed; nothing queued for the old lane was delivered.
  EXPECT_EQ(first->events(), (std::vector<std::string>{"disconnected"}));
  EXPECT_EQ(second->events().size(), 2u);
}

TEST_F(Adapter, WorkerNumbersCountEveryAttempt) {
  std::vector<std::uint64_t> numbers;
  auto refusing =
      std::make_shared<PlatformAdapter>(host, [&](std::uint64_t n, std::shared_ptr<ListenerLane>) {
        numbers.push_back(n);
        return false;
      });
  refusing->set_connection_listener(make_listener());
  refusing->set_connection_listener(make_listener());
  ASSERT_EQ(numbers.size(), 2u);
  // Only the step between the two numbers is checked, so the test does not depend on where the
  // count starts.
  EXPECT_EQ(numbers[1], numbers[0] + 1);
  // A listener whose worker could not be started does not stay registered.
  EXPECT_FALSE(refusing->state_for_testing().listener_token.has_value());
}

TEST_F(Adapter, HostFailuresBecomeFixedOutcomesWithoutTheHostsText) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  // The logger is shared by name and outlives this test, while the sink writes into a local
  // stream. The sink must therefore be removed again before the test returns.
  logging::logger("Core")->sinks().push_back(sink);

  EXPECT_TRUE(adapter->protect_socket(4));
  EXPECT_FALSE(adapter->protect_socket(3));
  EXPECT_FALSE(adapter->protect_socket(-1));
  vp::TunnelConfig config;
  config.address = "100.64.0.2/16";
  EXPECT_EQ(adapter->configure_tunnel(config).value(), 7);
  // One round for each way to fail: a negative descriptor without an error, a throw, and a
  // returned refusal. The last two keep the valid descriptor 7, so the mode alone causes the
  // failure, and all three must give the same error.
  for (auto [mode, descriptor] : {std::pair{0, -1}, {1, 7}, {2, 7}}) {
    host->mode = mode;
    host->descriptor = descriptor;
    auto failed = adapter->configure_tunnel(config);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(),
              vp::PlatformError::configure_tunnel("foreign tunnel configuration failed"));
  }
  adapter->on_state_change(vp::SessionState::Connected);  // host throws; contained

  auto& sinks = logging::logger("Core")->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  const std::string log = captured.str();
  // Shows that the failures were logged at all; with an empty log the search for "secret" below
  // would prove nothing.
  EXPECT_NE(log.find("payload withheld"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(Adapter, SnapshotsAreCopiesOfOneReport) {
  hooks.peers(peers(2));
  // Keeps the first snapshot across a later report and an epoch change; both must replace the
  // adapter's list and leave this one at 2 entries.
  const auto held = adapter->peers();
  hooks.peers(peers(5));
  EXPECT_EQ(held->size(), 2u);
  EXPECT_EQ(adapter->peers()->size(), 5u);
  EXPECT_EQ((*adapter->peers())[4].public_key, "key-4");
  vp::NetworkInfo network;
  network.name = "net";
  hooks.networks({network});
  ASSERT_EQ(adapter->networks()->size(), 1u);
  hooks.new_epoch();
  EXPECT_TRUE(adapter->networks()->empty());
  EXPECT_EQ(held->size(), 2u);
}

}  // namespace
}  // namespace orvane::facade
