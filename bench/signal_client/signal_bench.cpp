// The negotiation path's cost beside its floor, each measured in the same run:
// - encode, seal, open and decode of an offer, beside the bare sealed box of the same bytes;
// - `send` to the peer's Message event through the fake rendezvous service (p50/p99 over 1,000
//   messages), beside a unary Deliver round trip on the sender's own channel;
// - decoding a negotiation whose packed feature list holds 64 or 600,000 one-byte entries, beside
//   decoding every entry of the same list into a vector (what a decoder without a cap costs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/encryption/sealed_box.h"
#include "core/signal_client/body.h"
#include "core/signal_client/message.h"
#include "core/signal_client/stream.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"
#include "tests/support/rendezvous/fake_rendezvous.h"

namespace {

namespace sc = orvane::signal_client;
using orvane::encryption::PrivateKey;
using Clock = std::chrono::steady_clock;

sc::proto::Negotiation sample_offer() {
  return *sc::body::offer_body({"Wq1x:Ma8v3ZcLqQnVyT0pR2sKdE7h",
                                51820,
                                "0.30.2",
                                "rels://relay.example.net:443",
                                {},
                                {},
                                {}});
}

void BM_OfferEncodeSealOpenDecode(benchmark::State& state) {
  const auto a = PrivateKey::generate();
  const auto b = PrivateKey::generate();
  const auto a_text = a.public_key().to_base64();
  const auto b_text = b.public_key().to_base64();
  const sc::proto::PlainEnvelope plain{a_text, b_text, sample_offer()};
  for (auto _ : state) {
    auto sealed = sc::message::encrypt_message(plain, a, a_text);
    auto opened = sc::message::decrypt_message(*sealed, b, b_text);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OfferEncodeSealOpenDecode)->Unit(benchmark::kMicrosecond);

// Baseline: the sealed box alone on the same encoded bytes.
void BM_BaselineSealedBoxOfTheSameBytes(benchmark::State& state) {
  const auto a = PrivateKey::generate();
  const auto b = PrivateKey::generate();
  const auto a_pub = a.public_key();
  const auto b_pub = b.public_key();
  const auto encoded = sc::proto::encode(sample_offer());
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size());
  for (auto _ : state) {
    auto sealed = orvane::encryption::encrypt(bytes, b_pub, a);
    auto opened = orvane::encryption::decrypt(*sealed, a_pub, b);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_BaselineSealedBoxOfTheSameBytes)->Unit(benchmark::kMicrosecond);

// An offer followed by a packed feature list of `count` one-byte entries.
std::string offer_with_features(std::size_t count) {
  auto wire = sc::proto::encode(sample_offer());
  wire += '\x32';
  for (auto n = count;; n >>= 7) {
    wire += static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
    if (n < 0x80) break;
  }
  return wire + std::string(count, '\x07');
}

void BM_DecodeNegotiationWithFeatures(benchmark::State& state) {
  const auto wire = offer_with_features(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto decoded = sc::proto::decode_negotiation(wire);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeNegotiationWithFeatures)->Arg(64)->Arg(600'000)->Unit(benchmark::kMicrosecond);

// Baseline: every entry of the same list decoded into a vector, one varint at a time.
void BM_BaselineDecodeEveryFeature(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto wire = offer_with_features(count);
  const std::string_view list(wire.data() + wire.size() - count, count);
  for (auto _ : state) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < list.size();) {
      std::uint32_t value = 0;
      for (int shift = 0; i < list.size(); shift += 7) {
        const auto byte = static_cast<std::uint8_t>(list[i++]);
        value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
        if (byte < 0x80) break;
      }
      out.push_back(value);
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BaselineDecodeEveryFeature)->Arg(64)->Arg(600'000)->Unit(benchmark::kMicrosecond);

class Allow final : public orvane::grpc_transport::SocketProtector {
 public:
  tl::expected<void, orvane::grpc_transport::ProtectError> protect(int) override { return {}; }
};

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[index];
}

// One run of 1,000 messages; reports p50/p99 of both paths in microseconds.
void BM_SendToPeerEventThroughTheService(benchmark::State& state) {
  constexpr int kMessages = 1000;
  rendezvous_test::FakeRendezvous fake;
  async::Runtime runtime("signal-bench", 2);
  orvane::grpc_transport::ChannelSettings channel;
  channel.extra_roots_pem = fake.ca_pem();
  const std::vector<orvane::grpc_transport::Endpoint> addresses{
      {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(fake.port())}};
  auto connect = [&](const PrivateKey& key) {
    auto made = runtime.block_on(sc::stream::Client::connect_resolved(
        fake.endpoint(), addresses, std::make_shared<Allow>(), key, {}, channel));
    return *made;
  };
  const auto a_key = PrivateKey::generate();
  const auto b_key = PrivateKey::generate();
  auto a = connect(a_key);
  auto b = connect(b_key);

  // The sender's own channel, for the unary baseline.
  auto a_channel = runtime.block_on(orvane::grpc_transport::connect_https_resolved(
      fake.endpoint(), addresses, std::make_shared<Allow>(), channel));
  sc::proto::RendezvousServiceClient unary(*a_channel);

  auto run = [&](const std::shared_ptr<sc::stream::Client>& client,
                 async::WatchSender<bool>& stop) {
    auto [in, out] = async::channel<sc::stream::ClientEvent>(256);
    auto task = async::spawn(runtime.executor(), client->run(std::move(in), stop.subscribe()));
    return std::pair(std::move(task), std::move(out));
  };
  async::WatchSender<bool> stop_a(false), stop_b(false);
  auto [run_a, events_a] = run(a, stop_a);
  auto [run_b, events_b] = run(b, stop_b);
  events_a.recv_blocking();
  events_b.recv_blocking();

  const auto offer = sample_offer();
  const sc::proto::SealedEnvelope nobody{
      a->peer_id(), PrivateKey::generate().public_key().to_base64(), std::string(200, 'x')};
  std::vector<double> sends, unaries;
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) {
      auto start = Clock::now();
      auto sent = runtime.block_on(a->send({b_key.public_key(), offer}));
      auto event = events_b.recv_blocking();
      sends.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!sent || !event ||
          !std::holds_alternative<sc::stream::ClientEvent::Message>(event->value)) {
        state.SkipWithError("send failed");
        return;
      }
      start = Clock::now();
      auto delivered = runtime.block_on(unary.send(nobody, std::nullopt));
      unaries.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!delivered) {
        state.SkipWithError("unary failed");
        return;
      }
    }
  }
  state.counters["send_p50_us"] = percentile(sends, 0.5);
  state.counters["send_p99_us"] = percentile(sends, 0.99);
  state.counters["unary_p50_us"] = percentile(unaries, 0.5);
  state.counters["unary_p99_us"] = percentile(unaries, 0.99);
  state.counters["p50_ratio"] = percentile(sends, 0.5) / percentile(unaries, 0.5);
  stop_a.send(true);
  stop_b.send(true);
  run_a.join_blocking();
  run_b.join_blocking();
}
BENCHMARK(BM_SendToPeerEventThroughTheService)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
