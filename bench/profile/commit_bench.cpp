// Commit latency of the preferences (re-read, merge, atomic replace with two flushes) beside the
// bare atomic write of the same bytes, both on the disk that holds the temporary directory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/profile/preferences.h"
#include "lib/files/files.h"
#include "tests/support/profile/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

void BM_PreferencesCommit(benchmark::State& state) {
  orvane::test::TempDir dir;
  auto prefs = orvane::profile::OrvanePreferences::create(dir / "orvane.cfg").value();
  (void)prefs->commit();
  std::vector<double> micros;
  bool value = false;
  for (auto _ : state) {
    value = !value;
    (void)prefs->set_disable_dns(value);
    const auto start = Clock::now();
    if (!prefs->commit()) state.SkipWithError("commit failed");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_PreferencesCommit)->Iterations(500)->UseRealTime();

// Baseline: the atomic write alone, with the bytes a commit writes.
void BM_AtomicWriteBaseline(benchmark::State& state) {
  orvane::test::TempDir dir;
  auto prefs = orvane::profile::OrvanePreferences::create(dir / "orvane.cfg").value();
  (void)prefs->set_disable_dns(true);
  (void)prefs->commit();
  const auto bytes = files::read_capped(dir / "orvane.cfg", 1 << 20).value();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!files::write_atomic(dir / "baseline.cfg", bytes)) state.SkipWithError("write failed");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_AtomicWriteBaseline)->Iterations(500)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
