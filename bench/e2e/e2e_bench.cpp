// Figures of the local organisation, each beside its baseline from the same run:
//   start to Connected (and to the first answered ping) of a device, p50/p95 over N starts;
//   TCP throughput a -> b through our tunnel, beside raw veth and wireguard-go on a veth pair,
//   with the CPU time the tunnel's processes spent per Gbit;
//   idle wake-ups per second (context switches of every thread) and RSS of a device connected
//   to three peers;
//   an organisation of a thousand peers that exist only in the map: time from receiving the map
//   to the peers applied, RSS, and reading the device's status.
// Root only (namespaces); prints a table. Options: --starts N --iperf-seconds N --idle-seconds N
// --peers N.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>

#include "lib/files/files.h"
#include "tests/e2e/kit.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;
using e2e::json;
using e2e::Kit;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// CPU seconds (user + system) the process has used.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Context switches of every thread of the process, and its resident set in KiB.
std::uint64_t context_switches(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}
std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

pid_t pid_of(const Kit& kit, const std::string& device) {
  return kit.status(device).value("pid", 0);
}

// iperf3 from `client` to `server_ip` (served in `server`): received Mbit/s, or 0.
double iperf(const support::netns::Namespace& client, const support::netns::Namespace& server,
             const std::string& server_ip, int seconds) {
  auto daemon = server.spawn({"iperf3", "-s", "-1", "-B", server_ip});
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    auto r = client.run({"iperf3", "-c", server_ip, "-t", std::to_string(seconds), "-J"});
    // iperf3 -J exits 0 even when it could not connect (the server not listening yet): its
    // report's "error" says so, and the attempt is made again.
    if (r.ok()) {
      try {
        const auto start = r.output.find('{');
        auto doc = json::parse(r.output.substr(start == std::string::npos ? 0 : start));
        if (!doc.contains("error")) {
          return doc["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6;
        }
      } catch (const std::exception&) {
        return 0;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return 0;
}

struct Throughput {
  double mbit = 0;
  double cpu_per_gbit = 0;  // CPU seconds of the tunnel's processes per Gbit carried
};

Throughput measured(const support::netns::Namespace& client, const support::netns::Namespace& server,
                    const std::string& server_ip, int seconds, const std::vector<pid_t>& pids) {
  double before = 0;
  for (auto p : pids) before += cpu_seconds(p);
  Throughput t;
  t.mbit = iperf(client, server, server_ip, seconds);
  double after = 0;
  for (auto p : pids) after += cpu_seconds(p);
  const double gbit = t.mbit / 1000.0 * seconds;
  if (!pids.empty() && gbit > 0) t.cpu_per_gbit = (after - before) / gbit;
  return t;
}

// wireguard-go on both ends of a veth pair: its Mbit/s and CPU per Gbit.
Throughput wireguard_go(int seconds) {
  auto pair = support::netns::make_veth_pair("bwg", "198.18.6.1/24", "198.18.6.2/24");
  const std::string ifa = support::netns::unique_ifname("bwga");
  const std::string ifb = support::netns::unique_ifname("bwgb");
  auto wga = pair.a.spawn({"wireguard-go", "-f", ifa});
  auto wgb = pair.b.spawn({"wireguard-go", "-f", ifb});
  auto wait_link = [](const support::netns::Namespace& ns, const std::string& name) {
    for (int i = 0; i < 200 && !ns.run({"ip", "link", "show", name}).ok(); ++i) std::this_thread::sleep_for(25ms);
  };
  wait_link(pair.a, ifa);
  wait_link(pair.b, ifb);
  const auto dir = std::filesystem::temp_directory_path() / ("orvane-bench-wg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  auto key = [&](const std::string& name) {
    const auto path = dir / name;
    support::run_command({"sh", "-c", "umask 077; wg genkey > '" + path.string() + "'"});
    auto pub = support::run_command({"sh", "-c", "wg pubkey < '" + path.string() + "'"}).output;
    while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();
    return std::pair{path.string(), pub};
  };
  const auto [ka, pa] = key("a");
  const auto [kb, pb] = key("b");
  pair.a.must_run({"wg", "set", ifa, "private-key", ka, "listen-port", "51820", "peer", pb,
                   "allowed-ips", "100.65.0.2/32", "endpoint", "198.18.6.2:51820"});
  pair.b.must_run({"wg", "set", ifb, "private-key", kb, "listen-port", "51820", "peer", pa,
                   "allowed-ips", "100.65.0.1/32", "endpoint", "198.18.6.1:51820"});
  pair.a.must_run({"ip", "addr", "add", "100.65.0.1/24", "dev", ifa});
  pair.b.must_run({"ip", "addr", "add", "100.65.0.2/24", "dev", ifb});
  pair.a.must_run({"ip", "link", "set", ifa, "up"});
  pair.b.must_run({"ip", "link", "set", ifb, "up"});
  auto t = measured(pair.a, pair.b, "100.65.0.2", seconds, {wga.pid(), wgb.pid()});
  wga.stop(SIGTERM, 5s);
  wgb.stop(SIGTERM, 5s);
  std::filesystem::remove_all(dir);
  return t;
}

// "08:01:29.682 I mgmt sync update ..." lines: the time of day in ms of the last one with `what`
// at or before `until`.
std::optional<double> last_log_ms(const std::string& log, const std::string& what, double until) {
  std::optional<double> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) == std::string::npos || line.size() < 12 || line[2] != ':') continue;
    try {
      const double at = (std::stoi(line.substr(0, 2)) * 3600 + std::stoi(line.substr(3, 2)) * 60) * 1000.0 +
                        std::stod(line.substr(6, 6)) * 1000.0;
      if (at <= until) out = at;
    } catch (const std::exception&) {
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 20, iperf_seconds = 3, idle_seconds = 10, peers = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--starts") starts = std::clamp(value, 1, 200);
    else if (flag == "--iperf-seconds") iperf_seconds = std::clamp(value, 1, 60);
    else if (flag == "--idle-seconds") idle_seconds = std::clamp(value, 1, 600);
    else if (flag == "--peers") peers = std::clamp(value, 1, 5000);
  }
  if (auto reason = support::netns::unavailable_reason({"turnserver", "iperf3", "wireguard-go", "wg"})) {
    std::printf("e2e_bench skipped: %s\n", reason->c_str());
    return 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // ---- start to Connected ----
  {
    Kit kit;
    kit.start_device("b");
    kit.wait_status("b", [](const json& s) { return s.value("state", "") == "Connected"; });
    std::vector<double> connected, pinged;
    for (int i = 0; i < starts; ++i) {
      const auto t0 = Clock::now();
      kit.start_device("a");
      std::optional<double> c;
      while (ms_since(t0) < 30000) {
        const auto s = kit.status("a");
        if (s.is_object() && s.value("state", "") == "Connected") {
          c = ms_since(t0);
          break;
        }
        std::this_thread::sleep_for(2ms);
      }
      if (c) connected.push_back(*c);
      if (kit.wait_ping("a", Kit::address_of("b"), 30s)) pinged.push_back(ms_since(t0));
      kit.stop_device("a");
    }
    std::printf("start to Connected (%zu/%d starts): p50 %.0f ms, p95 %.0f ms\n", connected.size(),
                starts, percentile(connected, 0.5), percentile(connected, 0.95));
    std::printf("start to first answered ping over the tunnel: p50 %.0f ms, p95 %.0f ms\n",
                percentile(pinged, 0.5), percentile(pinged, 0.95));

    // ---- throughput, in the same run: raw veth, wireguard-go, ours ----
    kit.start_device("a");
    kit.wait_ping("a", Kit::address_of("b"), 30s);
    std::vector<pid_t> ours = {pid_of(kit, "a"), pid_of(kit, "b")};
    auto raw_pair = support::netns::make_veth_pair("braw", "198.18.7.1/24", "198.18.7.2/24");
    const auto raw = measured(raw_pair.a, raw_pair.b, "198.18.7.2", iperf_seconds, {});
    const auto wg = wireguard_go(iperf_seconds);
    const auto tunnel = measured(kit.device_namespace("a"), kit.device_namespace("b"),
                                 Kit::address_of("b"), iperf_seconds, ours);
    std::printf("TCP throughput (iperf3, %d s): raw veth %.0f Mbit/s | wireguard-go %.0f Mbit/s "
                "(%.2f CPU s/Gbit) | ours %.0f Mbit/s (%.2f CPU s/Gbit)\n",
                iperf_seconds, raw.mbit, wg.mbit, wg.cpu_per_gbit, tunnel.mbit, tunnel.cpu_per_gbit);
  }

  // ---- idle: a device connected to three peers ----
  {
    Kit kit([](json& doc) {
      // The sample's d is the fourth device; this kit does not hold the routers to its path.
      doc["policies"] = json::array({{{"name", "everyone"}, {"sources", {"staff", "servers"}},
                                      {"destinations", {"staff", "servers"}}}});
    });
    for (const auto* d : {"a", "b", "c", "d"}) kit.start_device(d);
    bool up = true;
    for (const auto* to : {"100.64.0.2", "100.64.0.3", "100.64.0.4"}) up = kit.wait_ping("a", to, 60s) && up;
    std::this_thread::sleep_for(2s);  // let the start's work settle
    const pid_t pid = pid_of(kit, "a");
    const auto before = context_switches(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double seconds = ms_since(t0) / 1000.0;
    const auto after = context_switches(pid);
    std::printf("idle device with 3 peers%s (%d s): %.1f wake-ups/s (context switches, all threads), "
                "RSS %.1f MiB\n",
                up ? "" : " (NOT all peers answered)", idle_seconds,
                static_cast<double>(after - before) / seconds, rss_kib(pid) / 1024.0);
  }

  // ---- an organisation of a thousand peers ----
  {
    Kit kit({}, {.serve_args = {"--map-only-peers", std::to_string(peers)}});
    const auto t0 = Clock::now();
    kit.start_device("a");
    const bool listed = kit.wait_status("a", [&](const json& s) {
      return s.value("peers", json::array()).size() >= static_cast<std::size_t>(peers);
    }, 60s);
    const double start_ms = ms_since(t0);
    const auto s = kit.status("a");
    const pid_t pid = s.value("pid", 0);
    std::this_thread::sleep_for(1s);
    // The map's arrival (the device's log) to the peers applied (the status file's stamp).
    const double written = static_cast<double>(s.value("written_ms", std::int64_t{0}) % 86'400'000);
    const auto received = last_log_ms(kit.device_output("a"), "mgmt sync update", written);
    std::vector<double> reads;
    for (int i = 0; i < 20; ++i) {
      const auto r0 = Clock::now();
      (void)kit.status("a");
      reads.push_back(ms_since(r0));
    }
    std::printf("%d map-only peers%s: start to all listed %.0f ms; map received to peers applied %s; "
                "RSS %.1f MiB; status read p50 %.2f ms\n",
                peers, listed ? "" : " (NOT all listed)", start_ms,
                received ? (std::to_string(static_cast<int>(written - *received)) + " ms").c_str() : "?",
                rss_kib(pid) / 1024.0, percentile(reads, 0.5));
  }
  return 0;
}
