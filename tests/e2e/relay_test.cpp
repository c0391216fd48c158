// The relay in a running organisation: each device's router lets through only what its path
// allows (d: no UDP at all; c: UDP to the services only). The pair a-d can only meet through the
// relay (TLS, token checked) and carries ping and TCP; the relay going away while that pair runs
// and coming back on its port, also as another instance; c, offered no relay, meets a through
// coturn, also after coturn is killed and restarts. Each case drives its outcome until it holds
// or a generous deadline passes.
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/kit.h"
#include "tests/e2e/probes.h"

namespace e2e {
// Its own namespace: the cases of every file compile as one program.
namespace relay_cases {
namespace {

// The path kind the device's status file shows for the peer at `ip`, or "" when not listed.
std::string path_to(const json& status, const std::string& ip) {
  for (const auto& p : status.value("peers", json::array())) {
    if (p.value("ip", "") == ip) return p.value("path", "");
  }
  return "";
}

KitOptions routed_by_path() {
  KitOptions options;
  options.nat = true;
  options.paths = true;
  return options;
}

bool wait_path(const Kit& kit, const std::string& from, const std::string& to,
               const std::string& path, std::chrono::milliseconds limit) {
  const auto ip = Kit::address_of(to);
  return kit.wait_status(from, [&](const json& s) { return path_to(s, ip) == path; }, limit);
}

// The same with the pair's remote address shown beside the path.
bool wait_path_with_remote(const Kit& kit, const std::string& from, const std::string& to,
                           const std::string& path, std::chrono::milliseconds limit) {
  const auto ip = Kit::address_of(to);
  return kit.wait_status(
      from,
      [&](const json& s) {
        for (const auto& p : s.value("peers", json::array())) {
          if (p.value("ip", "") == ip) return p.value("path", "") == path && !p.value("remote", "").empty();
        }
        return false;
      },
      limit);
}

// Pings until one round is lost or `limit` passes: true once the tunnel stopped answering.
bool wait_ping_fails(const Kit& kit, const std::string& from, const std::string& to,
                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!kit.ping(from, Kit::address_of(to), 3)) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// Brings up a and `other` and waits until both see the pair on `path` and a's echoes come back.
void connect_pair(Kit& kit, const std::string& other, const std::string& path) {
  kit.start_device("a");
  kit.start_device(other);
  ASSERT_TRUE(kit.wait_ping("a", Kit::address_of(other), 120s))
      << kit.device_output("a") << kit.device_output(other);
  EXPECT_TRUE(wait_path(kit, "a", other, path, 30s)) << kit.status("a").dump();
  EXPECT_TRUE(wait_path(kit, other, "a", path, 30s)) << kit.status(other).dump();
}

TEST(E2eRelay, PairWithoutUdpGoesThroughTheRelayAndCarriesPingAndTcp) {
  ORVANE_REQUIRE_NETNS("turnserver", "nft");
  Kit kit({}, routed_by_path());
  connect_pair(kit, "d", "relay");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(kit.ping("a", Kit::address_of("d"), 5));
  EXPECT_TRUE(kit.wait_ping("d", Kit::address_of("a"), 10s));
  const auto transfer = probes::tcp_transfer(kit.device_namespace("d"), kit.device_namespace("a"),
                                             Kit::address_of("a"), 4 << 20);
  EXPECT_TRUE(transfer.ok) << transfer.error;
  EXPECT_EQ(kit.stop_device("a"), 0);
  EXPECT_EQ(kit.stop_device("d"), 0);
  EXPECT_EQ(kit.stop_services(), 0);
  // The relay secret (and every other one) stays out of every log and state file.
  EXPECT_EQ(kit.secrets_in_logs(), std::vector<std::string>{});
}

TEST(E2eRelay, RelayKilledWhileThePairRunsAndThePairRecoversWhenItReturns) {
  ORVANE_REQUIRE_NETNS("turnserver", "nft");
  Kit kit({}, routed_by_path());
  connect_pair(kit, "d", "relay");
  if (HasFatalFailure()) return;

  ASSERT_TRUE(kit.control("relay down")) << kit.services_output();
  // Nothing else joins the pair: the tunnel stops answering.
  EXPECT_TRUE(wait_ping_fails(kit, "a", "d", 60s));

  ASSERT_TRUE(kit.control("relay up")) << kit.services_output();
  EXPECT_TRUE(kit.wait_ping("a", Kit::address_of("d"), 120s))
      << kit.device_output("a") << kit.device_output("d");
  EXPECT_TRUE(kit.wait_ping("d", Kit::address_of("a"), 30s));
  EXPECT_TRUE(wait_path(kit, "a", "d", "relay", 30s)) << kit.status("a").dump();
  const auto transfer = probes::tcp_transfer(kit.device_namespace("a"), kit.device_namespace("d"),
                                             Kit::address_of("d"), 1 << 20);
  EXPECT_TRUE(transfer.ok) << transfer.error;
  EXPECT_EQ(kit.secrets_in_logs(), std::vector<std::string>{});
}

// The relay answers under an instance address of its own, then comes back on its port as
// another instance: both devices' offers named the old instance, and the pair meets again on
// the new one.
TEST(E2eRelay, RelayBackAsAnotherInstanceCarriesThePairAgain) {
  ORVANE_REQUIRE_NETNS("turnserver", "nft");
  auto options = routed_by_path();
  options.serve_args = {"--relay-instance", "first"};
  Kit kit({}, options);
  connect_pair(kit, "d", "relay");
  if (HasFatalFailure()) return;

  ASSERT_TRUE(kit.control("relay down")) << kit.services_output();
  EXPECT_TRUE(wait_ping_fails(kit, "a", "d", 60s));

  ASSERT_TRUE(kit.control("relay up as second")) << kit.services_output();
  EXPECT_TRUE(kit.wait_ping("a", Kit::address_of("d"), 120s))
      << kit.device_output("a") << kit.device_output("d");
  EXPECT_TRUE(kit.wait_ping("d", Kit::address_of("a"), 30s));
  EXPECT_TRUE(wait_path(kit, "a", "d", "relay", 30s)) << kit.status("a").dump();
  EXPECT_EQ(kit.secrets_in_logs(), std::vector<std::string>{});
}

// c, configured to meet its peers through TURN, is offered no relay: it reaches a through
// coturn, and again after coturn is killed and restarts.
TEST(E2eRelay, TurnOnlyPairMeetsThroughCoturnAndAgainAfterItRestarts) {
  ORVANE_REQUIRE_NETNS("turnserver", "nft");
  Kit kit({}, routed_by_path());
  connect_pair(kit, "c", "turn");
  if (HasFatalFailure()) return;
  // Only staff may start traffic to servers: a opens the flow.
  const auto transfer = probes::tcp_transfer(kit.device_namespace("a"), kit.device_namespace("c"),
                                             Kit::address_of("c"), 1 << 20);
  EXPECT_TRUE(transfer.ok) << transfer.error;

  // coturn killed: nothing else joins the pair. Back on its ports, it forgets every
  // allocation; the devices allocate again and the pair meets through it once more.
  ASSERT_TRUE(kit.control("coturn down")) << kit.services_output();
  EXPECT_TRUE(wait_ping_fails(kit, "a", "c", 60s));
  ASSERT_TRUE(kit.control("coturn up")) << kit.services_output();
  // With no relay for c and its UDP let through to the services only, an answered echo went
  // through coturn.
  EXPECT_TRUE(kit.wait_ping("a", Kit::address_of("c"), 150s))
      << kit.device_output("a") << kit.device_output("c");
  // Both status files tell it: through TURN, with the address the pair uses.
  EXPECT_TRUE(wait_path_with_remote(kit, "c", "a", "turn", 30s)) << kit.status("c").dump();
  EXPECT_TRUE(wait_path_with_remote(kit, "a", "c", "turn", 30s)) << kit.status("a").dump();
  const auto again = probes::tcp_transfer(kit.device_namespace("a"), kit.device_namespace("c"),
                                          Kit::address_of("c"), 1 << 20);
  EXPECT_TRUE(again.ok) << again.error;
}

// What the services refuse: a command for a service they were started without.
TEST(E2eRelay, ControlRefusesTheRelayWhenTheServicesRunWithoutIt) {
  ORVANE_REQUIRE_NETNS("turnserver");
  KitOptions options;
  options.serve_args = {"--no-relay"};
  Kit kit({}, options);
  EXPECT_FALSE(kit.control("relay up"));
  EXPECT_NE(kit.services_output().find("control: relay up: failed: the services run without a relay"),
            std::string::npos)
      << kit.services_output();
  EXPECT_FALSE(kit.control("relay up as second"));
  // An instance name is 1 to 32 of a-z, 0-9 and '-': anything else is no command at all.
  for (const char* bad : {"relay up as Second", "relay up as a/b", "relay up as ../x",
                          "relay up as 0123456789abcdef0123456789abcdef0", "relay up as"}) {
    EXPECT_FALSE(kit.control(bad)) << bad;
  }
  EXPECT_TRUE(kit.control("relay down"));  // nothing to stop: done
}

}  // namespace
}  // namespace relay_cases
}  // namespace e2e
