// Parse and normalise the question name of a query, and of an answer of 10 records, beside
// ldns on the same bytes (the baseline).
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "lib/dns/message.h"
#include "lib/dns/rdata.h"

#include <ldns/ldns.h>

namespace {

std::vector<std::uint8_t> query_bytes() {
  // The mixed-case name gives the lower-casing in both benchmarks real work. Dereferencing the
  // result unchecked relies on the literal being a valid name.
  auto m = dns::Message::query(0x1234, *dns::Name::from_text("WWW.Example.com"), dns::type::kA);
  m.additionals.push_back(dns::opt_record(1232));
  return *m.encode();
}

std::vector<std::uint8_t> answer_bytes() {
  auto q = dns::Message::query(0x1234, *dns::Name::from_text("WWW.Example.com"), dns::type::kA);
  auto m = dns::Message::response_to(q);
  auto owner = *dns::Name::from_text("www.example.com");
  for (std::uint8_t i = 0; i < 10; ++i)
    m.answers.push_back(dns::a_record(owner, 300, {192, 0, 2, i}));
  return *m.encode(true);
}

void ours(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  for (auto _ : state) {
    auto m = dns::Message::parse(bytes);
    // Needs bytes that parse and hold at least one question, since neither is checked here.
    std::string name = m->questions[0].name.normalized();
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(m->answers.size());
  }
}

void baseline_ldns(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  for (auto _ : state) {
    ldns_pkt* pkt = nullptr;
    if (ldns_wire2pkt(&pkt, bytes.data(), bytes.size()) != LDNS_STATUS_OK) std::abort();
    char* text = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(pkt), 0)));
    std::string name(text);
    // ldns_rdf2str hands over a malloc'd string, so it is released once name holds a copy.
    std::free(text);
    if (name.size() > 1) name.pop_back();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(ldns_pkt_ancount(pkt));
    // Frees the question read above too, so cleanup is part of the timed work.
    ldns_pkt_free(pkt);
  }
}

// The bytes are encoded once, before the timed loop starts.
void BM_Query_Ours(benchmark::State& s) { ours(s, query_bytes()); }
void BM_Query_Ldns(benchmark::State& s) { baseline_ldns(s, query_bytes()); }
void BM_Answer10_Ours(benchmark::State& s) { ours(s, answer_bytes()); }
void BM_Answer10_Ldns(benchmark::State& s) { baseline_ldns(s, answer_bytes()); }

BENCHMARK(BM_Query_Ours);
BENCHMARK(BM_Query_Ldns);
BENCHMARK(BM_Answer10_Ours);
BENCHMARK(BM_Answer10_Ldns);

}  // namespace

BENCHMARK_MAIN();
