// Faults while an organisation runs: its services taken down and back, a device killed mid-sync
// and started again, a device's uplink address moved. Each case drives its outcome until it
// holds or a generous deadline passes.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "lib/files/files.h"
#include "tests/e2e/kit.h"

namespace e2e {
// Its own namespace: the cases of every file compile as one program.
namespace faults_cases {
namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool has_peer(const json& status, const std::string& ip) {
  for (const auto& p : status.value("peers", json::array())) {
    if (p.value("ip", "") == ip) return true;
  }
  return false;
}

// The path kind the device's status file shows for the peer at `ip`, or "" when not listed.
std::string path_to(const json& status, const std::string& ip) {
  for (const auto& p : status.value("peers", json::array())) {
    if (p.value("ip", "") == ip) return p.value("path", "");
  }
  return "";
}

// The remote address the device's status file shows for the peer at `ip`, or "".
std::string remote_of(const json& status, const std::string& ip) {
  for (const auto& p : status.value("peers", json::array())) {
    if (p.value("ip", "") == ip) return p.value("remote", "");
  }
  return "";
}

bool wait_path(const Kit& kit, const std::string& from, const std::string& to,
               const std::string& path, std::chrono::milliseconds limit) {
  const auto ip = Kit::address_of(to);
  return kit.wait_status(from, [&](const json& s) { return path_to(s, ip) == path; }, limit);
}

// Pings for a while: the tunnel carries each round (a round may lose an echo or two on a
// loaded machine, never the tunnel).
bool keeps_answering(const Kit& kit, const std::string& from, const std::string& to, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    if (!kit.wait_ping(from, to, 10s)) return false;
    std::this_thread::sleep_for(500ms);
  }
  return true;
}

void remove_policy(json& doc, const std::string& name) {
  auto& p = doc["policies"];
  p.erase(std::remove_if(p.begin(), p.end(), [&](const json& x) { return x["name"] == name; }),
          p.end());
}

TEST(E2eFaults, ManagementDownKeepsTunnelsAndSyncResumesWhenItReturns) {
  ORVANE_REQUIRE_NETNS("turnserver");
  Kit kit;
  kit.start_device("a");
  kit.start_device("b");
  ASSERT_TRUE(kit.wait_ping("a", Kit::address_of("b"), 120s)) << kit.device_output("a");
  const auto subscribed = count_of(kit.services_output(), "a subscribed");

  ASSERT_TRUE(kit.control("management down")) << kit.services_output();
  // The devices keep their last map: the tunnel carries on, the peer stays listed.
  EXPECT_TRUE(keeps_answering(kit, "a", Kit::address_of("b"), 3)) << kit.device_output("a");
  EXPECT_TRUE(has_peer(kit.status("a"), Kit::address_of("b")));
  EXPECT_TRUE(kit.wait_ping("b", Kit::address_of("a"), 10s));

  ASSERT_TRUE(kit.control("management up")) << kit.services_output();
  // a subscribes again, and a change made now reaches it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (count_of(kit.services_output(), "a subscribed") <= subscribed &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(count_of(kit.services_output(), "a subscribed"), subscribed)
      << kit.services_output() << kit.device_output("a");
  ASSERT_TRUE(kit.change_config([](json& doc) { remove_policy(doc, "staff-mesh"); }));
  EXPECT_TRUE(kit.wait_status("a", [](const json& s) { return !has_peer(s, Kit::address_of("b")); },
                              30s))
      << kit.status("a").dump();
  EXPECT_EQ(kit.stop_device("a"), 0);
  EXPECT_EQ(kit.stop_device("b"), 0);
}

// A new pair waits while the rendezvous service is away; `returns` also brings it back and
// expects the waiting pair to connect.
void rendezvous_outage(bool returns) {
  Kit kit;
  kit.start_device("a");
  kit.start_device("b");
  ASSERT_TRUE(kit.wait_ping("a", Kit::address_of("b"), 120s)) << kit.device_output("a");

  ASSERT_TRUE(kit.control("rendezvous down")) << kit.services_output();
  EXPECT_TRUE(keeps_answering(kit, "a", Kit::address_of("b"), 3)) << kit.device_output("a");
  // c joins while no one can carry its offers: its tunnel to a waits.
  kit.start_device("c");
  EXPECT_TRUE(kit.wait_status("c", [](const json& s) { return s.value("state", "") != ""; }));
  // Only staff reach servers: a starts the traffic to c.
  EXPECT_FALSE(kit.ping("a", Kit::address_of("c"), 2));
  EXPECT_TRUE(kit.wait_ping("a", Kit::address_of("b"), 10s));
  if (returns) {
    // Back: c's tunnel comes up once its retry reaches the service.
    ASSERT_TRUE(kit.control("rendezvous up")) << kit.services_output();
    EXPECT_TRUE(kit.wait_ping("a", Kit::address_of("c"), 120s))
        << kit.device_output("c") << "\n--- a\n" << kit.device_output("a");
    EXPECT_TRUE(kit.wait_ping("a", Kit::address_of("b"), 10s));
  }
  for (const auto* d : {"a", "b", "c"}) EXPECT_EQ(kit.stop_device(d), 0) << d;
}

TEST(E2eFaults, RendezvousDownKeepsTunnelsAndANewPairWaits) {
  ORVANE_REQUIRE_NETNS("turnserver");
  rendezvous_outage(false);
}

TEST(E2eFaults, AWaitingPairConnectsWhenTheRendezvousReturns) {
  ORVANE_REQUIRE_NETNS("turnserver");
  rendezvous_outage(true);
}

TEST(E2eFaults, ADeviceKilledMidSyncComesBackAndItsPeersSeeItAgain) {
  ORVANE_REQUIRE_NETNS("turnserver");
  Kit kit;
  kit.start_device("a");
  kit.start_device("b");
  ASSERT_TRUE(kit.wait_ping("b", Kit::address_of("a"), 120s)) << kit.device_output("b");
  const auto config_before = files::read_capped(kit.config_path(), 1 << 20);

  // A map change is on its way to a when a dies.
  ASSERT_TRUE(kit.change_config([](json& doc) {
    doc["dns"]["records"].push_back({{"name", "late"}, {"type", "A"}, {"value", "100.64.0.9"}});
  }));
  kit.kill_device("a", SIGKILL);
  // Its status file is whole (written atomically), and its tunnel went with the process.
  EXPECT_TRUE(kit.status("a").is_object());
  EXPECT_FALSE(kit.device_namespace("a").run({"ip", "link", "show", "orvane0"}).ok());

  kit.start_device("a");
  EXPECT_TRUE(kit.wait_ping("b", Kit::address_of("a"), 60s)) << kit.device_output("a");
  EXPECT_TRUE(kit.wait_ping("a", Kit::address_of("b"), 30s));
  // The services' configuration is untouched by all this.
  auto config_after = files::read_capped(kit.config_path(), 1 << 20);
  ASSERT_TRUE(config_after && config_before);
  EXPECT_EQ(json::parse(*config_after)["devices"], json::parse(*config_before)["devices"]);
  EXPECT_EQ(kit.stop_device("a"), 0);
  EXPECT_EQ(kit.stop_device("b"), 0);
}

// What a device wrote: the kit's own output and, for a provider device, the provider's log
// (the client's own lines land there).
std::string device_log(const Kit& kit, const std::string& name) {
  return kit.device_output(name) + kit.provider_log(name);
}

// The device whose uplink moved starts its session over; its peer, still holding the direct
// path to the former address, must take the new offer at once rather than wait for its
// consent on the old path to run out (30 s). Both directions come back on a direct path. With
// the session runner the kit's device sees the change and restarts the session; the provider
// process sees it itself (its underlay no longer matches) and reconnects on its own.
void uplink_change(bool provider) {
  Kit kit([&](json& doc) { doc["device_runner"] = provider ? "provider" : "session"; },
          {.nat = true});
  kit.start_device("a");
  kit.start_device("b");
  ASSERT_TRUE(kit.wait_ping("a", Kit::address_of("b"), 120s)) << device_log(kit, "a");
  // The interesting state: a direct path on both sides, not only the relay.
  ASSERT_TRUE(wait_path(kit, "a", "b", "direct", 120s)) << kit.status("a").dump();
  ASSERT_TRUE(wait_path(kit, "b", "a", "direct", 60s)) << kit.status("b").dump();
  const auto restarts_before = count_of(device_log(kit, "b"), "restarting the ICE agent");
  const auto former_remote = remote_of(kit.status("b"), Kit::address_of("a"));
  ASSERT_FALSE(former_remote.empty()) << kit.status("b").dump();

  const auto changed = std::chrono::steady_clock::now();
  kit.change_uplink_address("a");
  // b gives up the session it held with a's former address at a's first offer (it would
  // otherwise hold it until its 30 s consent ran out), and both come back on a direct path: a's
  // new session connects only with b's new one. Measured under 3 s with the session runner;
  // waiting out that consent and the retry after it took 32-48 s. The bound leaves room for a
  // loaded machine.
  const auto deadline = changed + 25s;
  const auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(1));
  };
  bool restarted = false;
  while (!restarted && std::chrono::steady_clock::now() < deadline) {
    restarted = count_of(device_log(kit, "b"), "restarting the ICE agent") > restarts_before;
    if (!restarted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(restarted) << device_log(kit, "b");
  EXPECT_TRUE(wait_path(kit, "a", "b", "direct", left())) << kit.status("a").dump();
  // b's row follows the new session: a's new socket, seen through its router.
  EXPECT_TRUE(kit.wait_status(
      "b",
      [&](const json& s) {
        const auto ip = Kit::address_of("a");
        const auto remote = remote_of(s, ip);
        return path_to(s, ip) == "direct" && !remote.empty() && remote != former_remote;
      },
      left()))
      << former_remote << " " << kit.status("b").dump();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - changed);
  std::printf("uplink change (%s): both ways direct again after %lld ms\n",
              provider ? "provider" : "session", static_cast<long long>(took.count()));
  EXPECT_TRUE(kit.wait_ping("a", Kit::address_of("b"), 30s)) << device_log(kit, "a");
  EXPECT_TRUE(kit.wait_ping("b", Kit::address_of("a"), 30s)) << device_log(kit, "b");
  EXPECT_NE(device_log(kit, "a").find(provider ? "datapath underlay invalidated"
                                               : "the uplink changed"),
            std::string::npos)
      << device_log(kit, "a");
  EXPECT_EQ(kit.stop_device("a"), 0);
  EXPECT_EQ(kit.stop_device("b"), 0);
}

TEST(E2eFaults, AnUplinkAddressChangeReconnectsTheDevice) {
  ORVANE_REQUIRE_NETNS("turnserver");
  uplink_change(false);
}

TEST(E2eFaults, AnUplinkAddressChangeReconnectsAProviderDevice) {
  ORVANE_REQUIRE_NETNS("turnserver");
  uplink_change(true);
}

}  // namespace
}  // namespace faults_cases
}  // namespace e2e
