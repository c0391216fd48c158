// The interceptor's rewrite of a held answer with one address withheld (read, records left out,
// written again for the client), for an answer of an alias and four addresses with the router's
// authority and glue, and for one of 60 addresses; the baseline is the same answer read only.
// Build this file against an earlier tree to compare its figures in one run.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/virarov/dataplane/dns/dns_interceptor.h"
#include "lib/dns/message.h"
#include "lib/dns/rdata.h"

namespace {

namespace ic = orvane::virarov::dataplane::dns_interceptor;
using Bytes = std::vector<std::uint8_t>;

dns::Name N(const char* text) { return *dns::Name::from_text(text); }

Bytes answer(int addresses) {
  auto q = dns::Message::query(7, N("app.corp.example"), dns::type::kA);
  auto m = dns::Message::response_to(q);
  m.answers.push_back(dns::cname_record(N("app.corp.example"), 60, N("web.corp.example")));
  for (int i = 0; i < addresses; ++i)
    m.answers.push_back(
        dns::a_record(N("web.corp.example"), 60, {198, 18, 5, static_cast<std::uint8_t>(i + 1)}));
  m.authorities.push_back(dns::ns_record(N("corp.example"), 3600, N("ns.corp.example")));
  m.additionals.push_back(dns::a_record(N("ns.corp.example"), 3600, {198, 18, 9, 1}));
  m.additionals.push_back(dns::opt_record(1232));
  return *m.encode();
}

const std::vector<net::IpAddress> kWithheld = {net::IpAddress::v4({198, 18, 5, 2}),
                                               net::IpAddress::v4({198, 18, 9, 1})};

// The client announced 1232 bytes; a tree whose rewrite takes no client limit sizes the answer
// to the router's, which comes to the same here.
const auto kRewrite = [](const auto&... args) -> decltype(ic::without_addresses(args...)) {
  return ic::without_addresses(args...);
};
template <typename F>
auto rewrite_once(F f, const Bytes& b, int) -> decltype(f(b, kWithheld, std::size_t{1232})) {
  return f(b, kWithheld, std::size_t{1232});
}
template <typename F>
auto rewrite_once(F f, const Bytes& b, long) {
  return f(b, kWithheld);
}

void rewrite(benchmark::State& state, int addresses) {
  const auto bytes = answer(addresses);
  for (auto _ : state) {
    auto out = rewrite_once(kRewrite, bytes, 0);
    benchmark::DoNotOptimize(out);
  }
}

void parse_only(benchmark::State& state, int addresses) {
  const auto bytes = answer(addresses);
  for (auto _ : state) {
    auto m = dns::Message::parse(bytes);
    benchmark::DoNotOptimize(m);
  }
}

void BM_Rewrite_OneWithheld_Answer4(benchmark::State& s) { rewrite(s, 4); }
void BM_Rewrite_OneWithheld_Answer60(benchmark::State& s) { rewrite(s, 60); }
void BM_Parse_Answer4_Baseline(benchmark::State& s) { parse_only(s, 4); }
void BM_Parse_Answer60_Baseline(benchmark::State& s) { parse_only(s, 60); }

BENCHMARK(BM_Parse_Answer4_Baseline);
BENCHMARK(BM_Rewrite_OneWithheld_Answer4);
BENCHMARK(BM_Parse_Answer60_Baseline);
BENCHMARK(BM_Rewrite_OneWithheld_Answer60);

}  // namespace

BENCHMARK_MAIN();
