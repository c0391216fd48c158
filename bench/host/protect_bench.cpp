// Protecting a socket as the underlay protector does (a fresh census of the uplink, then the
// mark set and read back) beside a bare SO_MARK setsockopt, with per-call percentiles. Needs
// root (SO_MARK and namespaces).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/netmon/underlay.h"
#include "host/tunnel/protection_mark.h"
#include "tests/support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;

// The samples are in microseconds already, so nothing is divided here. The vector is sorted in
// place.
void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

// The frame both benchmarks share: `protect` gets the census, the uplink's first snapshot and the
// socket, and returns whether it worked. Setup stays outside the timed part.
template <typename F>
void run(benchmark::State& state, F protect) {
  if (auto reason = support::netns::unavailable_reason()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  auto pair = support::netns::make_veth_pair("prot");
  std::vector<double> micros;
  // A return in this lambda leaves only the lambda. The report below still runs, and does nothing
  // when no sample was taken.
  pair.a.call([&] {
    orvane::host::SystemInterfaceCensus census;
    auto snapshot = census.snapshot(pair.a_if, orvane::host::LinkKind::wired);
    if (!snapshot) {
      state.SkipWithError("no census of the uplink");
      return;
    }
    // One socket serves the whole run, so opening and closing it is in no sample.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (auto _ : state) {
      auto start = Clock::now();
      bool ok = protect(census, *snapshot, fd);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!ok) state.SkipWithError("protection failed");
    }
    ::close(fd);
  });
  report(state, micros);
}

void BM_BareSetsockoptMark(benchmark::State& state) {
  run(state, [](auto&, auto&, int fd) {
    std::uint32_t mark = orvane::host::kProtectionMark;
    return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
  });
}

// The sample covers the new snapshot, its comparison with the first one and the marking.
void BM_ProtectWithCensus(benchmark::State& state) {
  run(state, [](orvane::host::SystemInterfaceCensus& census,
                const orvane::host::InterfaceSnapshot& snapshot, int fd) {
    auto now = census.snapshot(snapshot.name, snapshot.kind);
    // The order matters: if the uplink is gone or differs from the first snapshot, the socket is
    // not marked and the call counts as failed.
    return now && *now == snapshot &&
           orvane::host::mark_socket(fd, snapshot.index, orvane::host::kProtectionMark);
  });
}

// A fixed count gives both benchmarks equally many samples: with 20,000, p99 is element 19,800.
BENCHMARK(BM_BareSetsockoptMark)->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK(BM_ProtectWithCensus)->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
