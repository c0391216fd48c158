// Figures of the local organisation, each beside its baseline from the same run:
//   start to Connected (and to the first answered ping) of a device, p50/p95 over N starts;
//   TCP throughput a -> b through our tunnel, beside raw veth and wireguard-go on a veth pair,
//   with the CPU time the tunnel's processes spent per Gbit;
//   idle wake-ups per second (context switches of every thread, with a table per thread name)
//   and RSS of a device connected to three peers, and of one with no peers; the last two lines
//   of the output are "idle wake-ups/s (3 peers): X" and "idle wake-ups/s (no peers): X";
//   an organisation of a thousand peers that exist only in the map: time from receiving the map
//   to the peers applied, RSS, and reading the device's status.
// Root only (namespaces); prints a table. Options: --starts N --iperf-seconds N --idle-seconds N
// --peers N --sections start,idle,peers (the default: all; "start" includes throughput)
// --runner session|provider (devices run the session in the kit's own process, or as the
// provider process driven by the app's command line; the figures of a provider device are its
// provider process's).
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/files/files.h"
#include "tests/e2e/kit.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;
using e2e::json;
using e2e::Kit;
using e2e::KitOptions;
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
// Context switches per thread name ("comm"), for the threads of `pid`.
std::map<std::string, std::uint64_t> switches_by_thread(pid_t pid) {
  std::map<std::string, std::uint64_t> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream in(t.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        out[name] += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return out;
}

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

struct Idle {
  double total = 0;  // context switches per second, every thread
  double rss_mib = 0;
  std::vector<std::pair<std::string, double>> threads;  // by thread name, busiest first
};

// Context switches of every thread of `pid` over `seconds` of idleness: each is a wake-up of a
// thread that slept (voluntary) or a preemption (involuntary), which an idle thread rarely sees.
Idle idle_wakeups(pid_t pid, int seconds) {
  const auto before = context_switches(pid);
  const auto threads_before = switches_by_thread(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double elapsed = ms_since(t0) / 1000.0;
  const auto after = context_switches(pid);
  const auto threads_after = switches_by_thread(pid);
  Idle out;
  out.total = static_cast<double>(after - std::min(after, before)) / elapsed;
  out.rss_mib = static_cast<double>(rss_kib(pid)) / 1024.0;
  for (const auto& [name, count] : threads_after) {
    const auto it = threads_before.find(name);
    const auto delta = count - (it == threads_before.end() ? 0 : std::min(count, it->second));
    if (delta > 0) out.threads.emplace_back(name, static_cast<double>(delta) / elapsed);
  }
  std::sort(out.threads.begin(), out.threads.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

void print_threads(const Idle& idle) {
  std::printf("  %-18s %10s\n", "thread", "wake-ups/s");
  for (const auto& [name, rate] : idle.threads) std::printf("  %-18s %10.2f\n", name.c_str(), rate);
}

// "idle wake-ups/s (3 peers): 4.2"
std::string idle_line(const char* what, double rate) {
  char text[96];
  std::snprintf(text, sizeof text, "idle wake-ups/s (%s): %.1f", what, rate);
  return text;
}

bool provider_runner = false;

void runner(json& doc) {
  if (provider_runner) doc["device_runner"] = "provider";
}

// A provider waits for a usable uplink (a default route): its devices sit behind the kit's NAT
// routers, as users' machines do.
KitOptions kit_options(std::vector<std::string> serve_args = {}) {
  return {.nat = provider_runner, .serve_args = std::move(serve_args)};
}

// The process that runs the device's tunnel: the kit device itself, or its provider process.
pid_t pid_of(const Kit& kit, const std::string& device) {
  const auto s = kit.status(device);
  return provider_runner ? s.value("provider_pid", 0) : s.value("pid", 0);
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

// The time of day (UTC) in ms of the last line with `what` at or before `until`. Lines start
// "08:01:29.682 I mgmt sync update ..." (the kit's own log) or
// "2026-12-14T08:01:29.682113+00:00 info [Core] ..." (a provider's log).
std::optional<double> last_log_ms(const std::string& log, const std::string& what, double until) {
  std::optional<double> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) == std::string::npos) continue;
    std::size_t at = 0;
    double offset_ms = 0;
    if (line.size() > 31 && line[4] == '-' && line[10] == 'T') {
      at = 11;
      const auto zone = line.find_first_of("+-", 19);
      if (zone != std::string::npos && zone + 5 <= line.size()) {
        try {
          const std::size_t m = line[zone + 3] == ':' ? zone + 4 : zone + 3;  // "+00:00" or "+0000"
          const double minutes = std::stoi(line.substr(zone + 1, 2)) * 60 + std::stoi(line.substr(m, 2));
          offset_ms = (line[zone] == '+' ? 1 : -1) * minutes * 60'000.0;
        } catch (const std::exception&) {
          continue;
        }
      }
    }
    if (line.size() < at + 12 || line[at + 2] != ':') continue;
    try {
      double ms = (std::stoi(line.substr(at, 2)) * 3600 + std::stoi(line.substr(at + 3, 2)) * 60) * 1000.0 +
                  std::stod(line.substr(at + 6, 6)) * 1000.0 - offset_ms;
      if (ms < 0) ms += 86'400'000;
      if (ms >= 86'400'000) ms -= 86'400'000;
      if (ms <= until) out = ms;
    } catch (const std::exception&) {
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 20, iperf_seconds = 3, idle_seconds = 10, peers = 1000;
  std::string sections = "start,idle,peers";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--sections") {
      sections = argv[i + 1];
      continue;
    }
    if (flag == "--runner") {
      provider_runner = std::string(argv[i + 1]) == "provider";
      continue;
    }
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
  std::printf("devices: %s\n", provider_runner ? "provider processes" : "session in the kit's process");

  auto wanted = [&](const char* name) { return ("," + sections + ",").find(std::string(",") + name + ",") != std::string::npos; };

  // ---- start to Connected ----
  if (wanted("start")) {
    Kit kit(runner, kit_options());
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

  // ---- idle: a device connected to three peers, and one with none ----
  std::vector<std::string> idle_lines;
  if (wanted("idle")) {
    Kit kit(
        [](json& doc) {
          runner(doc);
          doc["policies"] = json::array({{{"name", "everyone"},
                                          {"sources", {"staff", "servers"}},
                                          {"destinations", {"staff", "servers"}}}});
        },
        {.nat = true, .paths = true});  // a meets b directly, c through TURN, d through the relay
    for (const auto* d : {"a", "b", "c", "d"}) kit.start_device(d);
    std::string unanswered;
    for (const auto* to : {"100.64.0.2", "100.64.0.3", "100.64.0.4"}) {
      if (!kit.wait_ping("a", to, 60s)) unanswered += std::string(" ") + to;
    }
    const bool up = unanswered.empty();
    if (!up) std::printf("no answer from%s\n", unanswered.c_str());
    std::this_thread::sleep_for(2s);  // let the start's work settle
    const auto idle = idle_wakeups(pid_of(kit, "a"), idle_seconds);
    std::printf(
        "idle device with 3 peers%s (%d s): %.1f wake-ups/s (context switches, all threads), "
        "RSS %.1f MiB\n",
        up ? "" : " (NOT all peers answered)", idle_seconds, idle.total, idle.rss_mib);
    print_threads(idle);
    idle_lines.push_back(idle_line("3 peers", idle.total));
  }
  if (wanted("idle")) {
    // No policy lets the device see anyone: connected, with an empty map.
    Kit kit(
        [](json& doc) {
          runner(doc);
          doc["policies"] = json::array();
          doc["routes"] = json::array();
        },
        {.nat = true});
    kit.start_device("a");
    kit.wait_status("a", [](const json& s) { return s.value("state", "") == "Connected"; });
    std::this_thread::sleep_for(2s);
    const auto idle = idle_wakeups(pid_of(kit, "a"), idle_seconds);
    std::printf("idle device with no peers (%d s): %.1f wake-ups/s, RSS %.1f MiB\n", idle_seconds,
                idle.total, idle.rss_mib);
    print_threads(idle);
    idle_lines.push_back(idle_line("no peers", idle.total));
  }

  // ---- an organisation of a thousand peers ----
  if (wanted("peers")) {
    Kit kit(runner, kit_options({"--map-only-peers", std::to_string(peers)}));
    const auto t0 = Clock::now();
    kit.start_device("a");
    // The first status written with every peer: read as often as a read takes, since a later
    // write (tunnel configured, Connected) would carry a later stamp.
    json s;
    bool listed = false;
    while (ms_since(t0) < 60000) {
      s = kit.status("a");
      if (s.is_object() && s.value("peers", json::array()).size() >= static_cast<std::size_t>(peers)) {
        listed = true;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    const double start_ms = ms_since(t0);
    const pid_t pid = pid_of(kit, "a");
    std::this_thread::sleep_for(1s);
    // The map's arrival (the device's log) to the peers applied (the status file's stamp).
    const double written = static_cast<double>(s.value("written_ms", std::int64_t{0}) % 86'400'000);
    std::string log = kit.device_output("a");
    if (provider_runner) {
      log = kit.provider_log("a");
    }
    const auto received = last_log_ms(log, "mgmt sync update", written);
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
  // The idle figures last, one line each, for scripts that read the tail.
  for (const auto& line : idle_lines) std::printf("%s\n", line.c_str());
  return 0;
}
