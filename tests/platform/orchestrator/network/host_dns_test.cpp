/*
 * Checks how host resolver lists are filtered, and how HostDNSController decides when such a list
 * may be pushed. A sample is read on a path change or a timer, must repeat unchanged before it is
 * announced, and is read once more when the owner applies the update. The fixture supplies the
 * snapshot, the path monitor and the clock, so each step happens on demand. Because the controller
 * works on a queue, the helpers call state() afterwards to wait until the queue has caught up.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "lib/async/manual_clock.h"
#include "platform/orchestrator/network/host_dns_controller.h"

namespace orvane::provider {
namespace {

using namespace std::chrono_literals;
using host::LinkKind;
using host::NetworkPath;

TEST(HostDNSPolicy, ServerFixtures) {
  struct Row {
    const char* name;
    std::vector<std::string> addresses;
    std::vector<std::string> tunnel;
    // A failure already carried by the snapshot, as opposed to `error`, which is the result the
    // policy should return.
    std::optional<HostDNSError> failure;
    std::vector<std::string> expected;
    std::optional<HostDNSError> error;
  } rows[] = {
      {"canonical, deduplicated, filtered",
       {"fe80::1%en0", "::ffff:192.0.2.1", "0.0.0.0", "224.0.0.251", "ff02::fb", "192.0.2.1", "2001:DB8::1", "fe80::2"},
       {}, {}, {"192.0.2.1", "2001:db8::1"}, {}},
      {"loopback stays", {"127.0.0.1", "::1"}, {}, {}, {"127.0.0.1", "::1"}, {}},
      {"tunnel overlap wins over later filters", {"192.0.2.1", "100.64.0.53"}, {"100.64.0.53"}, {}, {},
       HostDNSError::tunnel},
      {"tunnel overlap after canonical form", {"::ffff:100.64.0.53"}, {"100.64.0.53"}, {}, {}, HostDNSError::tunnel},
      {"nothing usable", {"0.0.0.0", "not-an-address", "239.1.1.1"}, {}, {}, {}, HostDNSError::empty},
      {"four accepted", {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}, {}, {},
       {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}, {}},
      {"five refused", {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"}, {}, {}, {},
       HostDNSError::unsupported},
      {"snapshot failure passes on", {}, {}, HostDNSError::ambiguous, {}, HostDNSError::ambiguous},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto servers = HostDNSPolicy::servers({row.addresses, "key", row.failure}, row.tunnel);
    if (row.error) {
      ASSERT_FALSE(servers);
      EXPECT_EQ(servers.error(), *row.error);
    } else {
      ASSERT_TRUE(servers);
      EXPECT_EQ(*servers, row.expected);
    }
  }
  EXPECT_EQ(HostDNSPolicy::canonicalAddress(std::string("1.2.3.4\0", 8)), std::nullopt);
  EXPECT_EQ(code(HostDNSError::unreadable), 0);
  EXPECT_EQ(code(HostDNSError::transitioning), 5);
}

// Keeps the controller's handler so that a test can report paths by hand. After cancel the handler
// is empty and path() delivers nothing.
struct FakeMonitor : host::PathMonitor {
  std::mutex lock;
  Handler handler;
  void start(Handler h) override {
    std::lock_guard guard(lock);
    handler = std::move(h);
  }
  void cancel() override {
    std::lock_guard guard(lock);
    handler = nullptr;
  }
};

class HostDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostDNSController::Options options;
    options.category = "HostDNS";
    options.clock = clock;
    options.read = [this] {
      std::lock_guard guard(lock);
      return snapshot;
    };
    options.makeMonitor = [this] {
      auto m = std::make_unique<FakeMonitor>();
      // The controller owns the monitor; this raw pointer is only borrowed. It is null until
      // makeMonitor has run, so a test calls start() before path().
      monitor = m.get();
      return m;
    };
    controller = HostDNSController::make(options);
  }
  void start(const std::string& session = "s1") {
    controller->start(session, true, [this](HostDNSController::Update update) {
      std::lock_guard guard(lock);
      updates.push_back(update);
    });
  }
  void setServers(std::vector<std::string> servers, std::string key = "IPv4:eth0") {
    std::lock_guard guard(lock);
    snapshot = {std::move(servers), std::move(key), std::nullopt};
  }
  void path(bool ready) {
    NetworkPath p;
    p.status = ready ? NetworkPath::Status::satisfied : NetworkPath::Status::unsatisfied;
    p.supports_dns = ready;
    p.uses_wired = ready;
    if (ready) p.interfaces.push_back({"eth0", LinkKind::wired});
    // The handler is copied under the lock and called after its release, so a handler that calls
    // back into the monitor does not block on the same mutex.
    FakeMonitor::Handler h;
    {
      std::lock_guard guard(monitor->lock);
      h = monitor->handler;
    }
    if (h) h(p);
    controller->state();  // the queue has handled it
  }
  // Moves the clock, then waits for the queue, so that samples made due by the move are finished
  // before the test looks at the results.
  void advance(std::chrono::milliseconds by) {
    clock->advance(by);
    controller->state();
  }
  // Hands over the updates and leaves the list empty, so each call shows only what was announced
  // since the previous one.
  std::vector<HostDNSController::Update> taken() {
    std::lock_guard guard(lock);
    return std::exchange(updates, {});
  }
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  // Guards `snapshot` and `updates`, which the controller's callbacks share with the test thread.
  std::mutex lock;
  HostDNSResolverSnapshot snapshot{{"192.0.2.1"}, "IPv4:eth0", std::nullopt};
  FakeMonitor* monitor = nullptr;
  std::shared_ptr<HostDNSController> controller;
  std::vector<HostDNSController::Update> updates;
};

TEST_F(HostDNSTest, AnnouncesOnceAfterTwoStableSamplesAndAppliesAFreshAgreeingList) {
  start();
  advance(1s);  // no path reported yet
  EXPECT_EQ(controller->lastFailure(),
            "observation rejected; no DNS update; retrying reason=transitioning fallback=false; "
            "current-engine-dns-unconfirmed");
  path(true);  // first sample: observed, not announced
  EXPECT_TRUE(taken().empty());
  // The second equal sample, one second after the first, completes the debounce.
  advance(1s);
  auto announced = taken();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].session, "s1");
  advance(1s);  // not applied yet: announced again with the same revision
  auto repeat = taken();
  ASSERT_EQ(repeat.size(), 1u);
  EXPECT_EQ(repeat[0], announced[0]);

  std::vector<std::vector<std::string>> pushed;
  // apply samples again and pushes only if the fresh list agrees with the announced one. It
  // returns after the push, so `pushed` can be read directly.
  controller->apply(announced[0], [&](const auto& servers) -> tl::expected<void, std::string> {
    pushed.push_back(servers);
    return {};
  });
  EXPECT_EQ(pushed, (std::vector<std::vector<std::string>>{{"192.0.2.1"}}));
  EXPECT_FALSE(controller->lastFailure());
  for (int i = 0; i < 3; ++i) advance(30s);
  EXPECT_TRUE(taken().empty());  // a list equal to the applied one is never announced again
  controller->apply(announced[0], [&](const auto& servers) -> tl::expected<void, std::string> {
    pushed.push_back(servers);
    return {};
  });
  // The update is already applied, so offering it again pushes nothing.
  EXPECT_EQ(pushed.size(), 1u);
}

TEST_F(HostDNSTest, StaleRevisionsAndChangedFreshSamplesPushNothing) {
  start();
  path(true);
  advance(1s);
  auto first = taken();
  ASSERT_EQ(first.size(), 1u);
  auto push = [](const auto&) -> tl::expected<void, std::string> {
    ADD_FAILURE() << "nothing may be pushed";
    return {};
  };
  // The list changes before the owner applies: the fresh sample disagrees, a new debounce starts.
  setServers({"192.0.2.2"});
  controller->apply(first[0], push);
  EXPECT_GT(controller->state().revision, first[0].revision);
  controller->apply(first[0], push);  // now stale
  // The sample taken by apply counts as the first of the new pair, so one more second is enough
  // for an announcement.
  advance(1s);
  auto second = taken();
  ASSERT_EQ(second.size(), 1u);
  // The tunnel's resolvers change: the pending candidate is revoked.
  controller->didApplyTunnelSettings({"100.64.0.53"}, "s1");
  controller->state();
  controller->apply(second[0], push);
  // A host server equal to a tunnel resolver is rejected; the same failure is logged once.
  setServers({"100.64.0.53"});
  advance(1s);
  auto line = controller->lastFailure();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("reason=tunnel-overlap"), std::string::npos);
}

TEST_F(HostDNSTest, FailedPushKeepsTheCandidateAndStopEndsObservation) {
  start();
  path(true);
  advance(1s);
  auto first = taken();
  ASSERT_EQ(first.size(), 1u);
  // A refused push does not mark the list as applied. The candidate keeps its revision, and the
  // next sample announces the same update again.
  controller->apply(first[0], [](const auto&) -> tl::expected<void, std::string> {
    return tl::unexpected(std::string("core refused"));
  });
  EXPECT_NE(controller->lastFailure()->find("reason=core-update-failed"), std::string::npos);
  advance(1s);
  auto again = taken();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], first[0]);

  controller->stop();
  advance(30s);
  EXPECT_TRUE(taken().empty());
  // Stopping resets the revision to 0, besides ending the samples.
  EXPECT_EQ(controller->state().revision, 0u);

  // Construction asks once, without the debounce.
  setServers({"192.0.2.9", "192.0.2.9"});
  // The same policy applies here: the duplicate collapses to one server, and an empty list is an
  // error, not an empty result.
  EXPECT_EQ(controller->serversForConstruction(), (std::vector<std::string>{"192.0.2.9"}));
  setServers({});
  EXPECT_EQ(controller->serversForConstruction(), tl::unexpected(HostDNSError::empty));
}

// Without a revision the field is left out completely, not printed as zero or as an empty value.
TEST(HostDNSLogSummary, Lines) {
  EXPECT_EQ(HostDNSLogSummary::make("update-accepted", 2, 7),
            "update-accepted resolverCount=2 revision=7 fallback=false; resolution-not-proven");
  EXPECT_EQ(HostDNSLogSummary::make("constructor-input", 1, std::nullopt),
            "constructor-input resolverCount=1 fallback=false; resolution-not-proven");
}

}  // namespace
}  // namespace orvane::provider
