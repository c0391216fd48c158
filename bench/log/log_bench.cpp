// The cost of what the log path adds to a line: escaping outside text (`logging::outside`) on
// plain, accented, CJK and hostile inputs, beside a copy of the same bytes as the baseline; and a
// line admitted or held back by the limiter of lines other parties cause.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "lib/log/line_limiter.h"
#include "lib/log/log.h"

namespace {

const std::vector<std::string>& texts() {
  static const std::vector<std::string> inputs = {
      "intranet.corp.example.com",
      "Grüße aus Zürich — café crème",
      "東京オフィスのネットワーク",
      // A name padded with characters shown as nothing, a control and a variation selector.
      "ad\u00admin\u034f\u200b\u3164\ufe0f\x1b[2J\U000e0100\ufff9",
  };
  return inputs;
}

void BM_CopyBaseline(benchmark::State& state) {
  const auto& text = texts()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    std::string copy(text);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CopyBaseline)->DenseRange(0, 3);

void BM_Outside(benchmark::State& state) {
  const auto& text = texts()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    auto shown = logging::outside(text, 256);
    benchmark::DoNotOptimize(shown);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Outside)->DenseRange(0, 3);

// One party's line: admitted within its share, then held back for the rest of the window.
void BM_LimiterAdmit(benchmark::State& state) {
  const auto log =
      std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  const auto source = logging::local_user(1000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        logging::remote_lines().admit(log, spdlog::level::warn, source, "refused request"));
  }
}
BENCHMARK(BM_LimiterAdmit);

}  // namespace

BENCHMARK_MAIN();
