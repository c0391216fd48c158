// Per-datagram cost of the TURN data path: ChannelData framing out and in, and the Send
// indication used before a channel is bound, beside a plain copy of the same bytes.
#include <cstring>

#include <benchmark/benchmark.h>

#include "lib/stun/builder.h"
#include "lib/stun/crypto.h"
#include "lib/turn/client.h"

namespace {

using namespace std::chrono_literals;

const stun::SocketAddress kServer = *stun::SocketAddress::parse("192.0.2.1:3478");
const stun::SocketAddress kLocal = *stun::SocketAddress::parse("10.0.0.2:40000");
const stun::SocketAddress kRelayed = *stun::SocketAddress::parse("198.51.100.7:50000");
const stun::SocketAddress kPeer = *stun::SocketAddress::parse("203.0.113.5:4000");

void answer(turn::Client& client, const secret::Array<16>& key, bool challenge,
            void (*fill)(stun::MessageBuilder&)) {
  auto tx = client.poll_transmit();
  auto request = *stun::Message::parse(tx->bytes);
  const auto cls = challenge ? stun::Class::Error : stun::Class::Success;
  stun::MessageBuilder b(request.method(), cls, request.transaction_id());
  if (challenge) {
    b.add_error_code(401, "Unauthorized");
    b.add_text(stun::attr::kRealm, "r");
    b.add_text(stun::attr::kNonce, "n");
  } else {
    fill(b);
    b.add_message_integrity(key.span());
  }
  std::vector<turn::PeerData> out;
  client.handle_input(b.take(), kServer, 0ns, out);
}

// An engine with an allocation, and a channel and a permission for kPeer when asked.
turn::Client ready_client(bool with_channel) {
  turn::Client client(turn::Framing::Datagram, kLocal, kServer, {"u", secret::String("p")}, 0ns);
  const auto key = stun::long_term_key("u", "r", secret::String("p"));
  answer(client, key, true, nullptr);
  answer(client, key, false, [](stun::MessageBuilder& b) {
    b.add_xor_address(stun::attr::kXorRelayedAddress, kRelayed);
  });
  if (with_channel) {
    (void)client.bind_channel(kPeer, 0ns);
  } else {
    (void)client.create_permission(kPeer.ip, 0ns);
  }
  answer(client, key, false, [](stun::MessageBuilder&) {});
  return client;
}

void BM_CopyBaseline(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(1200, 0x5A);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.resize(4 + payload.size());
    std::memcpy(out.data() + 4, payload.data(), payload.size());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CopyBaseline);

void BM_ChannelDataOutAndIn(benchmark::State& state) {
  auto client = ready_client(true);
  const std::vector<std::uint8_t> payload(1200, 0x5A);
  std::vector<std::uint8_t> out;
  std::vector<turn::PeerData> in;
  for (auto _ : state) {
    (void)client.send_to(kPeer, payload, 1s, out);
    in.clear();
    client.handle_input(out, kServer, 1s, in);
    benchmark::DoNotOptimize(in.data());
  }
}
BENCHMARK(BM_ChannelDataOutAndIn);

void BM_SendIndicationOut(benchmark::State& state) {
  auto client = ready_client(false);
  const std::vector<std::uint8_t> payload(1200, 0x5A);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    (void)client.send_to(kPeer, payload, 1s, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SendIndicationOut);

}  // namespace

BENCHMARK_MAIN();
