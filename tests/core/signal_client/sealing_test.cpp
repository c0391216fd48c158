// Sealing and opening of negotiations, the opened envelope's classification, the peer tracker,
// the back-off and the client's small rules (token, texts).
#include <gtest/gtest.h>

#include "core/encryption/sealed_box.h"
#include "core/signal_client/message.h"
#include "core/signal_client/state.h"
#include "core/signal_client/stream.h"

namespace orvane::signal_client {
namespace {

using encryption::PrivateKey;
using message::MessageError;
using proto::LinkMode;
using proto::Negotiation;
using proto::PlainEnvelope;
using proto::SealedEnvelope;

// The text members are computed from the keys, and members are initialised in declaration order,
// so the keys have to stay declared above them.
struct Pair {
  PrivateKey a = PrivateKey::generate();
  PrivateKey b = PrivateKey::generate();
  std::string a_text = a.public_key().to_base64();
  std::string b_text = b.public_key().to_base64();

  PlainEnvelope from_a_to_b(std::optional<Negotiation> n) const {
    return {a_text, b_text, std::move(n)};
  }
  // A sealed envelope from A to B whose box holds `plaintext` as it stands.
  SealedEnvelope boxed(std::string_view plaintext) const {
    // Goes around the negotiation encoder, which lets a test put malformed protobuf bytes inside a
    // box that opens correctly.
    auto box = encryption::encrypt(
        std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()),
        b.public_key(), a);
    return {a_text, b_text, std::string(box->begin(), box->end())};
  }
};

TEST(Sealing, WhatATSealsForBOpensFieldForField) {
  Pair p;
  Negotiation n;
  n.kind = 4;
  n.content = "c";
  n.link_mode = LinkMode{false};
  // Present but empty: it has to come back as present, not as missing.
  n.post_quantum = proto::PostQuantumInfo{};
  n.supported_features = {1, 2};
  // Runs once with an explicit false and once with no value, since the two must remain distinct
  // through sealing and opening.
  for (auto mode : {std::optional<bool>(false), std::optional<bool>()}) {
    n.link_mode->is_direct = mode;
    auto sealed = message::encrypt_message(p.from_a_to_b(n), p.a);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(sealed->sender_key, p.a_text);
    EXPECT_EQ(sealed->recipient_key, p.b_text);
    auto opened = message::decrypt_message(*sealed, p.b);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, p.from_a_to_b(n));
    // Only B opens it.
    EXPECT_EQ(message::decrypt_message(*sealed, p.a).error().kind(),
              MessageError::Kind::RecipientMismatch);
  }
}

TEST(Sealing, ChecksComeInTheirOrder) {
  Pair p;
  // No negotiation wins over wrong keys.
  EXPECT_EQ(message::encrypt_message({"x", "y", std::nullopt}, p.a).error().message(),
            "signal message has no negotiation");
  // The claimed sender is B while the sealing key is A's. Sealing refuses this, so an envelope
  // cannot name a sender other than the holder of the key.
  EXPECT_EQ(message::encrypt_message({p.b_text, p.b_text, Negotiation{}}, p.a).error().message(),
            "signal sender key does not match the sealing key");
  // The sender matches this time, so the check reaches the recipient, whose text does not parse as
  // a key.
  auto bad_recipient = message::encrypt_message({p.a_text, "not base64!", Negotiation{}}, p.a);
  EXPECT_EQ(bad_recipient.error().kind(), MessageError::Kind::Key);
  // The message is that of the underlying key error, passed on without a prefix.
  EXPECT_EQ(bad_recipient.error().message(), bad_recipient.error().key_error()->message());
}

TEST(Opening, FailuresNameTheirCause) {
  Pair p;
  auto good = p.boxed("\x08\x05");
  struct Case {
    SealedEnvelope envelope;
    MessageError::Kind kind;
    std::string text;
  };
  // The cases follow the order of the checks: recipient, sender key, box length, decryption,
  // decoding. Each one passes the checks before it. In the fourth, a box sealed by A is presented
  // as coming from B; the sender key takes part in opening the box, so decryption fails. In the
  // fifth the box opens, but its content field holds a byte that is not UTF-8.
  const std::vector<Case> cases = {
      // The ciphertext is not even looked at.
      {{p.a_text, p.a_text, "garbage"},
       MessageError::Kind::RecipientMismatch,
       "signal message is addressed to a different peer"},
      {{"%%%", p.b_text, good.ciphertext},
       MessageError::Kind::Key,
       encryption::PublicKey::from_str("%%%").error().message()},
      {{p.a_text, p.b_text, std::string(39, 'x')},
       MessageError::Kind::Envelope,
       encryption::EnvelopeError::invalid_length(39).message()},
      {{p.b_text, p.b_text, good.ciphertext},
       MessageError::Kind::Envelope,
       encryption::EnvelopeError::decrypt().message()},
      {p.boxed("\x12\x01\xFF"), MessageError::Kind::Decode,
       "invalid encrypted signal Negotiation protobuf: failed to decode Negotiation.content: "
       "invalid string value: data is not UTF-8"},
  };
  for (const auto& c : cases) {
    auto opened = message::decrypt_message(c.envelope, p.b);
    ASSERT_FALSE(opened) << c.text;
    EXPECT_EQ(opened.error().kind(), c.kind);
    EXPECT_EQ(opened.error().message(), c.text);
  }
  // The counterpart to the failures: the same box opens when its fields are left alone, so it was
  // the altered fields that caused them.
  EXPECT_EQ(message::decrypt_message(good, p.b)->negotiation->kind, 5);
}

TEST(Receive, ClassifiesKnownAndUnsupportedKinds) {
  Pair p;
  const std::string own = p.b_text;
  // Covers the known kinds, the gap at 3 and one value beyond each end of the range.
  for (std::int32_t kind : {0, 1, 2, 4, 5, 3, 6, -1}) {
    Negotiation n;
    n.kind = kind;
    auto sealed = message::encrypt_message(p.from_a_to_b(n), p.a);
    auto received = stream::receive(*sealed, p.b, own);
    // An unsupported kind is not a failure: the message is still delivered, with the number set
    // beside it for the caller to act on.
    ASSERT_TRUE(received) << kind;
    const bool known = kind >= 0 && kind <= 5 && kind != 3;
    EXPECT_EQ(received->unsupported_kind.has_value(), !known) << kind;
    if (!known) {
      EXPECT_EQ(*received->unsupported_kind, kind);
    }
  }
  // The ciphertext is empty too, yet the address is what gets reported, because the recipient is
  // compared first.
  auto failed = stream::receive({p.a_text, p.a_text, ""}, p.b, own);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "signal message is addressed to a different peer");
}

TEST(PeerStateTracker, FollowsEachSendersActivity) {
  state::PeerStateTracker tracker;
  auto envelope = [](std::string sender, std::int32_t kind, std::optional<LinkMode> mode = {}) {
    Negotiation n;
    n.kind = kind;
    n.link_mode = mode;
    return PlainEnvelope{std::move(sender), "me", n};
  };
  using state::PeerActivity;
  using Kind = state::PeerSignal::Kind;
  // An envelope without a negotiation yields no transition and must not create an entry either,
  // hence the size check.
  EXPECT_FALSE(tracker.apply(PlainEnvelope{"a", "me", std::nullopt}));
  EXPECT_EQ(tracker.size(), 0u);

  // A sender not seen before starts as Idle, so a first offer is reported as a change from Idle to
  // Active.
  auto offer = tracker.apply(envelope("a", 0));
  EXPECT_EQ(*offer, (state::PeerTransition{
                        {Kind::Offer, {}, 0}, PeerActivity::Idle, PeerActivity::Active}));
  auto idle = tracker.apply(envelope("a", 5));
  EXPECT_EQ(*idle, (state::PeerTransition{
                       {Kind::EnterIdle, {}, 0}, PeerActivity::Active, PeerActivity::Idle}));
  // A missing link mode and one without is_direct give the same event value, nullopt; only a
  // stated value comes through.
  EXPECT_EQ(tracker.apply(envelope("b", 4))->event, (state::PeerSignal{Kind::ModeUpdate, {}, 0}));
  EXPECT_EQ(tracker.apply(envelope("b", 4, LinkMode{}))->event.is_direct, std::nullopt);
  EXPECT_EQ(tracker.apply(envelope("b", 4, LinkMode{true}))->event.is_direct, true);
  // The third member carries the raw kind for unknown signals and stays 0 for known ones. Even an
  // unknown kind marks its sender Active, as the check on "c" shows.
  EXPECT_EQ(tracker.apply(envelope("c", 9))->event, (state::PeerSignal{Kind::Unknown, {}, 9}));
  EXPECT_EQ(tracker.activity("a"), PeerActivity::Idle);
  EXPECT_EQ(tracker.activity("c"), PeerActivity::Active);
  // Asking about a sender that was never seen answers Idle instead of failing.
  EXPECT_EQ(tracker.activity("never"), PeerActivity::Idle);
}

TEST(ReconnectBackoff, StaysUnderTheDoubledIntervalAndCapsAtTen) {
  stream::ReconnectBackoff backoff;
  // All bits set is the largest random value, which pushes each delay to just below its upper
  // limit of twice the current interval.
  backoff.random = [] { return ~std::uint64_t{0}; };
  // The interval starts at 0.8 s and grows by a factor of 1.7: 0.8, 1.36, 2.312, 3.9304, 6.68168.
  // The next step would be about 11.36 and is capped at 10. Doubling these gives the bounds, so a
  // delay can approach 20 s although the interval stops at 10.
  const std::vector<double> bounds = {1.6, 2.72, 4.624, 7.8608, 13.36336, 20, 20, 20};
  for (double bound : bounds) {
    const double d = std::chrono::duration<double>(backoff.next_delay()).count();
    EXPECT_LT(d, bound);
    EXPECT_GT(d, bound * 0.999999);
  }
  // The cap applies to the stored interval, not to the delay returned.
  EXPECT_EQ(backoff.current, std::chrono::seconds(10));
  backoff.reset();
  backoff.random = [] { return std::uint64_t{0}; };
  // With a random value of zero there is no wait at all: the delay is drawn from the whole span
  // starting at zero, with no minimum.
  EXPECT_EQ(backoff.next_delay(), stream::Duration::zero());
  // The interval still grows from 0.8 to 1.36, so its growth does not depend on the random draw. A
  // tolerance is used because the product is not exact in floating point.
  EXPECT_NEAR(std::chrono::duration<double>(backoff.current).count(), 1.36, 1e-9);
}

TEST(AuthToken, OnlyVisibleAsciiWithoutSpace) {
  // The accepted range is 0x21 to 0x7E, and the one good token contains both ends, '!' and '~'.
  // 0x1F, 0x7F and 0x80 lie outside it, and an empty token is refused as well.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},      {"a b", false},  {"a\tb", false},      {std::string("a\x80"), false},
      {"a\x7F", false}, {"\x1F", false}, {"!~az09.-_=", true},
  };
  for (const auto& [token, ok] : cases) {
    EXPECT_EQ(stream::auth_token_metadata(token).has_value(), ok) << token;
  }
}

TEST(Texts, DurationsAndRedactedForms) {
  using stream::short_duration;
  // The unit is the largest one that gives at least 1, with seconds as the largest seen here:
  // 90500 ms becomes 90.5s, not minutes. Trailing zeros are dropped.
  EXPECT_EQ(short_duration(std::chrono::seconds(10)), "10s");
  EXPECT_EQ(short_duration(std::chrono::milliseconds(90500)), "90.5s");
  EXPECT_EQ(short_duration(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(short_duration(std::chrono::nanoseconds(1500)), "1.5µs");
  EXPECT_EQ(short_duration(std::chrono::nanoseconds(7)), "7ns");

  Pair p;
  // The marker sits in the password, so finding it in a printed form would mean that a secret had
  // leaked there.
  auto offer = body::offer_body({"ufrag:PLANTEDpwd", 1, {}, {}, {}, {}, {}});
  stream::OutboundMessage message{p.b.public_key(), *offer};
  EXPECT_EQ(message.to_text(), "OutboundMessage { remote_key: " + p.b.public_key().debug() +
                                   ", body_type: Offer, body_payload: \"[redacted]\" }");

  auto timeout = stream::SendError(
      stream::SendFailure::timeout(stream::RpcOperation::Deliver, std::chrono::seconds(10)),
      message);
  EXPECT_EQ(timeout.text(), "signal Deliver RPC timed out after 10s");
  auto rpc = stream::SendError(
      stream::SendFailure::rpc(rpc::Status::make(rpc::StatusCode::PermissionDenied, "PLANTED")),
      message);
  EXPECT_EQ(rpc.text(), "signal Deliver RPC failed: status: PermissionDenied, message: PLANTED");
  // The status code is kept for diagnosis, while the message text that came with the status is
  // dropped.
  EXPECT_EQ(rpc.redacted(), "signal Deliver RPC failed with status PermissionDenied");
  // The error carries the message that was not sent and hands it back whole, so a caller can retry
  // without keeping its own copy. The call consumes the error, hence the move, and nothing reads
  // rpc afterwards.
  EXPECT_EQ(std::move(rpc).into_message().body_payload, *offer);

  // "PLANTED" has no colon, so it is rejected and kept in the error: the full text shows it and
  // the redacted one does not.
  stream::ReceiveError receive(body::credential_payload(0, "PLANTED").error());
  EXPECT_EQ(receive.redacted(), "invalid credential payload (expected ufrag:pwd): [redacted]");
  EXPECT_NE(receive.text().find("PLANTED"), std::string::npos);

  auto transport = stream::ClientError::transport(grpc_transport::TransportError{});
  EXPECT_EQ(transport.redacted(), "transport connect failed (endpoint withheld)");
  EXPECT_EQ(stream::ClientError::plain(stream::ClientError::Kind::AlreadyRunning).text(),
            "signal receive loop is already running");
  // A failed Open follows the same rule as a failed send: the status code stays and its message is
  // left out.
  EXPECT_EQ(stream::DisconnectReason{stream::DisconnectReason::OpenFailed{
                                         rpc::Status::make(rpc::StatusCode::Internal, "PLANTED")}}
                .redacted(),
            "signal Open failed with status Internal");
}

}  // namespace
}  // namespace orvane::signal_client
