#include "lib/turn/stream_framing.h"

#include <gtest/gtest.h>

#include "lib/stun/builder.h"
#include "lib/stun/crypto.h"

namespace turn {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes stun_message() {
  stun::MessageBuilder b(stun::method::kRefresh, stun::Class::Success,
                         stun::random_transaction_id());
  b.add_u32(stun::attr::kLifetime, 600);
  return b.take();
}

// Feeds `stream` in chunks of `chunk` bytes and collects the messages.
tl::expected<std::vector<Bytes>, Desynchronised> cut(const Bytes& stream, std::size_t chunk) {
  StreamFramer framer;
  std::vector<Bytes> messages;
  std::span<const std::uint8_t> rest(stream);
  while (!rest.empty()) {
    const std::size_t n = framer.feed(rest.first(std::min(chunk, rest.size())));
    rest = rest.subspan(n);
    while (true) {
      auto m = framer.next();
      if (!m) return tl::unexpected(m.error());
      if (!*m) break;
      messages.emplace_back((*m)->begin(), (*m)->end());
    }
  }
  return messages;
}

TEST(StreamFraming, CutsMessagesAcrossAnySplitAndSkipsPadding) {
  const Bytes stun = stun_message();
  const Bytes first = {0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5};
  const Bytes second = {0x40, 0x01, 0x00, 0x04, 6, 7, 8, 9};
  Bytes stream = stun;
  stream.insert(stream.end(), first.begin(), first.end());
  stream.insert(stream.end(), 3, 0);  // padding to 12
  stream.insert(stream.end(), second.begin(), second.end());
  for (std::size_t chunk : {1u, 3u, 7u, 1000u}) {
    auto messages = cut(stream, chunk);
    ASSERT_TRUE(messages) << chunk;
    ASSERT_EQ(messages->size(), 3u) << chunk;
    EXPECT_EQ((*messages)[0], stun);
    EXPECT_EQ((*messages)[1], first);
    EXPECT_EQ((*messages)[2], second);
  }
}

TEST(StreamFraming, DesynchronisedStreams) {
  Bytes bad_length = stun_message();
  bad_length[3] = 6;
  Bytes bad_cookie = stun_message();
  bad_cookie[5] ^= 1;
  const Bytes high = {0x80, 0, 0, 0};
  for (const auto& stream : {bad_length, bad_cookie, high}) {
    EXPECT_FALSE(cut(stream, 100));
  }
  // Messages before the fault still come out.
  StreamFramer framer;
  Bytes stream = {0x40, 0x00, 0x00, 0x00, 0xFF};
  framer.feed(stream);
  auto first = framer.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->size(), 4u);
  EXPECT_FALSE(framer.next());
  EXPECT_FALSE(framer.next());
}

TEST(StreamFraming, BuffersAtMostOneLargestMessage) {
  StreamFramer framer;
  Bytes big(100000, 0);
  big[0] = 0x00;
  big[1] = 0x01;
  big[2] = 0xFF;
  big[3] = 0xFC;  // a STUN header announcing 65532 bytes
  big[4] = 0x21, big[5] = 0x12, big[6] = 0xA4, big[7] = 0x42;
  EXPECT_EQ(framer.feed(big), StreamFramer::kMaxBuffered);
  auto m = framer.next();
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->size(), 20u + 65532u);
  EXPECT_EQ(framer.buffered(), 3u);
}

TEST(StreamFraming, ChannelDataPadding) {
  Bytes nine = {0x40, 0, 0, 5, 1, 2, 3, 4, 5};
  pad_channel_data(nine);
  EXPECT_EQ(nine.size(), 12u);
  Bytes twelve = {0x40, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  pad_channel_data(twelve);
  EXPECT_EQ(twelve.size(), 12u);
  Bytes stun = stun_message();
  const auto before = stun.size();
  pad_channel_data(stun);
  EXPECT_EQ(stun.size(), before);
}

}  // namespace
}  // namespace turn
