/*
 * Drives TunnelConfigurator::configure against a fake session owner and a fake settings target,
 * with a real effect ledger on a manual clock. A call checks the session, hands settings to the
 * target, waits for the ledger's effect to settle, checks the session again and returns a
 * duplicate of the tunnel descriptor. The fakes count applies, descriptor searches and start
 * completions, so a failing case shows how far the call got. Deadlines pass only when a test
 * advances the clock.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "lib/async/manual_clock.h"
#include "platform/orchestrator/network/tunnel_configuration.h"

namespace orvane::provider {
namespace {

using namespace std::chrono_literals;

// The orchestrator's session references, as small as the configure road needs.
struct FakeOwnership : TunnelOwnership {
  std::mutex lock;
  std::optional<std::string> dnsSession;
  std::int64_t configureCount = 0;
  std::shared_ptr<TunnelSettingsTarget> provider;
  std::shared_ptr<StartCompletionGate> startGate;
  std::optional<std::string> deviceAddress;
  std::vector<std::pair<std::vector<std::string>, std::string>> recorded;

  // Runs `inside` with the lock held, so the session cannot change under it. The callback must not
  // enter another method that takes this mutex, because std::mutex is not recursive.
  bool whileOwner(const std::string& session, const std::function<void()>& inside) override {
    std::lock_guard guard(lock);
    if (dnsSession != session) return false;
    inside();
    return true;
  }
  // Counts and copies both references under one lock, so the caller sees a matching pair. The
  // count also shows whether a concurrent call has got this far.
  ConfigureCall beginConfigureCall() override {
    std::lock_guard guard(lock);
    return {++configureCount, provider, startGate};
  }
  void recordAppliedTunnelDNS(const std::vector<std::string>& dns, const std::string& session) override {
    std::lock_guard guard(lock);
    if (dnsSession == session) recorded.emplace_back(dns, session);
  }
  // Takes no lock of its own: it is meant to run inside whileOwner, which already holds it.
  void storeDeviceAddressLocked(const std::string& address) override { deviceAddress = address; }
  void setSession(std::optional<std::string> session) {
    std::lock_guard guard(lock);
    dnsSession = std::move(session);
  }
};

// The provider: answers each apply with `reply`, or holds it for the test.
struct FakeTarget : TunnelSettingsTarget {
  // The outer optional says whether to answer at all, the inner one what to answer. An empty inner
  // value reports success, a string reports that error, and an empty outer value leaves the
  // completion uncalled, so the effect stays open.
  std::optional<std::optional<std::string>> reply = std::optional<std::string>{};
  std::function<void()> duringApply;
  std::vector<host::NetworkSettings> applied;
  std::optional<int> fd;
  int searches = 0;
  void setTunnelNetworkSettings(std::optional<host::NetworkSettings> settings,
                                std::function<void(std::optional<std::string>)> done) override {
    applied.push_back(*settings);
    // Runs after the settings are recorded and before the answer, which lets a test change the
    // session or close the ledger mid-apply. A hook that calls setSession takes the ownership
    // lock, so configure must not hold that lock while it calls the provider.
    if (duringApply) duringApply();
    if (reply) done(*reply);
  }
  std::optional<int> tunnelFileDescriptor() override {
    ++searches;
    return fd;
  }
};

struct ConfigureRig {
  ConfigureRig() {
    ownership.provider = target;
    ownership.dnsSession = "s1";
    EXPECT_TRUE(ledger->beginOwner());
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    fds = {pipefd[0], pipefd[1]};
    // A pipe's read end stands in for the tunnel device: it is a real open descriptor, so
    // duplicating it works without privileges or a network namespace.
    target->fd = pipefd[0];
    ownership.startGate = std::make_shared<StartCompletionGate>([this](std::optional<host::ipc::Error> error) {
      ++starts;
      startError = error.has_value();
    });
  }
  // Closes only the pipe. Descriptors returned by configure are separate duplicates, which the
  // test itself has to close.
  ~ConfigureRig() {
    ::close(fds.first);
    ::close(fds.second);
  }
  api::TunnelConfig config() {
    api::TunnelConfig c;
    c.address = "100.64.0.7/16";
    c.mtu = 1280;
    c.dns = {"100.64.0.53"};
    c.routes = {"100.64.0.0/10"};
    return c;
  }
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<NetworkSettingsEffectLedger> ledger = std::make_shared<NetworkSettingsEffectLedger>(clock);
  std::shared_ptr<FakeTarget> target = std::make_shared<FakeTarget>();
  FakeOwnership ownership;
  // Must stay below `ledger`: members are initialised in declaration order, and this initialiser
  // copies that pointer.
  TunnelConfigurator configurator{{ledger, {false, true}}};
  std::pair<int, int> fds;
  int starts = 0;
  bool startError = false;
};

class ConfigureTest : public ::testing::Test, public ConfigureRig {};

CoreError configurationError(const char* text) { return {"Configuration", text}; }

TEST_F(ConfigureTest, FirstSuccessCompletesTheStartOnceAndReturnsAFreshDescriptor) {
  auto first = configurator.configure(ownership, config(), "s1");
  ASSERT_TRUE(first) << first.error().message;
  // A number other than the pipe's own proves that the caller got a duplicate, so closing it
  // leaves the provider's descriptor open.
  EXPECT_NE(*first, fds.first);
  EXPECT_EQ(starts, 1);
  EXPECT_FALSE(startError);
  EXPECT_EQ(ownership.deviceAddress, "100.64.0.7");
  ASSERT_EQ(ownership.recorded.size(), 1u);
  EXPECT_EQ(ownership.recorded[0].first, config().dns);
  ::close(*first);

  auto again = config();
  // This address has no prefix length, unlike the first one, and is accepted and stored all the
  // same.
  again.address = "100.64.0.8";
  again.routes.push_back("0.0.0.0/0");
  auto second = configurator.configure(ownership, again, "s1");
  ASSERT_TRUE(second);
  ::close(*second);
  EXPECT_EQ(starts, 1);  // a reconfiguration completes nothing
  EXPECT_EQ(ownership.deviceAddress, "100.64.0.8");
  EXPECT_EQ(ownership.configureCount, 2);
  EXPECT_TRUE(target->applied.back().ipv6);  // gateway admitted by the qualification
}

// Each row breaks one step, and the two counters locate it. With 0 applies the call stopped before
// the provider; 1 apply and 0 searches means that the effect or the second session check failed; 1
// and 1 means that the descriptor step failed. In the last row 100000 is not an open descriptor,
// so dup reports errno 9, EBADF. No row may complete the start.
TEST(Configure, FailuresTable) {
  struct Row {
    const char* name;
    std::function<void(ConfigureRig&)> arrange;
    const char* error;
    int applies;
    int searches;
  } rows[] = {
      {"unowned session", [](ConfigureRig& t) { t.ownership.setSession("s0"); },
       "discarded settings from an unowned session", 0, 0},
      {"no session", [](ConfigureRig& t) { t.ownership.setSession(std::nullopt); },
       "discarded settings from an unowned session", 0, 0},
      {"provider gone", [](ConfigureRig& t) { t.ownership.provider.reset(); }, "tunnel provider is gone", 0, 0},
      {"bad address", [](ConfigureRig&) {}, "tunnel address is not IPv4", 0, 0},
      {"system refuses", [](ConfigureRig& t) { t.target->reply = std::optional<std::string>{"denied"}; },
       "tunnel settings effect did not settle", 1, 0},
      {"session stops while applying",
       [](ConfigureRig& t) { t.target->duringApply = [&t] { t.ownership.setSession("s2"); }; },
       "discarded completed tunnel settings from a stopped DNS session", 1, 0},
      {"stop retires the effect first",
       [](ConfigureRig& t) {
         // With no reply from the target, closing the ledger is the only thing that can settle
         // this effect.
         t.target->reply.reset();
         t.target->duringApply = [&t] { t.ledger->close(); };
       },
       "tunnel settings effect did not settle", 1, 0},
      {"no descriptor", [](ConfigureRig& t) { t.target->fd.reset(); }, "utun file descriptor not found", 1, 1},
      {"dup fails", [](ConfigureRig& t) { t.target->fd = 100000; }, "dup(utun) failed errno=9", 1, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ConfigureRig t;
    row.arrange(t);
    auto c = t.config();
    // The configuration is built after `arrange` and is not part of the rig, so this row has to
    // change it here.
    if (std::string(row.name) == "bad address") c.address = "fd00::7/64";
    auto result = t.configurator.configure(t.ownership, c, "s1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), configurationError(row.error));
    EXPECT_EQ(static_cast<int>(t.target->applied.size()), row.applies);
    EXPECT_EQ(t.target->searches, row.searches);
    EXPECT_EQ(t.starts, 0);
  }
}

TEST_F(ConfigureTest, EffectThatNeverSettlesFailsAfterItsLimitAndCallsAreSerialised) {
  target->reply.reset();
  auto first = std::async(std::launch::async, [&] { return configurator.configure(ownership, config(), "s1"); });
  ASSERT_TRUE(clock->wait_for_pending(1));  // the effect wait
  auto second = std::async(std::launch::async, [&] { return configurator.configure(ownership, config(), "s1"); });
  // This is real time. The manual clock stands still meanwhile, so neither call can reach a
  // deadline during the wait.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(ownership.configureCount, 1);  // the second waits on the configuration lock
  clock->advance(30s);
  auto failed = first.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), configurationError("tunnel settings effect did not settle"));
  // The late effect holds the ledger; the second call's admission gives up after its own 30 s.
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(30s);
  auto refused = second.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), configurationError("tunnel settings effect did not settle"));
  EXPECT_EQ(starts, 0);
}

// The search includes both ends: a match at 1024 is found, while one at 1025 is never reached and
// gives no descriptor.
TEST(TunnelDescriptorSearch, ScansZeroThrough1024) {
  auto at = [](int wanted) {
    return [wanted](int fd, std::string& name) {
      name = "orvane0";
      return fd == wanted;
    };
  };
  EXPECT_EQ(tunnelFileDescriptor(at(7)), 7);
  EXPECT_EQ(tunnelFileDescriptor(at(1024)), 1024);
  EXPECT_EQ(tunnelFileDescriptor(at(1025)), std::nullopt);
  EXPECT_EQ(authSessionCannotConfigure(), configurationError("auth session cannot configure datapath"));
}

}  // namespace
}  // namespace orvane::provider
