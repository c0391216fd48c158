// Parse cost per URL, beside an RFC 3986 parser (Boost.URL) on the same inputs as a baseline.
// The two do different work (ours also normalises hosts, ports and paths), so the figure shows
// the price of browser-compatible parsing, not a race.
#include <benchmark/benchmark.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <string>
#include <vector>

#include "lib/url/url.h"

namespace {

const std::vector<std::string>& inputs() {
  static const std::vector<std::string> urls = {
      "wss://relay.example.net:443/relay",
      "https://idp.example.com/oauth2/authorize?client_id=abc&response_type=code",
      "http://127.0.0.1:53000/callback?code=4f1c2e&state=9a8b7c6d5e4f",
      "https://User:Secret@Example.COM:8443/a/b/../c/./d?x=1&y=%20#frag",
      "ws://[2001:db8::1]:8080/relay?t=1",
      "https://api.example.org/v1/accounts/1234567890/devices/abcdef?expand=true",
  };
  return urls;
}

void BM_OrvaneUrlParse(benchmark::State& state) {
  const auto& urls = inputs();
  for (auto _ : state) {
    for (const auto& u : urls) {
      auto parsed = url::Url::parse(u);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(urls.size()));
}
BENCHMARK(BM_OrvaneUrlParse);

void BM_OrvaneUrlParseAndSerialize(benchmark::State& state) {
  const auto& urls = inputs();
  for (auto _ : state) {
    for (const auto& u : urls) {
      auto href = url::Url::parse(u)->href();
      benchmark::DoNotOptimize(href);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(urls.size()));
}
BENCHMARK(BM_OrvaneUrlParseAndSerialize);

void BM_OrvaneUrlIdnHost(benchmark::State& state) {
  const std::string u =
      "https://b\xc3\xbc"
      "cher.example/x";
  for (auto _ : state) {
    auto parsed = url::Url::parse(u);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OrvaneUrlIdnHost);

void BM_BoostUrlParseBaseline(benchmark::State& state) {
  const auto& urls = inputs();
  for (auto _ : state) {
    for (const auto& u : urls) {
      auto parsed = boost::urls::parse_uri(u);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(urls.size()));
}
BENCHMARK(BM_BoostUrlParseBaseline);

void BM_BoostUrlParseAndNormalizeBaseline(benchmark::State& state) {
  const auto& urls = inputs();
  for (auto _ : state) {
    for (const auto& u : urls) {
      boost::urls::url parsed(boost::urls::parse_uri(u).value());
      parsed.normalize();
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(urls.size()));
}
BENCHMARK(BM_BoostUrlParseAndNormalizeBaseline);

}  // namespace

BENCHMARK_MAIN();
