// A large organisation in the local kit (root: namespaces): a device whose map holds N peers that
// exist only in the map. Times, from the device's log ("mgmt sync update", the map's arrival) to
// the status file's stamp of the first list holding every peer: the start's first map, then maps
// re-sent to the running device by reloads (a DNS record added each time). Beside them, in the
// same run, the same device in an organisation without those peers. With --trace, prints the
// device's log lines between the arrival and the stamp of the slowest start.
//
//   map_apply_kit_bench [--peers N] [--starts S] [--reloads R] [--trace]
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kit.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;
using e2e::json;
using e2e::Kit;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "08:01:29.682 I ..." as milliseconds of the day.
std::optional<double> line_ms(const std::string& line) {
  if (line.size() < 12 || line[2] != ':' || line[5] != ':') return std::nullopt;
  try {
    return (std::stoi(line.substr(0, 2)) * 3600 + std::stoi(line.substr(3, 2)) * 60) * 1000.0 +
           std::stod(line.substr(6, 6)) * 1000.0;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The last line holding `what` at or before `until`: its time of day in ms.
std::optional<double> last_log_ms(const std::string& log, const std::string& what, double until) {
  std::optional<double> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) == std::string::npos) continue;
    if (auto at = line_ms(line); at && *at <= until) out = at;
  }
  return out;
}

std::string window(const std::string& log, double from, double to) {
  std::string out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto at = line_ms(line);
    if (at && *at >= from && *at <= to) out += "  | " + line.substr(0, 200) + "\n";
  }
  return out;
}

// Wall-clock milliseconds of the day, as the status file's stamp counts them.
double now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return static_cast<double>(ms % 86'400'000);
}

double stamp_of(const json& status) {
  return static_cast<double>(status.value("written_ms", std::int64_t{0}) % 86'400'000);
}

struct Figures {
  std::vector<double> first, reloads;
};

Figures run(std::size_t peers, int starts, int reloads, bool trace) {
  Figures out;
  std::vector<std::string> serve;
  if (peers > 0) serve = {"--map-only-peers", std::to_string(peers)};
  Kit kit([](json& doc) { doc["device_runner"] = "session"; }, {.serve_args = serve});
  // Connected with every map-only peer listed (the sample's other devices are not enrolled).
  auto all_listed = [&](const json& s) {
    return s.value("state", "") == "Connected" && s.value("peers", json::array()).size() >= peers;
  };
  std::string slowest_window;
  double slowest = -1;
  for (int i = 0; i < starts; ++i) {
    if (i > 0) kit.stop_device("a");
    const double started = now_ms();
    kit.start_device("a");
    // The status file's successive contents during the start, read as often as it can be.
    std::vector<std::string> writes;
    if (trace) {
      double last = -1;
      const auto until = Clock::now() + 10s;
      while (Clock::now() < until) {
        const auto st = kit.status("a");
        if (!st.is_object() || stamp_of(st) == last) continue;
        last = stamp_of(st);
        writes.push_back(std::to_string(static_cast<long long>(last)) +
                         " state=" + st.value("state", "") +
                         " peers=" + std::to_string(st.value("peers", json::array()).size()) +
                         " tunnel=" + std::to_string(st.value("tunnel_configured", 0)));
        if (stamp_of(st) >= started && all_listed(st)) break;
      }
    }
    if (!kit.wait_status(
            "a", [&](const json& s) { return stamp_of(s) >= started && all_listed(s); }, 60s)) {
      continue;
    }
    const double written = stamp_of(kit.status("a"));
    const auto log = kit.device_output("a");
    auto arrival = last_log_ms(log, "mgmt sync update", written);
    if (!arrival || *arrival < started) continue;
    out.first.push_back(written - *arrival);
    if (trace && written - *arrival > slowest) {
      slowest = written - *arrival;
      slowest_window = window(log, *arrival - 1, written + 1);
      for (const auto& w : writes) slowest_window += "  status " + w + "\n";
    }
  }
  if (trace)
    std::printf("the slowest start's first map (%.0f ms):\n%s", slowest, slowest_window.c_str());
  for (int r = 0; r < reloads; ++r) {
    std::this_thread::sleep_for(500ms);  // the previous map's work settles
    const double before = stamp_of(kit.status("a"));
    const std::string value = "198.51.100." + std::to_string(10 + r);
    if (!kit.change_config([&](json& doc) {
          doc["dns"]["records"].push_back(
              {{"name", "bench" + std::to_string(r)}, {"type", "A"}, {"value", value}});
        })) {
      continue;
    }
    // The map's arrival leaves a new list behind it (every map re-sends the peers).
    if (!kit.wait_status(
            "a", [&](const json& st) { return stamp_of(st) > before && all_listed(st); }, 30s)) {
      continue;
    }
    std::this_thread::sleep_for(300ms);
    const auto log = kit.device_output("a");
    const double stamp = stamp_of(kit.status("a"));
    if (auto arrival = last_log_ms(log, "mgmt sync update", stamp); arrival && *arrival > before) {
      out.reloads.push_back(stamp - *arrival);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t peers = 1000;
  int reloads = 5, starts = 5;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--trace")
      trace = true;
    else if (flag == "--peers" && i + 1 < argc)
      peers = std::clamp(std::atoi(argv[++i]), 1, 5000);
    else if (flag == "--reloads" && i + 1 < argc)
      reloads = std::clamp(std::atoi(argv[++i]), 0, 50);
    else if (flag == "--starts" && i + 1 < argc)
      starts = std::clamp(std::atoi(argv[++i]), 1, 50);
  }
  if (auto reason = support::netns::unavailable_reason({"turnserver"})) {
    std::printf("map_apply_kit_bench skipped: %s\n", reason->c_str());
    return 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto base = run(0, starts, reloads, false);
  const auto big = run(peers, starts, reloads, trace);
  std::printf("%-60s %8s %4s\n", "map arrival to the status file's list (median)", "ms", "n");
  std::printf("%-60s %8.0f %4zu\n", "baseline: the sample's devices only, start's first map",
              median(base.first), base.first.size());
  std::printf("%-60s %8.0f %4zu\n", "baseline: the sample's devices only, map after a reload",
              median(base.reloads), base.reloads.size());
  const auto label = std::to_string(peers) + " map-only peers, ";
  std::printf("%-60s %8.0f %4zu\n", (label + "start's first map").c_str(), median(big.first),
              big.first.size());
  std::printf("%-60s %8.0f %4zu\n", (label + "map after a reload").c_str(), median(big.reloads),
              big.reloads.size());
  return 0;
}
