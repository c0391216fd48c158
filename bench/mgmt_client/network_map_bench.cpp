// Decoding and converting a large network map: 5,000 peers and 20,000 routes per update.
// Baseline: the protocol-buffer parse alone, without the strict check and the conversion.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include "core/mgmt_client/network_map.h"
#include "core/mgmt_client/wire_check.h"

namespace {

namespace pb = orvane::control::v1;

// Builds the message on the first call and keeps the bytes in a function-local static. Each
// benchmark calls this before its loop, so building and serializing stay out of the timings and
// all of them read the same input.
const std::string& encoded_update() {
  static const std::string bytes = [] {
    pb::DeviceStateUpdate update;
    auto* map = update.mutable_snapshot();
    map->set_revision(7);
    for (int i = 0; i < 5000; ++i) {
      auto* peer = map->add_reachable_devices();
      peer->set_tunnel_key("peer-key-" + std::to_string(i) + std::string(30, 'k'));
      peer->add_allowed_prefixes("100.64." + std::to_string(i / 250) + "." +
                                 std::to_string(i % 250) + "/32");
      peer->set_dns_name("peer" + std::to_string(i) + ".corp.example");
      peer->set_agent_release("0.1.0");
      peer->set_presence(pb::DEVICE_PRESENCE_ONLINE);
    }
    for (int i = 0; i < 20000; ++i) {
      auto* route = map->add_network_routes();
      route->set_id("route-" + std::to_string(i));
      route->set_prefix("10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
                        ".0/24");
      route->set_router_key("peer-key-" + std::to_string(i % 5000));
      route->set_metric(9999);
      route->set_network_name("net-" + std::to_string(i % 100));
    }
    return update.SerializeAsString();
  }();
  return bytes;
}

// Linux gives ru_maxrss in KiB, hence the division. It is the high-water mark of the whole
// process, so a later benchmark's figure also includes the peak of those run before it.
void report_memory(benchmark::State& state) {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["bytes_per_update"] = static_cast<double>(encoded_update().size());
}

// The message is created inside the loop, so its allocation and destruction count towards the
// baseline.
void BM_ParseOnlyBaseline(benchmark::State& state) {
  const auto& bytes = encoded_update();
  for (auto _ : state) {
    pb::DeviceStateUpdate update;
    benchmark::DoNotOptimize(update.ParseFromString(bytes));
  }
  report_memory(state);
}

void BM_DecodeAndConvert(benchmark::State& state) {
  const auto& bytes = encoded_update();
  for (auto _ : state) {
    auto decoded = orvane::mgmt_client::proto::decode<pb::DeviceStateUpdate>(bytes);
    auto update = orvane::mgmt_client::network_map::SyncUpdate::from(std::move(*decoded));
    // Using the result's data pointer keeps the compiler from dropping the conversion as unused.
    benchmark::DoNotOptimize(update.network_map->routes.data());
  }
  report_memory(state);
}

void BM_ConvertOnly(benchmark::State& state) {
  const auto& bytes = encoded_update();
  for (auto _ : state) {
    // The conversion is given its message by move, so each iteration parses a new one with the
    // clock stopped.
    state.PauseTiming();
    pb::DeviceStateUpdate update;
    update.ParseFromString(bytes);
    state.ResumeTiming();
    auto converted = orvane::mgmt_client::network_map::SyncUpdate::from(std::move(update));
    benchmark::DoNotOptimize(converted.network_map->peers.data());
  }
}

BENCHMARK(BM_ParseOnlyBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndConvert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
