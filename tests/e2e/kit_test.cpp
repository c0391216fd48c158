// End-to-end runs of the local service kit: services and devices as real processes in their own
// namespaces, each device running the core's session runner with the real data plane on a TUN.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/devnet/config.h"
#include "lib/files/files.h"
#include "tests/e2e/kit.h"
#include "tests/e2e/probes.h"

namespace e2e {
// Its own namespace: the cases of every file compile as one program.
namespace kit_cases {
namespace {

bool has_peer(const json& status, const std::string& ip) {
  for (const auto& p : status.value("peers", json::array())) {
    if (p.value("ip", "") == ip) return true;
  }
  return false;
}

bool tun_present(const support::netns::Namespace& ns) {
  return ns.run({"ip", "link", "show", "orvane0"}).ok();
}

TEST(E2eKit, TwoDevicesEnrolSeeEachOtherAndEverythingStopsClean) {
  ORVANE_REQUIRE_NETNS("turnserver");
  std::vector<std::string> coturn_before;
  for (const auto& e : std::filesystem::directory_iterator("/tmp")) coturn_before.push_back(e.path());
  std::string turn_password;
  {
    Kit kit;
    turn_password = std::string(orvane::devnet::load_config(kit.config_path())->turn_password.reveal());
    kit.start_device("a");
    kit.start_device("b");
    for (const auto& [self, other] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
      const auto other_ip = Kit::address_of(other);
      EXPECT_TRUE(kit.wait_status(self, [&](const json& s) {
        return s.value("state", "") == "Connected" && s.value("tunnel_configured", 0) >= 1 &&
               has_peer(s, other_ip);
      })) << self << ": " << kit.status(self).dump() << "\n" << kit.device_output(self);
    }
    EXPECT_EQ(kit.status("a").value("address", ""), "100.64.0.1/16");
    EXPECT_TRUE(tun_present(kit.device_namespace("a")));

    // Once the path has settled, a megabyte each way: both rows count it and show a recent
    // handshake although no path changes.
    for (const auto& [self, other] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
      const auto ip = Kit::address_of(other);
      EXPECT_TRUE(kit.wait_status(self, [&](const json& s) {
        for (const auto& p : s.value("peers", json::array())) {
          if (p.value("ip", "") == ip && p.value("path", "") == "direct") return true;
        }
        return false;
      })) << kit.status(self).dump();
    }
    for (const auto& [from, to] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
      const auto sent = probes::tcp_transfer(kit.device_namespace(from), kit.device_namespace(to),
                                             Kit::address_of(to), 1 << 20);
      ASSERT_TRUE(sent.ok) << from << " to " << to << ": " << sent.error;
    }
    for (const auto& [self, other] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
      const auto ip = Kit::address_of(other);
      EXPECT_TRUE(kit.wait_status(self, [&](const json& s) {
        return Kit::peer_row_current(s, ip, 1 << 20, std::chrono::seconds(150));
      })) << kit.status(self).dump() << "\n" << kit.device_output(self);
    }

    EXPECT_EQ(kit.stop_device("a"), 0) << kit.device_output("a");
    EXPECT_EQ(kit.stop_device("b"), 0) << kit.device_output("b");
    EXPECT_EQ(kit.status("a").value("state", ""), "Stopped");
    // The tunnel's device goes with the process.
    EXPECT_FALSE(tun_present(kit.device_namespace("a")));
    EXPECT_EQ(kit.stop_services(), 0) << kit.services_output();
    EXPECT_FALSE(std::filesystem::exists(kit.state_dir() / "services.json"));
    EXPECT_EQ(kit.secrets_in_logs(), std::vector<std::string>{});
  }
  // coturn's folder went with it.
  for (const auto& e : std::filesystem::directory_iterator("/tmp")) {
    const auto name = e.path().filename().string();
    if (name.rfind("orvane-coturn-", 0) != 0) continue;
    if (std::find(coturn_before.begin(), coturn_before.end(), e.path()) != coturn_before.end()) continue;
    // Other kits on this machine run coturn too: only a folder holding this kit's password counts.
    std::ifstream conf(e.path() / "turnserver.conf");
    std::string text((std::istreambuf_iterator<char>(conf)), {});
    EXPECT_EQ(text.find(turn_password), std::string::npos) << e.path();
  }
}

TEST(E2eKit, ARefusedSetupKeyLeavesTheOrganisationUnchanged) {
  ORVANE_REQUIRE_NETNS("turnserver");
  Kit kit;
  kit.start_device("a", "00000000-0000-4000-8000-0000000000ee");
  ASSERT_TRUE(kit.wait_services_output("login refused: the setup key is not valid", 120s))
      << kit.services_output();
  // Nothing enrolled, and the device never connects.
  EXPECT_TRUE(kit.wait_status("a", [](const json& s) { return !s.is_null(); }));
  EXPECT_NE(kit.status("a").value("state", ""), "Connected");
  EXPECT_EQ(kit.status("a").value("tunnel_configured", 0), 0);
  auto registered = files::read_capped(kit.state_dir() / "registered.json", 1 << 16);
  EXPECT_TRUE(!registered || *registered == "{}" || registered->find('"') == std::string::npos)
      << *registered;
  kit.stop_device("a");
  EXPECT_EQ(kit.stop_services(), 0);
  EXPECT_EQ(kit.secrets_in_logs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kit_cases
}  // namespace e2e
