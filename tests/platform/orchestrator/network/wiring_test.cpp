// The orchestrator over its own underlay protectors and host-DNS controllers: fake paths and
// resolvers, the scripted core, a manual clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "tests/platform/orchestrator/orchestrator_fixture.h"

namespace orvane::provider {
namespace {

using namespace std::chrono_literals;
using host::LinkKind;
using host::NetworkPath;

// Paths as the system reports them: a new monitor gets the current path when it starts, and a
// change reaches every live monitor.
class PathFeed {
 public:
  // Holds the feed by plain pointer and its slot by number, so the feed must outlive the monitors
  // it made. Slots are never erased, which keeps an index valid however many monitors follow.
  struct Monitor : host::PathMonitor {
    PathFeed* feed;
    std::size_t index;
    Monitor(PathFeed* f, std::size_t i) : feed(f), index(i) {}
    // Stores the handler and reads the current path under one lock, so a path set at the same
    // moment is either in `now` or finds the handler in its slot.
    void start(Handler h) override {
      std::optional<NetworkPath> now;
      {
        std::lock_guard guard(feed->lock_);
        feed->handlers_[index] = h;
        now = feed->current_;
      }
      // The lock is already released here: a handler that calls back into the feed would otherwise
      // deadlock on the non-recursive mutex.
      if (now) h(*now);
    }
    void cancel() override {
      std::lock_guard guard(feed->lock_);
      // Empties the slot instead of erasing it, because erasing would shift the indices the other
      // monitors hold. set() skips empty slots.
      feed->handlers_[index] = nullptr;
    }
  };
  std::function<std::unique_ptr<host::PathMonitor>()> factory() {
    return [this] {
      std::lock_guard guard(lock_);
      // The slot is reserved when the monitor is made and stays empty until start(), so made()
      // also counts monitors that were never started.
      handlers_.emplace_back();
      return std::make_unique<Monitor>(this, handlers_.size() - 1);
    };
  }
  // Copies the live handlers under the lock and calls them after releasing it, on the caller's
  // thread. The path is kept as current even with no live handler, for monitors that start later.
  void set(NetworkPath path) {
    std::vector<host::PathMonitor::Handler> live;
    {
      std::lock_guard guard(lock_);
      current_ = path;
      for (auto& h : handlers_)
        if (h) live.push_back(h);
    }
    for (auto& h : live) h(path);
  }
  std::size_t made() {
    std::lock_guard guard(lock_);
    return handlers_.size();
  }

 private:
  std::mutex lock_;
  std::optional<NetworkPath> current_;
  std::vector<host::PathMonitor::Handler> handlers_;
};

NetworkPath wired(const std::string& name) {
  NetworkPath path;
  path.status = NetworkPath::Status::satisfied;
  path.supports_dns = true;
  path.uses_wired = true;
  path.interfaces.push_back({name, LinkKind::wired});
  return path;
}

// Knows eth0 as interface index 2 and nothing else. A path on eth9 is still reported as satisfied,
// but its interface has no snapshot, which is how the tests take the underlay away.
struct Census : host::InterfaceCensus {
  std::optional<host::InterfaceSnapshot> snapshot(const std::string& name, LinkKind kind) override {
    if (name == "eth0" && kind == LinkKind::wired) return host::InterfaceSnapshot{"eth0", 2, LinkKind::wired, {"4:198.18.0.2"}};
    return std::nullopt;
  }
};

// Gives the underlay and the host DNS a path feed each, so a test can lose the uplink while the
// DNS side still sees eth0.
class WiringTest : public OrchestratorTest {
 public:
  PathFeed underlayPaths;
  PathFeed dnsPaths;
  // Counts binding attempts, refused ones included, since the hook increments it before checking
  // its arguments.
  std::atomic<int> bound{0};
  // Guards `resolvers`, `cancelled` and `answered`, which the test thread shares with callbacks
  // that may run on the runtime's threads.
  std::mutex wiringLock;
  host::HostDNSResolverSnapshot resolvers{{"198.18.0.53"}, "net-1", std::nullopt};
  std::optional<host::ipc::Error> cancelled;
  std::optional<host::ipc::Error> answered;

  // The feeds, `customize` and `gate` must be in place before the base SetUp, which runs
  // `customize` on its options and then builds the orchestrator from them.
  void SetUp() override {
    underlayPaths.set(wired("eth0"));
    dnsPaths.set(wired("eth0"));
    customize = [this](Orchestrator::Options& o) {
      // Takes the fixture's scripted underlay and DNS hooks out, so that a start goes through the
      // `underlay` and `hostDNS` options set below.
      o.hooks.prepareDatapathUnderlay = nullptr;
      o.hooks.constructionDNS = nullptr;
      o.hooks.cancelTunnelWithStartError = [this](const host::ipc::Error& e) {
        std::lock_guard guard(wiringLock);
        cancelled = e;
      };
      o.underlay = [this] {
        ExitUnderlayProtector::Options p;
        p.makeMonitor = underlayPaths.factory();
        p.census = std::make_shared<Census>();
        p.bind = [this](int fd, std::uint32_t index) {
          ++bound;
          // Accepts just the index the census gives for eth0, so a binding to another interface
          // would fail the test.
          return fd >= 0 && index == 2;
        };
        p.clock = clock;
        return p;
      };
      o.hostDNS = [this](const std::string& category) {
        HostDNSController::Options h;
        h.category = category;
        // Reads the shared snapshot anew at each call, so setResolvers() takes effect at the next
        // read without rebuilding the controller.
        h.read = [this] {
          std::lock_guard guard(wiringLock);
          return resolvers;
        };
        h.makeMonitor = dnsPaths.factory();
        h.clock = clock;
        return h;
      };
    };
    gate = std::make_shared<StartCompletionGate>([this](std::optional<host::ipc::Error> e) {
      std::lock_guard guard(wiringLock);
      // A success arrives as an empty optional and is stored as the domain "none". That keeps it
      // apart from an unanswered start, for which `answered` itself is empty.
      answered = e.value_or(host::ipc::Error{"none", -1, "", {}, nullptr});
    });
    OrchestratorTest::SetUp();
    writeLegacyConfig();
  }
  // Drives the manual clock until `condition` holds or a generous deadline passes.
  bool advanceUntil(const std::function<bool()>& condition, async::Duration step = 100ms) {
    // Allows 3000 rounds with a real 2 ms sleep each, at least 6 s of real time. The manual clock
    // moves up to 300 s with the default step of 100 ms, or 3000 s with a step of 1 s.
    for (int i = 0; i < 3000 && !condition(); ++i) {
      clock->advance(step);
      // The sleep is in real time: it lets the runtime's threads run whatever the clock step
      // released before the condition is looked at again.
      std::this_thread::sleep_for(2ms);
    }
    // The condition is evaluated once more here, so it has to stay true once it has become true.
    return condition();
  }
  // Unlike reconnect(), this does not block the test thread, which has to keep moving the clock
  // for the timeouts inside the start to expire.
  std::future<void> reconnectInBackground() {
    orchestrator->beginStart(gate);
    return boost::asio::co_spawn(runtime.executor(), orchestrator->reconnect(""), boost::asio::use_future);
  }
  std::optional<host::ipc::Error> startAnswer() {
    std::lock_guard guard(wiringLock);
    return answered;
  }
  std::optional<host::ipc::Error> cancelAnswer() {
    std::lock_guard guard(wiringLock);
    return cancelled;
  }
  std::shared_ptr<orvane::testing::ScriptedClient> client(std::size_t i) {
    auto all = core->clients();
    return i < all.size() ? all[i] : nullptr;
  }
  void setResolvers(host::HostDNSResolverSnapshot snapshot) {
    std::lock_guard guard(wiringLock);
    resolvers = std::move(snapshot);
  }
};

TEST_F(WiringTest, SessionSocketsAndHostDNSFollowTheUnderlayFromStartToStop) {
  reconnect();
  auto first = client(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dns, std::vector<std::string>{"198.18.0.53"}) << "construction DNS comes from the host";
  int pipeFds[2];
  // A pipe end is enough of a socket here, as the binding hook looks at nothing but the sign of
  // the descriptor and the interface index.
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_TRUE(first->platform->protectSocket(pipeFds[0]));
  EXPECT_EQ(bound.load(), 1);

  // The host's resolvers change: once settled the list reaches the running client.
  setResolvers({{"198.18.0.54"}, "net-1", std::nullopt});
  // The change is not pushed at once, so the clock has to move before the controller passes the
  // new list on.
  EXPECT_TRUE(advanceUntil([&] { return first->hostDns.calls() >= 1; }));

  // The configure road completes the start through the ledger with the network's own settings.
  tunFd = pipeFds[1];
  // The tunnel descriptor hook reads `tunFd` at the time of this call, so it has to be set first.
  // The returned descriptor belongs to the caller and is closed below.
  auto fd = first->platform->configureTunnel({"100.64.0.7/16", 1280, {"100.64.0.1"}, {}, {"100.64.0.0/16"}, {}});
  ASSERT_TRUE(fd) << errorCodeAndMessage(fd.error()).message;
  ::close(*fd);
  ASSERT_TRUE(startAnswer());
  EXPECT_EQ(startAnswer()->domain, "none");

  EXPECT_TRUE(runtime.block_on(orchestrator->stopSession()));
  EXPECT_FALSE(first->platform->protectSocket(pipeFds[0])) << "a stopped session's sockets are refused";
  // Still one binding: the refusal after the stop came without asking the binding hook.
  EXPECT_EQ(bound.load(), 1);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST_F(WiringTest, StartFailuresOfTheNetworkSideReachTheGateInTheirOwnForm) {
  struct Case {
    const char* name;
    std::function<void(WiringTest&)> arrange;
    std::string domain;
    std::int64_t code;
    std::string description;
  };
  // The first case leaves the underlay usable and empties the resolver list. The second keeps the
  // resolvers and names an interface the census does not know, so the wait for an underlay runs
  // into its timeout.
  const std::vector<Case> cases = {
      {"no host resolvers", [](WiringTest& t) { t.setResolvers({{}, "net-1", std::nullopt}); },
       "OrvaneTunnel.HostDNSError", 1, std::string(host::text(host::HostDNSError::empty))},
      {"no usable underlay", [](WiringTest& t) { t.underlayPaths.set(wired("eth9")); },
       "OrvaneTunnel.ExitUnderlayProtectorError", 0, "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework ran SetUp once before the body, so each case first stops that session or
    // the previous case's, then builds the fixture again with a new core whose client list is
    // empty.
    TearDown();
    core = std::make_shared<ScriptedCoreFactory>();
    ledger = std::make_shared<NetworkSettingsEffectLedger>();
    answered.reset();
    setResolvers({{"198.18.0.53"}, "net-1", std::nullopt});
    underlayPaths.set(wired("eth0"));
    SetUp();
    // Has to follow SetUp, which sets the underlay back to eth0 and would undo the second case.
    c.arrange(*this);
    auto done = reconnectInBackground();
    ASSERT_TRUE(advanceUntil([&] { return done.wait_for(0s) == std::future_status::ready; }, 1s));
    // Rethrows an exception that escaped the coroutine; a failed start is expected to come through
    // the gate instead.
    done.get();
    auto answer = startAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->domain, c.domain);
    EXPECT_EQ(answer->code, c.code);
    EXPECT_EQ(answer->description, c.description);
    // Both failures happen before a core client is made.
    EXPECT_TRUE(core->clients().empty());
    EXPECT_NE(orchestrator->latest().sessionState, api::SessionState::connecting);
  }
}

TEST_F(WiringTest, UnderlayLossRestartsTheDatapathOnAFreshProtectorAfterHostDNSSettles) {
  reconnect();
  auto first = client(0);
  ASSERT_TRUE(first);
  int probe[2];
  ASSERT_EQ(::pipe(probe), 0);

  // The uplink goes; the host's resolvers are in transition while it comes back.
  setResolvers({{}, "", host::HostDNSError::transitioning});
  underlayPaths.set(wired("eth9"));
  ASSERT_TRUE(advanceUntil([&] { return orchestrator->latest().terminalError.has_value(); }));
  EXPECT_EQ(orchestrator->latest().terminalError, (TerminalError{"Configuration", "physical underlay changed"}));
  EXPECT_FALSE(first->platform->protectSocket(probe[0]));
  underlayPaths.set(wired("eth0"));
  // Construction DNS waits for the resolvers (the reconnection has a deadline), then the datapath
  // starts again.
  clock->advance(1s);
  setResolvers({{"198.18.0.55"}, "net-2", std::nullopt});
  // Published once the new session owns the selection.
  ASSERT_TRUE(advanceUntil([&] { return core->clients().size() == 2 && orchestrator->selectionOwnerToken(); }));
  auto second = client(1);
  EXPECT_EQ(second->dns, std::vector<std::string>{"198.18.0.55"});
  EXPECT_TRUE(second->platform->protectSocket(probe[0]));
  // Protection goes with the session: the same descriptor that the second session has just had
  // bound is still refused to the first.
  EXPECT_FALSE(first->platform->protectSocket(probe[0]));
  EXPECT_FALSE(orchestrator->latest().terminalError);
  // A restart that succeeds must not reach the host as a cancelled tunnel.
  EXPECT_FALSE(cancelAnswer());
  ::close(probe[0]);
  ::close(probe[1]);
}

TEST_F(WiringTest, AFailedUnderlayRestartCancelsWithTheUnderlayErrorAndExits) {
  reconnect();
  ASSERT_TRUE(client(0));
  // The uplink never comes back in this test, so the restart waits on the manual clock until the
  // protector times out.
  underlayPaths.set(wired("eth9"));
  ASSERT_TRUE(advanceUntil([&] { return cancelAnswer().has_value(); }, 1s));
  auto error = *cancelAnswer();
  EXPECT_EQ(error.domain, "OrvaneTunnel.ExitUnderlayProtectorError");
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(error.description, "timeout");
  // The exit is waited for separately, as it need not have happened yet when the cancellation is
  // seen.
  EXPECT_TRUE(advanceUntil([&] { return exits.load() == 1; }));
  EXPECT_EQ(core->clients().size(), 1u);
}

TEST_F(WiringTest, SignInOwnerFollowsTheHostResolversWhileItIsTheOwner) {
  auto signIn = [&] {
    orchestrator->beginStart(gate);
    runtime.block_on(orchestrator->startAuthMode("https://mgmt.example.test", false, "laptop"));
  };
  auto lastPush = [](const std::shared_ptr<orvane::testing::ScriptedAuthClient>& owner) {
    auto pushes = owner->hostDnsServers();
    // Returns an empty list before the first push, so comparing with an expected list is simply
    // false until something arrives.
    return pushes.empty() ? std::vector<std::string>{} : pushes.back();
  };
  // Gives the second sign-in a client object of its own; the test tells the old owner from the new
  // one by identity.
  core->freshAuthClients = true;
  signIn();
  ASSERT_EQ(core->authClients().size(), 1u);
  auto first = core->authClients()[0];
  ASSERT_EQ(orchestrator->authOwner(), first);

  // A settled change of the host's resolvers reaches the sign-in owner.
  setResolvers({{"198.18.0.54"}, "net-1", std::nullopt});
  ASSERT_TRUE(advanceUntil([&] { return lastPush(first) == std::vector<std::string>{"198.18.0.54"}; }));

  // A new sign-in replaces the owner: only the new one hears of the next change.
  signIn();
  ASSERT_EQ(core->authClients().size(), 2u);
  auto second = core->authClients()[1];
  ASSERT_EQ(orchestrator->authOwner(), second);
  const auto firstPushes = first->hostDnsServers().size();
  setResolvers({{"198.18.0.55"}, "net-1", std::nullopt});
  ASSERT_TRUE(advanceUntil([&] { return lastPush(second) == std::vector<std::string>{"198.18.0.55"}; }));
  // Checked after the second owner has received the change, so the change was really delivered and
  // the first owner's unchanged count means something.
  EXPECT_EQ(first->hostDnsServers().size(), firstPushes) << "a replaced owner hears nothing more";

  // After the stop nothing is watched: later changes reach no one.
  EXPECT_TRUE(runtime.block_on(orchestrator->stopSession()));
  const auto secondPushes = second->hostDnsServers().size();
  setResolvers({{"198.18.0.56"}, "net-1", std::nullopt});
  // Moves the clock 50 times 100 ms, 5 s in all, to give a watcher left behind the time to notice
  // the change.
  for (int i = 0; i < 50; ++i) clock->advance(100ms);
  // Makes a round trip through the orchestrator's executor so that work queued there gets a turn
  // before the count is read. The pointer is a parameter, which the coroutine frame keeps alive.
  runtime.block_on([](std::shared_ptr<Orchestrator> o) -> boost::asio::awaitable<void> {
    co_await boost::asio::post(o->executor(), boost::asio::use_awaitable);
  }(orchestrator));
  EXPECT_EQ(second->hostDnsServers().size(), secondPushes);
}

}  // namespace
}  // namespace orvane::provider
