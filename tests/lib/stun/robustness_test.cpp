// Hostile input: every truncation and every length lie of valid messages, and a long random
// loop. Run under the sanitizers, these catch any read past the datagram.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lib/stun/builder.h"
#include "lib/stun/classify.h"
#include "lib/stun/crypto.h"
#include "lib/stun/message.h"

namespace stun {
namespace {

// Between them the three messages carry text, 32-bit and 64-bit numbers, an empty flag, addresses
// of both families, an error code, both kinds of integrity and a fingerprint. Transaction ids are
// drawn anew on each call, so a test that needs the same bytes twice keeps the returned vector.
std::vector<std::vector<std::uint8_t>> valid_messages() {
  const std::uint8_t key[] = {'k', 'e', 'y'};
  std::vector<std::vector<std::uint8_t>> out;
  MessageBuilder check(method::kBinding, Class::Request, random_transaction_id());
  // Order matters: the integrity code covers what precedes it, and the fingerprint has to be last.
  // The 9-byte user name takes 3 bytes of padding, so cuts also land inside padding.
  check.add_text(attr::kUsername, "abcd:efgh")
      .add_u32(attr::kPriority, 1)
      .add_u64(attr::kIceControlling, 7)
      .add_flag(attr::kUseCandidate)
      .add_message_integrity(key)
      .add_fingerprint();
  out.push_back(check.take());
  MessageBuilder alloc(method::kAllocate, Class::Success, random_transaction_id());
  alloc.add_xor_address(attr::kXorRelayedAddress, *SocketAddress::parse("[2001:db8::5]:9"))
      .add_xor_address(attr::kXorMappedAddress, *SocketAddress::parse("192.0.2.7:3478"))
      .add_u32(attr::kLifetime, 600)
      .add_text(attr::kSoftware, "s")
      .add_message_integrity_sha256(key);
  out.push_back(alloc.take());
  MessageBuilder err(method::kAllocate, Class::Error, random_transaction_id());
  err.add_error_code(401, "Unauthorized").add_text(attr::kRealm, "r").add_text(attr::kNonce, "n");
  out.push_back(err.take());
  return out;
}

// Reads every accessor so that a bad offset would be touched.
void exercise(const Message& m) {
  (void)m.xor_mapped_address();
  (void)m.mapped_address();
  (void)m.xor_relayed_address();
  (void)m.xor_peer_addresses();
  (void)m.username();
  (void)m.realm();
  (void)m.nonce();
  (void)m.software();
  (void)m.error_code();
  (void)m.priority();
  (void)m.ice_controlling();
  (void)m.ice_controlled();
  (void)m.channel_number();
  (void)m.lifetime();
  (void)m.requested_transport();
  (void)m.reservation_token();
  (void)m.even_port();
  (void)m.unknown_attributes();
  (void)m.unknown_comprehension_required();
  // The messages were signed with another key; the results are dropped, since only the reads
  // matter here.
  const std::uint8_t key[] = {1};
  (void)m.verify_integrity(key);
  (void)m.verify_integrity_sha256(key);
}

TEST(StunRobustness, EveryTruncationIsRefused) {
  for (const auto& msg : valid_messages()) {
    ASSERT_TRUE(Message::parse(msg));
    for (std::size_t n = 0; n < msg.size(); ++n) {
      // Each cut gets a buffer of its own size, so a read past the cut leaves the allocation and
      // the sanitizer sees it. Cuts between two attributes fail too, because the header still
      // announces the full length.
      std::vector<std::uint8_t> cut(msg.begin(), msg.begin() + static_cast<long>(n));
      EXPECT_FALSE(Message::parse(cut)) << "cut at " << n;
    }
  }
}

TEST(StunRobustness, EveryHeaderLengthLieIsRefused) {
  for (const auto& msg : valid_messages()) {
    const std::size_t real = msg.size() - kHeaderSize;
    // The counter is wider than the 16-bit field; a 16-bit one would wrap after 0xFFFF and the
    // loop would not end.
    for (std::uint32_t lie = 0; lie <= 0xFFFF; ++lie) {
      if (lie == real) continue;
      auto bad = msg;
      bad[2] = static_cast<std::uint8_t>(lie >> 8);
      bad[3] = static_cast<std::uint8_t>(lie);
      ASSERT_FALSE(Message::parse(bad)) << "length " << lie;
    }
  }
}

TEST(StunRobustness, AttributeLengthLiesNeverReadOutOfBounds) {
  for (const auto& msg : valid_messages()) {
    auto parsed = Message::parse(msg);
    ASSERT_TRUE(parsed);
    for (const auto& a : parsed->attributes()) {
      // The length field sits 2 bytes before the value. For the first attribute the type is at 20,
      // the length at 22 and the value at 24.
      const std::size_t at = a.offset - 2;
      for (std::uint32_t lie = 0; lie <= 0xFFFF; ++lie) {
        if (lie == a.length) continue;
        auto bad = msg;
        bad[at] = static_cast<std::uint8_t>(lie >> 8);
        bad[at + 1] = static_cast<std::uint8_t>(lie);
        auto m = Message::parse(bad);
        // A lie that stays within the message and on the 4-byte grid can still frame; then
        // every accessor must stay in bounds. Otherwise the message is refused.
        if (m) exercise(*m);
      }
    }
  }
}

TEST(StunRobustness, LargestMessageOfEmptyAttributesStaysCheap) {
  MessageBuilder b(method::kBinding, Class::Request, random_transaction_id());
  const std::size_t count = (kMaxMessageSize - kHeaderSize) / 4;
  // Types run from 0x4000 to 0x6FFF and then repeat. They lie below 0x8000, the range a receiver
  // must understand, so each has to be reported as unknown, but only once.
  for (std::size_t i = 0; i < count; ++i)
    b.add(static_cast<std::uint16_t>(0x4000 + i % 0x3000), {});
  auto m = Message::parse(b.bytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->attributes().size(), count);
  EXPECT_EQ(m->unknown_comprehension_required().size(), 0x3000u);
  exercise(*m);
}

TEST(StunRobustness, HundredThousandRandomDatagrams) {
  std::mt19937_64 rng(0x5EED);
  const auto seeds = valid_messages();
  std::size_t parsed = 0;
  for (int i = 0; i < 100000; ++i) {
    std::vector<std::uint8_t> d;
    switch (i % 3) {
      case 0: {  // Pure noise, sometimes dressed with a valid header.
        d.resize(rng() % 128);
        for (auto& b : d) b = static_cast<std::uint8_t>(rng());
        if (d.size() >= kHeaderSize && rng() % 2) {
          d[0] &= 0x3F;
          // The body is rounded down to whole 4-byte words: 50 random bytes leave 30 after the
          // header, which becomes 28, and the datagram shrinks to 48. The length and magic cookie
          // then match what parse expects.
          const auto len = (d.size() - kHeaderSize) & ~std::size_t{3};
          d.resize(kHeaderSize + len);
          d[2] = static_cast<std::uint8_t>(len >> 8);
          d[3] = static_cast<std::uint8_t>(len);
          d[4] = 0x21, d[5] = 0x12, d[6] = 0xA4, d[7] = 0x42;
        }
        break;
      }
      default: {  // Mutations of valid messages.
        d = seeds[rng() % seeds.size()];
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) d[rng() % d.size()] = static_cast<std::uint8_t>(rng());
        // The new size runs from 0 to 7 bytes more than before, grown bytes being zero. This comes
        // after the flips because they take a remainder by the size, which may now be 0.
        if (rng() % 4 == 0) d.resize(rng() % (d.size() + 8));
      }
    }
    (void)classify(d);
    auto m = Message::parse(d);
    if (m) {
      ++parsed;
      exercise(*m);
    }
  }
  // The loop reaches the accessors, not just the header checks.
  EXPECT_GT(parsed, 1000u);
}

}  // namespace
}  // namespace stun
