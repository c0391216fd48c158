// The organisation's presence across its management service's restarts: a pair's direct tunnel
// carries on through each restart (the devices subscribing again one after the other must not
// be told their peer left), and the provider processes come through the restarts whole.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/kit.h"
#include "tests/e2e/probes.h"

namespace e2e {
// Its own namespace: the cases of every file compile as one program.
namespace presence_cases {
namespace {

namespace fs = std::filesystem;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The path kind the device's status shows for the peer at `ip`, or "" when not listed.
std::string path_to(const json& status, const std::string& ip) {
  if (!status.is_object()) return "";
  for (const auto& p : status.value("peers", json::array())) {
    if (p.value("ip", "") == ip) return p.value("path", "");
  }
  return "";
}

// What a provider process holds: its open descriptors and its resident memory.
struct Footprint {
  std::size_t fds = 0;
  long rss_kib = 0;
};

Footprint footprint_of(int pid) {
  Footprint out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++out.fds;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) out.rss_kib = std::atol(line.c_str() + 6);
  }
  return out;
}

bool process_exists(int pid) {
  return pid > 0 && fs::exists("/proc/" + std::to_string(pid));
}

// Three restarts of the management service, each 5 s down, under echoes from a to b every 0.2 s
// across their direct tunnel. Before presence outlasted a stream, the first device to subscribe
// again was sent its peer as offline and dropped the tunnel until the peer subscribed too and
// ICE started over: 7 to 34 echoes lost after every restart. Now at most a second's worth may
// go (a loaded machine), the path stays direct throughout, and each provider keeps its process,
// its descriptors and its memory.
TEST(E2ePresence, ManagementRestartsLeaveADirectTunnelAndItsProvidersAlone) {
  ORVANE_REQUIRE_NETNS("turnserver");
  Kit kit([](json& doc) { doc["device_runner"] = "provider"; }, {.nat = true});
  kit.start_device("a");
  kit.start_device("b");
  const auto a_ip = Kit::address_of("a");
  const auto b_ip = Kit::address_of("b");
  ASSERT_TRUE(kit.wait_ping("a", b_ip, 120s)) << kit.why("a");
  ASSERT_TRUE(kit.wait_status(
      "a", [&](const json& s) { return path_to(s, b_ip) == "direct"; }, 120s))
      << kit.why("a");
  ASSERT_TRUE(kit.wait_status(
      "b", [&](const json& s) { return path_to(s, a_ip) == "direct"; }, 60s))
      << kit.why("b");
  const std::map<std::string, int> pids = {{"a", kit.status("a").value("provider_pid", 0)},
                                           {"b", kit.status("b").value("provider_pid", 0)}};
  std::map<std::string, Footprint> before;
  for (const auto& [name, pid] : pids) {
    ASSERT_TRUE(process_exists(pid)) << kit.why(name);
    before[name] = footprint_of(pid);
  }

  probes::Pinger pinger(kit.device_namespace("a"), b_ip, 200ms, 1000ms);
  ASSERT_EQ(pinger.error(), "");
  // Watches the path while it waits: any moment a's status shows b other than direct counts.
  int off_direct = 0;
  std::string last_off;
  const auto watch_until = [&](const std::function<bool()>& holds, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto status = kit.status("a");
      const auto path = path_to(status, b_ip);
      if (status.is_object() && path != "direct") {
        ++off_direct;
        last_off = path.empty() ? "(not listed)" : path;
      }
      if (holds()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  };
  const auto echoes_after = [&](int sent) {
    return [&pinger, sent] { return pinger.counts().sent >= sent; };
  };
  ASSERT_TRUE(watch_until(echoes_after(10), 10s));

  for (int restart = 1; restart <= 3; ++restart) {
    const auto at_start = pinger.counts();
    const auto out = kit.services_output();
    const auto a_subscribed = count_of(out, "a subscribed");
    const auto b_subscribed = count_of(out, "b subscribed");
    ASSERT_TRUE(kit.control("management down")) << kit.services_output();
    ASSERT_TRUE(watch_until(echoes_after(at_start.sent + 25), 30s));  // 5 s down
    ASSERT_TRUE(kit.control("management up")) << kit.services_output();
    const auto up = std::chrono::steady_clock::now();
    // Both subscribe again, then the echoes go on for a while: a peer wrongly sent offline
    // would drop the tunnel now.
    ASSERT_TRUE(watch_until(
        [&] {
          const auto now = kit.services_output();
          return count_of(now, "a subscribed") > a_subscribed &&
                 count_of(now, "b subscribed") > b_subscribed;
        },
        60s))
        << kit.services_output();
    const auto resubscribed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - up);
    ASSERT_TRUE(watch_until(echoes_after(pinger.counts().sent + 25), 30s));
    const auto at_end = pinger.counts();
    std::printf(
        "management restart %d: both subscribed again %lld ms after it was up; %d of %d "
        "echoes lost\n",
        restart, static_cast<long long>(resubscribed.count()), at_end.lost - at_start.lost,
        at_end.sent - at_start.sent);
    EXPECT_LE(at_end.lost - at_start.lost, 5) << "restart " << restart << "\n" << kit.why("a");
  }
  EXPECT_EQ(off_direct, 0) << "a's status showed b " << last_off << "\n" << kit.why("a");
  // Nobody's window ran out: every device came back within it.
  EXPECT_EQ(kit.services_output().find(" offline: "), std::string::npos) << kit.services_output();

  for (const auto& [name, pid] : pids) {
    EXPECT_EQ(kit.status(name).value("provider_pid", 0), pid) << kit.why(name);
    ASSERT_TRUE(process_exists(pid)) << kit.why(name);
    // Descriptors come back to what they were (within a few that come and go); memory stays
    // within a bound no leak per restart would keep to.
    Footprint after;
    const bool settled = watch_until(
        [&] {
          after = footprint_of(pid);
          return after.fds <= before[name].fds + 4;
        },
        20s);
    std::printf("provider %s: %zu descriptors and %ld KiB resident before, %zu and %ld after\n",
                name.c_str(), before[name].fds, before[name].rss_kib, after.fds, after.rss_kib);
    EXPECT_TRUE(settled) << name << ": " << before[name].fds << " descriptors before, " << after.fds
                         << " after";
    EXPECT_LT(after.rss_kib - before[name].rss_kib, 16 * 1024)
        << name << ": " << before[name].rss_kib << " KiB before, " << after.rss_kib << " after";
  }
  EXPECT_EQ(kit.stop_device("a"), 0) << kit.why("a");
  EXPECT_EQ(kit.stop_device("b"), 0) << kit.why("b");
}

}  // namespace
}  // namespace presence_cases
}  // namespace e2e
