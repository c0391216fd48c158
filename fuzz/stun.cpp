// STUN messages, TURN ChannelData and the TURN stream framing, as they arrive on the shared UDP
// socket or a TURN TCP/TLS connection.
#include <array>
#include <cstring>

#include "fuzz/fuzz.h"
#include "lib/stun/classify.h"
#include "lib/stun/message.h"
#include "lib/turn/stream_framing.h"

using orvane::fuzz::Input;

namespace {

// Input that does not parse ends here. For a parsed message each accessor is called for its
// decoding alone, and most results are dropped, since an absent or malformed attribute is a valid
// outcome.
void message(std::span<const std::uint8_t> bytes) {
  auto parsed = stun::Message::parse(bytes);
  if (!parsed) return;
  // Whatever parses passes the cheap screen too, and keeps exactly its bytes.
  FUZZ_CHECK(stun::looks_like_stun(bytes));
  FUZZ_CHECK(stun::classify(bytes) == stun::DatagramKind::Stun);
  FUZZ_CHECK(parsed->bytes().size() == bytes.size() &&
             std::memcmp(parsed->bytes().data(), bytes.data(), bytes.size()) == 0);
  const auto& m = *parsed;
  (void)m.method();
  (void)m.cls();
  (void)m.unknown_comprehension_required();
  (void)m.xor_mapped_address();
  (void)m.mapped_address();
  (void)m.xor_relayed_address();
  (void)m.alternate_server();
  (void)m.xor_peer_addresses();
  (void)m.username();
  (void)m.realm();
  (void)m.nonce();
  (void)m.software();
  // The code is checked only when the attribute decodes; it must then lie in 300 to 699.
  if (auto e = m.error_code()) FUZZ_CHECK(e->code >= 300 && e->code <= 699);
  (void)m.priority();
  (void)m.ice_controlling();
  (void)m.ice_controlled();
  (void)m.channel_number();
  (void)m.lifetime();
  (void)m.requested_transport();
  (void)m.requested_address_family();
  (void)m.reservation_token();
  (void)m.even_port();
  (void)m.unknown_attributes();
  // A fixed key is enough to run both integrity checks; either outcome is accepted.
  static constexpr std::array<std::uint8_t, 16> key{'k', 'e', 'y'};
  (void)m.verify_integrity(key);
  (void)m.verify_integrity_sha256(key);
}

void channel_data(std::span<const std::uint8_t> bytes) {
  stun::ChannelDataHeader h{};
  if (stun::parse_channel_data_header(bytes, h)) {
    FUZZ_CHECK(h.channel >= 0x4000 && h.channel <= 0x7fff);
    // The header takes 4 bytes, so a length of 8 needs at least 12 bytes of input. Bytes beyond
    // that are allowed.
    FUZZ_CHECK(4u + h.length <= bytes.size());
  }
}

// The stream cut into chunks of the selector's size: messages come out whole and in order.
void stream(std::span<const std::uint8_t> bytes, std::size_t chunk) {
  turn::StreamFramer framer;
  std::size_t out = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto take = std::min(chunk, bytes.size() - pos);
    // The framer may take less than it is offered. The position moves by what it took, so the rest
    // is offered again.
    const auto took = framer.feed(bytes.subspan(pos, take));
    FUZZ_CHECK(took <= take);
    pos += took;
    FUZZ_CHECK(framer.buffered() <= turn::StreamFramer::kMaxBuffered);
    // Whole messages are drained before more is fed, which frees room in the bounded buffer.
    for (;;) {
      auto next = framer.next();
      // An outer failure ends the stream, while an empty inner value only means that more bytes
      // are needed.
      if (!next) return;
      if (!*next) break;
      out += (*next)->size();
      FUZZ_CHECK((*next)->size() >= 4);
    }
    // Without this exit, a framer that takes nothing would keep the loop running forever.
    if (took == 0) return;
  }
  FUZZ_CHECK(out <= bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  switch (in.selector % 3) {
    case 0:
      message(in.bytes);
      break;
    case 1:
      channel_data(in.bytes);
      break;
    default:
      // Selectors that get here leave remainder 2, so the chunk runs from 1 byte (selector 2) to
      // 85 (selector 254). It must not be 0, or nothing would be fed.
      stream(in.bytes, 1 + in.selector / 3);
      break;
  }
  return 0;
}
