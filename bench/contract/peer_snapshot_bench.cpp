// Encode plus decode of a peer-session snapshot of 1,000 peers, beside the JSON library
// building its own tree of the same text and writing it back.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "contract/peer.h"

namespace orvane::contract {
namespace {

// Builds the same content for the same count, so runs are comparable. Most fields vary with the
// index, which keeps the text from being one peer repeated.
PeerSessionSnapshot makeSnapshot(std::size_t count) {
  PeerSessionSnapshot snapshot{
      TunnelState::connected(Date::fromSecondsSince1970(1700000000.5)), {}, 42};
  for (std::size_t i = 0; i < count; ++i) {
    Peer peer{"peer-key-" + std::to_string(i) + "-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
    // Carries into the third octet every 256 peers: peer 999 becomes 100.64.3.231.
    peer.ip = "100.64." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    peer.fqdn = "peer-" + std::to_string(i) + ".example.internal";
    peer.status = Peer::Status::connected;
    peer.managementPresence = Peer::ManagementPresence::online;
    // The .125 is exact in binary, so the date keeps a true fraction; the next field holds a whole
    // second, and both forms pass through the date code.
    peer.lastHandshakeAt = Date::fromSecondsSince1970(1700000000.125 + static_cast<double>(i));
    peer.connStatusUpdateTime = Date::fromSecondsSince1970(1700000001);
    // Repeats after 256 peers, so peers 0 and 256 share a network.
    peer.routedNetworks = {"10." + std::to_string(i % 256) + ".0.0/16"};
    peer.pathKind = Peer::PathKind::direct;
    peer.localEndpoint = "192.168.1.10:51820";
    peer.remoteEndpoint = "203.0.113." + std::to_string(i % 256) + ":51820";
    peer.rttMs = 12 + i % 50;
    peer.txBytes = 1000000 + i;
    peer.rxBytes = 2000000 + i;
    snapshot.peerSnapshot.peers.push_back(std::move(peer));
  }
  snapshot.peerSnapshot.currentDevice =
      CurrentDevicePeer{"100.64.255.1", std::nullopt, Peer::Status::connected};
  return snapshot;
}

void BM_PeerSessionSnapshotEncodeDecode(benchmark::State& state) {
  auto snapshot = makeSnapshot(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = encodeJson(snapshot);
    auto decoded = decodeJson<PeerSessionSnapshot>(text);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_PeerSessionSnapshotEncodeDecode)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_BaselineLibraryParseDump(benchmark::State& state) {
  std::string text = encodeJson(makeSnapshot(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    // The text comes from the contract's encoder, so both benchmarks handle the same bytes. The
    // last argument turns parse exceptions off, and the ordered type keeps the keys in their
    // original order for the dump.
    auto tree = nlohmann::ordered_json::parse(text, nullptr, false);
    std::string again = tree.dump();
    benchmark::DoNotOptimize(again);
  }
}
BENCHMARK(BM_BaselineLibraryParseDump)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_Encode(benchmark::State& state) {
  auto snapshot = makeSnapshot(1000);
  // The string is a temporary, so freeing it is part of each iteration.
  for (auto _ : state) benchmark::DoNotOptimize(encodeJson(snapshot));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMicrosecond);

void BM_Decode(benchmark::State& state) {
  // Encoded ahead of the loop, leaving only the reader in the measurement.
  std::string text = encodeJson(makeSnapshot(1000));
  for (auto _ : state) benchmark::DoNotOptimize(decodeJson<PeerSessionSnapshot>(text));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvane::contract

BENCHMARK_MAIN();
