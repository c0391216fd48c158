// Figures of the local organisation, each beside its baseline from the same run:
//   start to Connected (and to the first answered ping) of a device, p50/p95 over N starts;
//   TCP throughput a -> b through our tunnel and through a wireguard-go pair set up between the
//   same two device namespaces (behind the same NAT routers, at our tunnel's MTU), in interleaved
//   rounds, each with the CPU time the tunnel's processes spent per Gbit, beside raw veth;
//   idle wake-ups per second (context switches of every thread, with a table per thread name)
//   and RSS of a device connected to three peers, and of one with no peers;
//   an organisation of a thousand peers that exist only in the map: time from receiving the map
//   to the peers applied, RSS, and reading the device's status.
// The output ends with one line per summary figure, in this order, of the sections run:
// "ours/wireguard-go pair: R (median of N rounds)", "idle wake-ups/s (3 peers): X",
// "idle wake-ups/s (no peers): X".
// Root only (namespaces); prints a table. Options: --starts N --iperf-seconds N --rounds N
// --idle-seconds N --peers N --sections start,idle,peers (the default: all; "start" includes
// throughput) --runner session|provider (devices run the session in the kit's own process, or as
// the provider process driven by the app's command line; the figures of a provider device are
// its provider process's) --devnet PATH (the kit program of another build, e.g. an older one to
// compare with: its devices run that build's provider).
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/files/files.h"
#include "lib/wireguard/keys.h"
#include "tests/e2e/kit.h"
#include "tests/interop/wireguard/wireguard_go_peer.h"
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

// Context switches of each thread of `pid` by thread id, with the thread's name ("comm").
struct ThreadSwitches {
  std::string name;
  std::uint64_t count = 0;
};
std::map<std::string, ThreadSwitches> switches_by_tid(pid_t pid) {
  std::map<std::string, ThreadSwitches> out;
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadSwitches& entry = out[t.path().filename().string()];
    std::ifstream comm(t.path() / "comm");
    std::getline(comm, entry.name);
    std::ifstream in(t.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        entry.count += std::stoull(line.substr(line.find(':') + 1));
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
  int ended = 0;                                        // threads that ended within the window
};

// Context switches of every thread of `pid` over `seconds` of idleness: each is a wake-up of a
// thread that slept (voluntary) or a preemption (involuntary), which an idle thread rarely sees.
Idle idle_wakeups(pid_t pid, int seconds) {
  const auto before = switches_by_tid(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double elapsed = ms_since(t0) / 1000.0;
  const auto after = switches_by_tid(pid);
  // Counted per thread id: a thread that ends within the window takes its count with it, and
  // subtracting its earlier count from the survivors' would hide theirs. A thread that started
  // within the window counts whole.
  Idle out;
  std::map<std::string, std::uint64_t> by_name;
  std::uint64_t total = 0;
  for (const auto& [tid, now] : after) {
    const auto it = before.find(tid);
    const auto delta = now.count - (it == before.end() ? 0 : std::min(now.count, it->second.count));
    total += delta;
    by_name[now.name] += delta;
  }
  for (const auto& entry : before) out.ended += after.count(entry.first) == 0 ? 1 : 0;
  out.total = static_cast<double>(total) / elapsed;
  out.rss_mib = static_cast<double>(rss_kib(pid)) / 1024.0;
  for (const auto& [name, delta] : by_name) {
    if (delta > 0) out.threads.emplace_back(name, static_cast<double>(delta) / elapsed);
  }
  std::sort(out.threads.begin(), out.threads.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

void print_threads(const Idle& idle) {
  std::printf("  %-18s %10s\n", "thread", "wake-ups/s");
  for (const auto& [name, rate] : idle.threads) std::printf("  %-18s %10.2f\n", name.c_str(), rate);
  if (idle.ended > 0)
    std::printf("  (%d threads ended within the window, uncounted)\n", idle.ended);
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

Throughput measured(const support::netns::Namespace& client,
                    const support::netns::Namespace& server, const std::string& server_ip,
                    int seconds, const std::vector<pid_t>& pids) {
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

// CPU seconds used so far by the wireguard-go daemons inside `namespaces`.
double wireguard_go_cpu_seconds(const std::vector<const support::netns::Namespace*>& namespaces) {
  double total = 0;
  for (const auto* ns : namespaces) {
    for (const pid_t pid : ns->pids()) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "wireguard-go") total += cpu_seconds(pid);
    }
  }
  return total;
}

// The MTU of the interface holding `address` in `ns` ("ip -o" lines: "7: tun0    inet ..."),
// or 0.
int mtu_of(const support::netns::Namespace& ns, const std::string& address) {
  std::istringstream addrs(ns.run({"ip", "-o", "-4", "addr", "show"}).output);
  for (std::string line; std::getline(addrs, line);) {
    if (line.find(" " + address + "/") == std::string::npos) continue;
    std::istringstream words(line);
    std::string index, ifname;
    words >> index >> ifname;
    const auto link = ns.run({"ip", "-o", "link", "show", "dev", ifname}).output;
    const auto at = link.find(" mtu ");
    return at == std::string::npos ? 0 : std::atoi(link.c_str() + at + 5);
  }
  return 0;
}

// A wireguard-go pair between the kit's devices a and b, inside the same namespaces and behind
// the same routers as our tunnel, at our tunnel's MTU: each endpoint is the other device's WAN
// address, which the NATs let through once both sides have sent.
class WireGuardGoPair {
 public:
  static constexpr std::uint16_t kPort = 51900;
  static constexpr const char* kAddressA = "100.65.0.1";
  static constexpr const char* kAddressB = "100.65.0.2";

  WireGuardGoPair(const Kit& kit, int mtu)
      : a_ns_(kit.device_namespace("a")), b_ns_(kit.device_namespace("b")) {
    const auto ka = wg::generate_keypair();
    const auto kb = wg::generate_keypair();
    auto config = [&](const wg::KeyPair& own, const wg::KeyPair& peer, const char* address,
                      const char* peer_address, const std::string& endpoint) {
      return wg_interop::WireGuardGoConfig{
          .keys = own,
          .address_cidr = std::string(address) + "/24",
          .listen_port = kPort,
          .peer_public = peer.public_key,
          .peer_allowed_ips = std::string(peer_address) + "/32",
          .peer_endpoint = endpoint + ":" + std::to_string(kPort),
          .persistent_keepalive = 25,
          .mtu = mtu,
      };
    };
    a_.emplace(a_ns_, config(ka, kb, kAddressA, kAddressB, kit.wan_address("b")));
    b_.emplace(b_ns_, config(kb, ka, kAddressB, kAddressA, kit.wan_address("a")));
  }

  // Pings across from both sides (the first side's packets are lost at the other's NAT until
  // that side has sent) until an echo is answered each way or the deadline passes.
  bool wait_up(const Kit& kit, std::chrono::seconds limit) const {
    const auto deadline = Clock::now() + limit;
    bool ab = false, ba = false;
    while (Clock::now() < deadline && !(ab && ba)) {
      if (!ab) ab = kit.ping("a", kAddressB);
      if (!ba) ba = kit.ping("b", kAddressA);
    }
    return ab && ba;
  }

  double cpu_seconds() const { return wireguard_go_cpu_seconds({&a_ns_, &b_ns_}); }

 private:
  const support::netns::Namespace& a_ns_;
  const support::netns::Namespace& b_ns_;
  std::optional<wg_interop::WireGuardGoPeer> a_;
  std::optional<wg_interop::WireGuardGoPeer> b_;
};

// iperf3 a -> b through one tunnel, with the CPU its processes used per Gbit carried.
Throughput through(const Kit& kit, const std::string& server_ip, int seconds,
                   const std::function<double()>& cpu) {
  const double before = cpu();
  Throughput t;
  t.mbit = iperf(kit.device_namespace("a"), kit.device_namespace("b"), server_ip, seconds);
  const double gbit = t.mbit / 1000.0 * seconds;
  if (gbit > 0) t.cpu_per_gbit = (cpu() - before) / gbit;
  return t;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string load_average() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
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
          const double minutes =
              std::stoi(line.substr(zone + 1, 2)) * 60 + std::stoi(line.substr(m, 2));
          offset_ms = (line[zone] == '+' ? 1 : -1) * minutes * 60'000.0;
        } catch (const std::exception&) {
          continue;
        }
      }
    }
    if (line.size() < at + 12 || line[at + 2] != ':') continue;
    try {
      double ms =
          (std::stoi(line.substr(at, 2)) * 3600 + std::stoi(line.substr(at + 3, 2)) * 60) * 1000.0 +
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
  int starts = 20, iperf_seconds = 3, idle_seconds = 10, peers = 1000, rounds = 3;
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
    if (flag == "--devnet") {
      Kit::use_binary(argv[i + 1]);
      continue;
    }
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--starts")
      starts = std::clamp(value, 1, 200);
    else if (flag == "--iperf-seconds")
      iperf_seconds = std::clamp(value, 1, 60);
    else if (flag == "--idle-seconds")
      idle_seconds = std::clamp(value, 1, 600);
    else if (flag == "--peers")
      peers = std::clamp(value, 1, 5000);
    else if (flag == "--rounds")
      rounds = std::clamp(value, 1, 50);
  }
  if (auto reason =
          support::netns::unavailable_reason({"turnserver", "iperf3", "wireguard-go", "wg"})) {
    std::printf("e2e_bench skipped: %s\n", reason->c_str());
    return 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("devices: %s; kit %s; cores %u, load average %s\n",
              provider_runner ? "provider processes" : "session in the kit's process",
              Kit::binary().c_str(), std::thread::hardware_concurrency(), load_average().c_str());
  // One line each, printed last.
  std::vector<std::string> tail_lines;

  auto wanted = [&](const char* name) {
    return ("," + sections + ",").find(std::string(",") + name + ",") != std::string::npos;
  };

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

    // ---- throughput, in the same run: raw veth, then rounds of wireguard-go and ours ----
    kit.start_device("a");
    kit.wait_ping("a", Kit::address_of("b"), 30s);
    const std::vector<pid_t> ours = {pid_of(kit, "a"), pid_of(kit, "b")};
    const int mtu = mtu_of(kit.device_namespace("a"), Kit::address_of("a"));
    auto raw_pair = support::netns::make_veth_pair("braw", "198.18.7.1/24", "198.18.7.2/24");
    const auto raw = measured(raw_pair.a, raw_pair.b, "198.18.7.2", iperf_seconds, {});
    WireGuardGoPair wg(kit, mtu > 0 ? mtu : 1280);
    if (!wg.wait_up(kit, 60s)) std::printf("wireguard-go: no answer across its tunnel\n");
    auto ours_cpu = [&] {
      double total = 0;
      for (auto p : ours) total += cpu_seconds(p);
      return total;
    };
    std::printf(
        "TCP throughput a -> b (iperf3, %d s; both tunnels between the same namespaces, "
        "behind the same %s, MTU %d; raw veth %.0f Mbit/s):\n",
        iperf_seconds, kit_options().nat ? "NAT routers" : "bridge", mtu, raw.mbit);
    // Interleaved, each round in the other order than the last, so that a change in the
    // machine's load falls on both alike.
    std::vector<Throughput> wgs, ourss;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
      Throughput w, o;
      const auto measure_wg = [&] {
        w = through(kit, WireGuardGoPair::kAddressB, iperf_seconds,
                    [&] { return wg.cpu_seconds(); });
      };
      const auto measure_ours = [&] {
        o = through(kit, Kit::address_of("b"), iperf_seconds, ours_cpu);
      };
      if (round % 2 == 0) {
        measure_wg();
        measure_ours();
      } else {
        measure_ours();
        measure_wg();
      }
      wgs.push_back(w);
      ourss.push_back(o);
      if (w.mbit > 0) ratios.push_back(o.mbit / w.mbit);
      std::printf(
          "  round %d: wireguard-go %.0f Mbit/s (%.2f CPU-s/Gbit) | ours %.0f Mbit/s (%.2f "
          "CPU-s/Gbit) | ours/wireguard-go %.2f | load %s\n",
          round + 1, w.mbit, w.cpu_per_gbit, o.mbit, o.cpu_per_gbit,
          w.mbit > 0 ? o.mbit / w.mbit : 0.0, load_average().c_str());
    }
    auto medians = [](const std::vector<Throughput>& v) {
      std::vector<double> mbit, cpu;
      for (const auto& t : v) {
        mbit.push_back(t.mbit);
        if (t.cpu_per_gbit > 0) cpu.push_back(t.cpu_per_gbit);
      }
      return Throughput{median(mbit), median(cpu)};
    };
    const auto w = medians(wgs), o = medians(ourss);
    std::printf(
        "TCP throughput medians of %d rounds: wireguard-go %.0f Mbit/s (%.2f CPU-s/Gbit) | "
        "ours %.0f Mbit/s (%.2f CPU-s/Gbit)\n",
        rounds, w.mbit, w.cpu_per_gbit, o.mbit, o.cpu_per_gbit);
    char line[96];
    std::snprintf(line, sizeof line, "ours/wireguard-go pair: %.2f (median of %zu rounds)",
                  median(ratios), ratios.size());
    tail_lines.push_back(line);
  }

  // ---- idle: a device connected to three peers, and one with none ----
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
    tail_lines.push_back(idle_line("3 peers", idle.total));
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
    tail_lines.push_back(idle_line("no peers", idle.total));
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
      if (s.is_object() &&
          s.value("peers", json::array()).size() >= static_cast<std::size_t>(peers)) {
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
    std::printf(
        "%d map-only peers%s: start to all listed %.0f ms; map received to peers applied %s; "
        "RSS %.1f MiB; status read p50 %.2f ms\n",
        peers, listed ? "" : " (NOT all listed)", start_ms,
        received ? (std::to_string(static_cast<int>(written - *received)) + " ms").c_str() : "?",
        rss_kib(pid) / 1024.0, percentile(reads, 0.5));
  }
  // The summary figures last, one line each, for scripts that read the tail.
  std::printf("load average at the end: %s\n", load_average().c_str());
  for (const auto& line : tail_lines) std::printf("%s\n", line.c_str());
  return 0;
}
