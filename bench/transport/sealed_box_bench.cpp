// Seal plus open of a 300-byte message, beside libsodium's own box calls as the baseline.
#include <sodium.h>

#include <benchmark/benchmark.h>

#include "core/encryption/sealed_box.h"

namespace {

using namespace orvane::encryption;

void BM_SealOpen300(benchmark::State& state) {
  const auto a = PrivateKey::generate();
  const auto b = PrivateKey::generate();
  const auto a_pub = a.public_key();
  const auto b_pub = b.public_key();
  std::vector<std::uint8_t> plain(300, 0x5a);
  for (auto _ : state) {
    auto sealed = encrypt(plain, b_pub, a);
    auto opened = decrypt(*sealed, a_pub, b);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_SealOpen300)->Unit(benchmark::kMicrosecond);

// Baseline: the same work through crypto_box_easy / crypto_box_open_easy directly.
void BM_BaselineLibsodiumBox300(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium");
  unsigned char a_pk[32], a_sk[32], b_pk[32], b_sk[32];
  crypto_box_keypair(a_pk, a_sk);
  crypto_box_keypair(b_pk, b_sk);
  std::vector<std::uint8_t> plain(300, 0x5a), sealed(340), opened(300);
  for (auto _ : state) {
    randombytes_buf(sealed.data(), 24);
    int rc =
        crypto_box_easy(sealed.data() + 24, plain.data(), plain.size(), sealed.data(), b_pk, a_sk);
    rc |= crypto_box_open_easy(opened.data(), sealed.data() + 24, 316, sealed.data(), a_pk, b_sk);
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_BaselineLibsodiumBox300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
