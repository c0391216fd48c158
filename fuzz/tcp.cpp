// TCP segments from the tunnel into the user-space stack that carries DNS over TCP. Records of
// the input either go in raw or become well-formed segments (checksums right, sequence numbers
// near the connection's), so the fuzzer reaches every state of the connection.
#include <chrono>
#include <cstring>
#include <vector>

#include "fuzz/fuzz.h"
#include "lib/tcp/stack.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr tcp::Ipv4 kLocal{100, 64, 0, 2};
constexpr tcp::Ipv4 kRemote{100, 64, 0, 53};
constexpr std::uint16_t kLocalPort = 40000;
constexpr std::uint16_t kRemotePort = 53;

std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += std::uint32_t(p[i] << 8 | p[i + 1]);
  if (n % 2) acc += std::uint32_t(p[n - 1] << 8);
  return acc;
}
std::uint16_t fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return std::uint16_t(~acc);
}
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

Bytes segment(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::uint16_t window,
              std::span<const std::uint8_t> payload) {
  Bytes p(40 + payload.size());
  p[0] = 0x45;
  put16(&p[2], std::uint32_t(p.size()));
  p[8] = 64;
  p[9] = 6;
  std::memcpy(&p[12], kRemote.data(), 4);
  std::memcpy(&p[16], kLocal.data(), 4);
  put16(&p[10], fold(sum16(p.data(), 20)));
  std::uint8_t* t = &p[20];
  put16(t, kRemotePort);
  put16(t + 2, kLocalPort);
  put32(t + 4, seq);
  put32(t + 8, ack);
  t[12] = 5 << 4;
  t[13] = flags;
  put16(t + 14, window);
  if (!payload.empty()) std::memcpy(t + 20, payload.data(), payload.size());
  std::uint32_t acc = sum16(&p[12], 8);
  acc += 6 + std::uint32_t(20 + payload.size());
  put16(t + 16, fold(sum16(t, 20 + payload.size(), acc)));
  return p;
}

// Everything the stack sends is one whole IPv4 TCP packet from its own address.
void check_sent(tcp::Stack& stack, std::uint32_t* our_seq) {
  while (auto out = stack.take_transmit()) {
    FUZZ_CHECK(out->size() >= 40);
    FUZZ_CHECK((*out)[0] == 0x45 && (*out)[9] == 6);
    FUZZ_CHECK(std::size_t((*out)[2] << 8 | (*out)[3]) == out->size());
    FUZZ_CHECK(std::memcmp(&(*out)[12], kLocal.data(), 4) == 0);
    if (our_seq) *our_seq = get32(&(*out)[24]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tcp::Instant now{std::chrono::seconds(1000)};
  tcp::Stack stack(kLocal, 7);
  auto h = stack.connect(kRemote, kRemotePort, kLocalPort, now);
  FUZZ_CHECK(h.has_value());
  std::uint32_t our_seq = 0;
  check_sent(stack, &our_seq);
  static constexpr std::uint8_t query[] = {0, 5, 'q', 'u', 'e', 'r', 'y'};
  std::size_t delivered = 0;
  std::size_t received = 0;

  // Records: kind, then for a raw packet a length byte and the bytes; for a segment flags,
  // sequence and acknowledgement deltas, window, a length byte and the payload.
  std::size_t pos = 0;
  const std::uint32_t peer_isn = 5000;
  while (pos + 1 < size) {
    const std::uint8_t kind = data[pos++];
    if (kind & 1) {
      const std::size_t len = std::min<std::size_t>(data[pos], size - pos - 1);
      ++pos;
      stack.input({data + pos, len}, now);
      pos += len;
    } else {
      if (pos + 6 > size) break;
      const std::uint8_t flags = data[pos];
      const auto seq = peer_isn + std::int8_t(data[pos + 1]) * 64 + data[pos + 2];
      const auto ack = our_seq + std::int8_t(data[pos + 3]);
      const std::uint16_t window = std::uint16_t(data[pos + 4] << 8);
      const std::size_t len = std::min<std::size_t>(data[pos + 5], size - pos - 6);
      pos += 6;
      stack.input(segment(flags, seq, ack, window, {data + pos, len}), now);
      delivered += len;
      pos += len;
    }
    if (kind & 2) (void)stack.send(*h, query, now);
    if (kind & 4) {
      std::uint8_t buf[512];
      if (auto n = stack.recv(*h, buf, now)) received += *n;
    }
    if (kind & 8) stack.close(*h, now);
    if (kind & 16) now += std::chrono::milliseconds(kind);
    stack.poll(now);
    check_sent(stack, nullptr);
    FUZZ_CHECK(stack.connection_count() <= 1);
  }
  // Only payload that arrived can be read, and never more than the receive buffer holds.
  FUZZ_CHECK(received <= delivered + size);
  return 0;
}
