/*
 * Pins the relay client's wire format and auth tokens down to exact byte counts. The message tests
 * build frames with the marshal functions or by hand, then pass them to the unmarshal functions
 * and the type classifiers, so each limit is tried at its last accepted size and one step past it.
 * The token tests run on a manual clock, which makes expiry times exact strings. The tests share
 * no state beyond two small helpers that build filler bytes and raw frames.
 */
#include "core/relay_client/messages.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "core/relay_client/auth.h"
#include "lib/async/manual_clock.h"
#include "lib/secret/encoding.h"

namespace orvane::relay_client {
namespace {

using namespace messages;
using Kind = MessageError::Kind;

// The non-zero default filler matters: a frame padded with 0xAB has a wrong magic, which the auth
// reader test relies on.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill = 0xAB) {
  return std::vector<std::uint8_t>(n, fill);
}

// The body count leaves out the two header bytes, so frame_of(3, 36) is 38 bytes long. Byte 0 is
// the protocol version, byte 1 the message type.
std::vector<std::uint8_t> frame_of(std::uint8_t type, std::size_t body) {
  auto f = bytes(2 + body);
  f[0] = 1;
  f[1] = type;
  return f;
}

// An id is 36 bytes: the four characters "sha-" followed by the 32 raw digest bytes, not their hex
// form. The key text is hashed as given, so a change of case gives a different peer.
TEST(PeerIdTest, IsPrefixAndRawDigestOfTheExactKeyText) {
  const PeerId empty = PeerId::hash_id("");
  std::array<std::uint8_t, 32> digest;
  crypto_hash_sha256(digest.data(), nullptr, 0);
  EXPECT_EQ(std::string(empty.bytes.begin(), empty.bytes.begin() + 4), "sha-");
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), empty.bytes.begin() + 4));
  EXPECT_EQ(PeerId::hash_id("abc="), PeerId::hash_id("abc="));
  EXPECT_NE(PeerId::hash_id("abc="), PeerId::hash_id("ABC="));
}

TEST(MessagesTest, WritersRespectTheirLimits) {
  const PeerId id = PeerId::hash_id("peer");
  // An auth frame takes 42 bytes before the token: 2 of header, 4 of magic and 36 of peer id. The
  // largest token is 170 bytes, giving 212.
  EXPECT_EQ(marshal_auth(id, bytes(170))->size(), 212u);
  EXPECT_EQ(marshal_auth(id, bytes(171)).error().kind, Kind::AuthTooLarge);
  EXPECT_EQ(marshal_auth(id, {})->size(), 42u);
  // Transport overhead is 2 + 36 = 38 bytes, so the largest payload of 8782 makes a frame of 8820.
  EXPECT_EQ(marshal_transport(id, bytes(8782))->size(), 8820u);
  EXPECT_EQ(marshal_transport(id, bytes(8783)).error().kind, Kind::InvalidLength);
  // 244 ids fill 2 + 244 * 36 = 8786 bytes. One more id would need 8822 and is refused rather than
  // split over two frames.
  std::vector<PeerId> ids(244, id);
  EXPECT_EQ(marshal_peers_online(ids)->size(), 8786u);
  ids.push_back(id);
  EXPECT_EQ(marshal_peers_online(ids).error().kind, Kind::InvalidLength);
  EXPECT_EQ(marshal_subscribe_peer_state({}).error().kind, Kind::EmptyPeerList);
  // The 8192 limit covers the whole frame, header included, which leaves 8190 bytes for the text.
  EXPECT_EQ(marshal_auth_response(std::string(8190, 'u'))->size(), 8192u);
  EXPECT_EQ(marshal_auth_response(std::string(8191, 'u')).error().kind,
            Kind::AuthResponseTooLarge);
  EXPECT_EQ(marshal_auth_response("")->size(), 2u);
  // Subscribe, unsubscribe, online and offline messages carry the same list of ids, so only the
  // type byte tells them apart.
  EXPECT_EQ((*marshal_unsubscribe_peer_state({&id, 1}))[1], 9);
  EXPECT_EQ((*marshal_peers_went_offline({&id, 1}))[1], 11);
}

TEST(MessagesTest, ReadersRoundTripAndRefuseShortFrames) {
  const PeerId id = PeerId::hash_id("peer");
  auto auth = *marshal_auth(id, {});
  auto read = unmarshal_auth(auth);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->peer_id, id);
  EXPECT_TRUE(read->token.empty());
  auth.pop_back();  // 41 bytes with a good magic
  EXPECT_EQ(unmarshal_auth(auth).error().kind, Kind::InvalidLength);
  // This frame has the full 42 bytes, so it passes the length check and fails on its 0xAB filler
  // where the magic belongs.
  auto bad_magic = frame_of(6, 40);
  EXPECT_EQ(unmarshal_auth(bad_magic).error().kind, Kind::InvalidMagic);

  // 37 bytes in total, one short of header plus peer id. With 38 the frame is valid and its
  // payload is empty.
  EXPECT_EQ(unmarshal_transport(frame_of(3, 35)).error().kind, Kind::InvalidLength);
  auto empty = unmarshal_transport(frame_of(3, 36));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
  auto t = *marshal_transport(id, std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(unmarshal_transport(t)->peer_id, id);
  EXPECT_EQ(unmarshal_transport(t)->payload.size(), 3u);

  // A reader accepts an empty id list, although the subscribe writer refuses to make one. A body
  // of 37 bytes fails because it isn't a multiple of 36.
  EXPECT_TRUE(unmarshal_peer_ids(frame_of(10, 0))->empty());
  EXPECT_EQ(unmarshal_peer_ids(frame_of(10, 37)).error().kind, Kind::InvalidLength);
  std::vector<PeerId> two{id, PeerId::hash_id("other")};
  EXPECT_EQ(*unmarshal_peer_ids(*marshal_peers_online(two)), two);

  std::vector<std::uint8_t> one_char = {1, 7, 'x'};
  EXPECT_EQ(*unmarshal_auth_response(one_char), "x");
  EXPECT_EQ(unmarshal_auth_response(frame_of(7, 0)).error().kind, Kind::InvalidLength);
  // Invalid UTF-8 is replaced, not refused. The lone 0xFF becomes one U+FFFD, and the cut-off
  // sequence E2 82 becomes a single one too, not one per byte.
  std::vector<std::uint8_t> bad_utf8 = {1, 7, 'a', 0xFF, 'b', 0xE2, 0x82};
  // The literal is split because a hex escape takes in every hex digit that follows, and 'b' is
  // one.
  EXPECT_EQ(*unmarshal_auth_response(bad_utf8), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

// Each classifier accepts only the types its own side sends: 7, the auth response, is refused as a
// client message, and 6, the auth request, as a server message.
TEST(MessagesTest, ClassifiersCheckLengthVersionAndSide) {
  struct Case {
    std::vector<std::uint8_t> frame;
    bool client;
    std::optional<MessageError> error;
  };
  // Length is checked first, since a one-byte frame has no type, and then the version. Version and
  // type errors carry the offending byte, so the expected errors compare that value as well as the
  // kind.
  const std::vector<Case> cases = {
      {{1}, true, MessageError{Kind::InvalidLength}},
      {{1}, false, MessageError{Kind::InvalidLength}},
      {{2, 3}, true, MessageError{Kind::UnsupportedVersion, 2}},
      {{1, 7}, true, MessageError{Kind::InvalidMsgType, 7}},
      {{1, 6}, false, MessageError{Kind::InvalidMsgType, 6}},
      {{1, 0}, true, MessageError{Kind::InvalidMsgType, 0}},
      {{1, 12}, false, MessageError{Kind::InvalidMsgType, 12}},
      {{1, 1}, true, std::nullopt},
      {{1, 2}, false, std::nullopt},
      {{1, 9}, true, std::nullopt},
      {{1, 11}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = c.client ? client_message_type(c.frame) : server_message_type(c.frame);
    if (c.error) {
      // The cast prints the type as a number; a bare uint8_t would be streamed as a character.
      ASSERT_FALSE(r) << int(c.frame.back());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << int(c.frame.back());
    }
  }
  EXPECT_EQ((MessageError{Kind::UnsupportedVersion, 2}.message()), "unsupported version: 2");
  EXPECT_EQ((MessageError{Kind::InvalidMsgType, 7}.debug()), "InvalidMsgType(7)");
}

// Nothing random goes into a token: the same key, lifetime and clock reading give identical bytes.
TEST(AuthTokenTest, SecretTokensAreDeterministicAndMatchTheirHashedForm) {
  async::ManualClock clock;
  clock.set_wall(async::WallTime(std::chrono::seconds(1'700'000'000)));
  const std::string secret = "shared secret";
  const auto hashed = auth::hash_auth_secret(
      {reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()});
  auto a = auth::generate_token_binary(hashed, std::chrono::hours(1), clock);
  auto b = auth::generate_token_binary(hashed, std::chrono::hours(1), clock);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a == *b);
  // One leading byte, a 32-byte signature and the ten digits of the expiry make 43.
  EXPECT_EQ(a->size(), 43u);
  auto parts = auth::unmarshal_v2_token(a->span());
  ASSERT_TRUE(parts);
  // The payload is the expiry in decimal text: 1700000000 + 3600 seconds.
  EXPECT_EQ(std::string(parts->payload.begin(), parts->payload.end()), "1700003600");

  // Zero time-to-live: the current second; a clock before the epoch counts as zero.
  auto now = auth::unmarshal_v2_token(
      auth::generate_token_binary(hashed, std::chrono::seconds(0), clock)->span());
  EXPECT_EQ(std::string(now->payload.begin(), now->payload.end()), "1700000000");
  // Were the negative time not raised to zero, the expiry below would be 25 instead of 30.
  clock.set_wall(async::WallTime(std::chrono::seconds(-5)));
  auto early = auth::unmarshal_v2_token(
      auth::generate_token_binary(hashed, std::chrono::seconds(30), clock)->span());
  EXPECT_EQ(std::string(early->payload.begin(), early->payload.end()), "30");
}

TEST(AuthTokenTest, ManagementTokensCarryOverAndRoundTrip) {
  async::ManualClock clock;
  clock.set_wall(async::WallTime(std::chrono::seconds(1'700'000'000)));
  const std::vector<std::uint8_t> key(32, 7);
  auto mgmt = auth::generate_mgmt_token(key, std::chrono::minutes(5), clock);
  ASSERT_TRUE(mgmt);
  EXPECT_EQ(mgmt->signature_b64.size(), 44u);
  // The management form holds the same signature and payload as text, so converting it must give
  // exactly the token generated directly from the same key and time.
  EXPECT_TRUE(*auth::token_binary_from_mgmt(*mgmt) ==
              *auth::generate_token_binary(key, std::chrono::minutes(5), clock));
  // Debug output must reveal neither the signature nor the expiry, here 1700000000 + 300.
  EXPECT_EQ(mgmt->debug().find(mgmt->signature_b64), std::string::npos);
  EXPECT_EQ(mgmt->debug().find("1700000300"), std::string::npos);

  struct Case {
    std::string signature;
    std::optional<auth::AuthError::Kind> error;
  };
  // 31, 32 and 33 bytes all encode to 44 base64 characters, so a wrong signature size shows only
  // after decoding. Cutting the text to 43 characters removes the padding and fails in the decoder
  // itself.
  const std::string good = secret::base64_encode(std::vector<std::uint8_t>(32, 1));
  const std::vector<Case> cases = {
      {good, std::nullopt},
      {good.substr(0, 43), auth::AuthError::Kind::DecodeSignature},
      {secret::base64_encode(std::vector<std::uint8_t>(31, 1)),
       auth::AuthError::Kind::InvalidTokenData},
      {secret::base64_encode(std::vector<std::uint8_t>(33, 1)),
       auth::AuthError::Kind::InvalidTokenData},
  };
  for (const auto& c : cases) {
    // No key is passed to the conversion, so it checks only the form of the signature; this
    // made-up one is accepted with an empty payload.
    auth::MgmtToken token{c.signature, secret::String("")};
    auto binary = auth::token_binary_from_mgmt(token);
    if (c.error) {
      ASSERT_FALSE(binary) << c.signature;
      EXPECT_EQ(binary.error().kind, *c.error);
    } else {
      ASSERT_TRUE(binary);
      EXPECT_EQ(binary->size(), 33u);  // empty payload
    }
  }
  // 32 bytes is one short of the 33 that an empty payload needs. The 40-byte input is long enough
  // but starts with 2 instead of 1.
  EXPECT_FALSE(auth::unmarshal_v2_token(std::vector<std::uint8_t>(32, 1)));
  EXPECT_FALSE(auth::unmarshal_v2_token(std::vector<std::uint8_t>(40, 2)));
}

}  // namespace
}  // namespace orvane::relay_client
