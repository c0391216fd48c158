// The rendezvous messages' wire codec, cross-checked against the protocol-buffer runtime's own
// classes, and the body builders that fill negotiations.
#include <gtest/gtest.h>

#include "core/signal_client/body.h"
#include "core/signal_client/proto.h"
#include "proto/rendezvous/rendezvous.pb.h"

namespace orvane::signal_client {
namespace {

namespace pb = orvane::rendezvous::v1;
using proto::LinkMode;
using proto::Negotiation;
using proto::PostQuantumInfo;
using proto::SealedEnvelope;

// Takes ints rather than chars so that values above 0x7F need no cast in the lists, while
// character literals such as 'u' can be mixed in. Appending one byte at a time keeps embedded
// zeros, which a C string would cut off.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Sets every field to something other than its default, so that a field the codec dropped would
// show up as a difference in the round trip.
Negotiation full_negotiation() {
  Negotiation n;
  n.kind = 1;
  n.content = "ufrag:pwd";
  n.tunnel_listen_port = 51820;
  n.agent_release = "1.2.3";
  n.link_mode = LinkMode{false};
  // Chosen for varint width: 1 takes one byte, 300 takes two (AC 02) and 0xFFFFFFFF takes five.
  n.supported_features = {1, 300, 0xFFFFFFFF};
  // The explicit length 3 is needed because the first byte is NUL; without it the string would be
  // empty.
  n.post_quantum = PostQuantumInfo{std::string("\x00\x01\xff", 3), "pq.example:9"};
  n.relay_url = "rels://relay.example:443";
  return n;
}

TEST(NegotiationCodec, GoldenBytes) {
  // A tag byte is the field number shifted left by three, plus the wire type: 0x08 is field 1 as a
  // varint, here holding kind 5.
  EXPECT_EQ(proto::encode(body::go_idle_body()), bytes({0x08, 0x05}));

  Negotiation mode;
  mode.kind = 0;
  // A link mode that is present but holds nothing still goes on the wire as tag 0x2A (field 5,
  // length-delimited) with length 0. Kind 0 is the default and is left out, so these two bytes are
  // the whole message.
  mode.link_mode = LinkMode{};
  EXPECT_EQ(proto::encode(mode), bytes({0x2A, 0x00}));
  // An explicit false is written, unlike a default scalar elsewhere, because is_direct tells
  // "false" apart from "not given".
  mode.link_mode->is_direct = false;
  EXPECT_EQ(proto::encode(mode), bytes({0x2A, 0x02, 0x08, 0x00}));

  Negotiation negative;
  // A negative kind is sign-extended to 64 bits before encoding: nine FF bytes carry 63 one-bits,
  // and the final 01 carries the last. A 32-bit varint would stop after five bytes and not match
  // the protocol-buffer form.
  negative.kind = -1;
  const auto wire = proto::encode(negative);
  EXPECT_EQ(wire, bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(proto::decode_negotiation(wire)->kind, -1);

  // Offer is kind 0, so nothing on the wire states it. The decoder has to read a missing kind as
  // Offer, which the last check of this test confirms.
  auto offer = body::offer_body({"u:p", 1, {}, {}, {}, {}, {}});
  ASSERT_TRUE(offer);
  const auto encoded = proto::encode(*offer);
  EXPECT_EQ(encoded, bytes({0x12, 0x03, 'u', ':', 'p', 0x18, 0x01}));
  EXPECT_EQ(proto::decode_negotiation(encoded)->known_kind(), proto::negotiation::Kind::Offer);
}

TEST(NegotiationCodec, MatchesTheProtocolBufferRuntimeBothWays) {
  const auto ours = full_negotiation();
  pb::Negotiation theirs;
  ASSERT_TRUE(theirs.ParseFromString(proto::encode(ours)));
  EXPECT_EQ(theirs.kind(), pb::Negotiation::ANSWER);
  EXPECT_EQ(theirs.supported_features_size(), 3);
  EXPECT_TRUE(theirs.link_mode().has_is_direct());
  // Byte equality is stricter than parsing successfully: it also pins field order, the packing of
  // the feature list and which defaults are left out.
  EXPECT_EQ(theirs.SerializeAsString(), proto::encode(ours));

  auto back = proto::decode_negotiation(theirs.SerializeAsString());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, ours);

  // None of these is a known kind. The codec keeps the raw integer, so that later code can report
  // the number instead of losing it to a default.
  for (std::int32_t kind : {3, 7, -5}) {
    Negotiation n;
    n.kind = kind;
    EXPECT_EQ(proto::decode_negotiation(proto::encode(n))->kind, kind);
  }
}

// The input is written out by hand because the encoder would pack the features and emit each field
// at most once, so a round trip could not reach these rules.
TEST(NegotiationCodec, DecodingRules) {
  // Unpacked features, a repeated link mode merged into the first, kind and port from the low
  // 32 bits, unknown tags of every wire type skipped, the last occurrence of a string winning.
  const auto wire =
      bytes({0x30, 0x07, 0x30, 0x08, 0x2A, 0x02, 0x08, 0x01, 0x2A, 0x00, 0x08,
             0x85, 0x80, 0x80, 0x80, 0x10,                                   // kind 2^32 + 5
             0x18, 0x81, 0x80, 0x80, 0x80, 0x10,                             // port 2^32 + 1
             0x48, 0x01, 0x51, 0,    0,    0,    0,    0,    0,    0,    0,  // tags 9, 10
             0x5D, 0,    0,    0,    0,    0x63, 0x08, 0x01, 0x64,           // tags 11, group 12
             0x12, 0x01, 'a',  0x12, 0x01, 'b'});
  auto n = proto::decode_negotiation(wire);
  ASSERT_TRUE(n) << n.error().text();
  // Tag 0x30 is field 6 as a plain varint, one element per occurrence. The packed form has tag
  // 0x32, and a reader has to accept both.
  EXPECT_EQ(n->supported_features, (std::vector<std::uint32_t>{7, 8}));
  // The second link mode (2A 00) is empty. Replacing the first would lose is_direct; merging keeps
  // the true.
  EXPECT_EQ(n->link_mode, LinkMode{true});
  // In 85 80 80 80 10 the first byte gives 5 and the last gives 0x10 shifted left by 28, which is
  // 2^32. Cutting to 32 bits leaves 5; the port comes down to 1 in the same way.
  EXPECT_EQ(n->kind, 5);
  EXPECT_EQ(n->tunnel_listen_port, 1u);
  EXPECT_EQ(n->content, "b");

  struct Bad {
    std::string wire;
    std::string text;
  };
  // Each entry breaks one rule, and the text names the innermost message and field reached: 2A 02
  // 0A 00 is blamed on LinkMode.is_direct, not on Negotiation.link_mode. Errors in the tag itself
  // name only the message, since no field is known yet. C0 80 is an overlong form of NUL and so
  // not valid UTF-8. In the last entry the tenth varint byte is 02, which would need a 65th bit.
  const std::vector<Bad> bad = {
      {bytes({0x0A, 0x00}), "failed to decode Negotiation.kind: invalid wire type: 2 (expected 0)"},
      {bytes({0x10, 0x01}),
       "failed to decode Negotiation.content: invalid wire type: 0 (expected 2)"},
      {bytes({0x12, 0x01, 0xFF}),
       "failed to decode Negotiation.content: invalid string value: data is not UTF-8"},
      {bytes({0x42, 0x02, 0xC0, 0x80}),
       "failed to decode Negotiation.relay_url: invalid string value: data is not UTF-8"},
      {bytes({0x2A, 0x02, 0x0A, 0x00}),
       "failed to decode LinkMode.is_direct: invalid wire type: 2 (expected 0)"},
      {bytes({0x3A, 0x02, 0x12, 0x05}),
       "failed to decode PostQuantumInfo.server_address: buffer underflow"},
      {bytes({0x32, 0x01, 0x80}),
       "failed to decode Negotiation.supported_features: buffer underflow"},
      {bytes({0x12, 0x05, 'a'}), "failed to decode Negotiation.content: buffer underflow"},
      {bytes({0x00}), "failed to decode Negotiation: invalid tag value: 0"},
      {bytes({0x0E}), "failed to decode Negotiation: invalid wire type value: 6"},
      {bytes({0x64}), "failed to decode Negotiation: unexpected end group tag"},
      {bytes({0x63, 0x08}), "failed to decode Negotiation: buffer underflow"},
      {bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       "failed to decode Negotiation.kind: invalid varint"},
  };
  for (const auto& c : bad) {
    auto decoded = proto::decode_negotiation(c.wire);
    // Stops the test here if decoding succeeds, because the next line reads the error.
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().text(), c.text);
  }

  // The groups are never closed, so a decoder without a depth limit would recurse once per byte
  // and then report an underflow. The expected reason shows that the limit is hit before the input
  // runs out.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += static_cast<char>(0x4B);  // start group 9
  EXPECT_EQ(proto::decode_negotiation(deep).error().reason, "recursion limit reached");
}

TEST(SealedEnvelopeCodec, FieldsInTagOrderEmptyOnesLeftOut) {
  EXPECT_EQ(proto::encode(SealedEnvelope{}), "");
  EXPECT_EQ(proto::decode_sealed_envelope("").value(), SealedEnvelope{});
  // Recipient is field 3 (0x1A) and ciphertext field 4 (0x22). The empty sender, field 2, leaves
  // no trace.
  EXPECT_EQ(proto::encode(SealedEnvelope{"", "r", "c"}), bytes({0x1A, 0x01, 'r', 0x22, 0x01, 'c'}));

  // At 300 bytes the ciphertext needs a two-byte length (AC 02), and its zero bytes show that the
  // length, not a terminator, decides where it ends.
  SealedEnvelope full{std::string(44, 'S'), std::string(44, 'R'), std::string(300, '\0')};
  pb::SealedEnvelope theirs;
  theirs.set_sender_key(full.sender_key);
  theirs.set_recipient_key(full.recipient_key);
  theirs.set_ciphertext(full.ciphertext);
  EXPECT_EQ(proto::encode(full), theirs.SerializeAsString());

  // Tag 1 and other unknown tags skipped, fields in any order, the last occurrence winning.
  auto decoded = proto::decode_sealed_envelope(
      bytes({0x22, 0x01, 'x', 0x0A, 0x00, 0x08, 0x05, 0x1A, 0x01, 'r',
             0x12, 0x01, 'a', 0x12, 0x01, 's',  0x22, 0x02, 0xFF, 0x00}));
  ASSERT_TRUE(decoded) << decoded.error().text();
  // FF 00 is not UTF-8 and is still accepted: the ciphertext is raw bytes, whereas a key holding
  // such a byte is refused below. Tag 1 appears in the input with two different wire types, and
  // neither is an error because the field is unknown.
  EXPECT_EQ(*decoded, (SealedEnvelope{"s", "r", bytes({0xFF, 0x00})}));

  const std::vector<std::pair<std::string, std::string>> bad = {
      {bytes({0x10, 0x01}),
       "failed to decode SealedEnvelope.sender_key: invalid wire type: 0 (expected 2)"},
      {bytes({0x1D, 0, 0, 0, 0}),
       "failed to decode SealedEnvelope.recipient_key: invalid wire type: 5 (expected 2)"},
      {bytes({0x20, 0x01}),
       "failed to decode SealedEnvelope.ciphertext: invalid wire type: 0 (expected 2)"},
      {bytes({0x1A, 0x01, 0x80}),
       "failed to decode SealedEnvelope.recipient_key: invalid string value: data is not UTF-8"},
  };
  for (const auto& [wire, text] : bad) {
    auto result = proto::decode_sealed_envelope(wire);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().text(), text);
  }
}

TEST(NegotiationText, ListsFieldsInTagOrderAndUnknownKindsAsNumbers) {
  Negotiation n;
  n.kind = 3;
  n.link_mode = LinkMode{true};
  // Compares the entire string, so a new field or a changed order has to be reflected here. Empty
  // and missing values are printed as well.
  EXPECT_EQ(n.to_text(),
            "Negotiation { kind: 3, content: \"\", tunnel_listen_port: 0, agent_release: \"\", "
            "link_mode: Some(LinkMode { is_direct: Some(true) }), supported_features: [], "
            "post_quantum: None, relay_url: \"\" }");
  EXPECT_EQ(proto::negotiation::kind_name(proto::negotiation::Kind::ModeUpdate), "ModeUpdate");
}

TEST(BodyBuilders, CredentialCheck) {
  // The rule is one colon with text on both sides. Spaces are neither trimmed nor refused, so "u :
  // p" comes back unchanged.
  for (const char* good : {"ufrag:pwd", "u : p", "a:b"}) {
    EXPECT_EQ(body::validate_credential_payload(good).value(), good);
  }
  EXPECT_EQ(body::validate_credential_payload("").error().kind(), body::BodyError::Kind::Empty);
  for (const char* bad : {"ufragpwd", ":pwd", "ufrag:", "a:b:c", ":"}) {
    auto result = body::validate_credential_payload(bad);
    ASSERT_FALSE(result) << bad;
    // Comparing whole errors also checks that the rejected text is kept inside the error.
    EXPECT_EQ(result.error(), body::BodyError::invalid_credential(bad));
  }
}

TEST(BodyBuilders, OfferAndAnswer) {
  // The port travels as a 32-bit number, so the builder has to enforce the range 1 to 65535
  // itself. The pairs sit on either side of both limits.
  const std::vector<std::pair<std::uint32_t, bool>> ports = {
      {0, false}, {1, true}, {65535, true}, {65536, false}};
  for (auto [port, ok] : ports) {
    auto offer = body::offer_body({"u:p", port, {}, {}, {}, {}, {}});
    ASSERT_EQ(offer.has_value(), ok) << port;
    if (!ok) {
      EXPECT_EQ(offer.error().message(), "invalid wg_listen_port: " + std::to_string(port));
    }
  }
  // The credentials are checked first.
  EXPECT_EQ(body::answer_body({"bad", 0, {}, {}, {}, {}, {}}).error().kind(),
            body::BodyError::Kind::InvalidCredential);

  // The arguments are positional and in a different order from the fields of Negotiation: the
  // relay URL comes fourth here but last there. Swapping two strings would still compile, which is
  // why each field is checked separately below.
  auto answer = body::answer_body(
      {"u:p", 51820, "1.0", "rels://r", {4, 5}, PostQuantumInfo{"k", "s"}, LinkMode{false}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, 1);
  EXPECT_EQ(answer->content, "u:p");
  EXPECT_EQ(answer->agent_release, "1.0");
  EXPECT_EQ(answer->relay_url, "rels://r");
  EXPECT_EQ(answer->supported_features, (std::vector<std::uint32_t>{4, 5}));
  EXPECT_EQ(answer->post_quantum, (PostQuantumInfo{"k", "s"}));
  EXPECT_EQ(answer->link_mode, LinkMode{false});

  // Without a mode the link mode stays absent, which differs on the wire from a present but empty
  // one.
  EXPECT_EQ(body::mode_body(std::nullopt).kind, 4);
  EXPECT_FALSE(body::mode_body(std::nullopt).link_mode);
}

TEST(BodyBuilders, CandidateText) {
  const std::string eight = "1 1 udp 2130706431 10.0.0.1 51820 typ host";
  // A set content means the input is accepted. The error is read only when content is missing, so
  // its default does not matter for accepted inputs.
  struct Case {
    std::string input;
    std::optional<std::string> content;
    body::BodyError::Kind error = body::BodyError::Kind::Empty;
  };
  // Space is trimmed, then "a=" and "candidate:" are removed, with trimming again after each
  // prefix. At least six words must remain: "1 1 udp 1 h 9" passes and the same without the 9
  // fails. Unicode spaces count both for trimming and for splitting, but inner ones are kept in
  // the result. "a=" is InvalidCandidate rather than Empty because the input itself was not blank.
  // Some literals are split so that a following hex digit is not read as part of the escape.
  const std::vector<Case> cases = {
      {"a=candidate:" + eight, eight},
      {"  candidate:" + eight + " \n", eight},
      {"\xE3\x80\x80"
       "a= candidate: " +
           eight + "\xC2\xA0",
       eight},  // U+3000, U+00A0
      {"  1 1 udp 1 h 9  ", "1 1 udp 1 h 9"},
      {"1\xE2\x80\x83"
       "1 udp 1 h 9",
       "1\xE2\x80\x83"
       "1 udp 1 h 9"},  // split by U+2003
      {"a=candidate:1 1 udp 1 h", std::nullopt, body::BodyError::Kind::InvalidCandidate},
      {"   \t ", std::nullopt, body::BodyError::Kind::Empty},
      {"a=", std::nullopt, body::BodyError::Kind::InvalidCandidate},
  };
  for (const auto& c : cases) {
    auto n = body::candidate_body(c.input, {9});
    if (c.content) {
      ASSERT_TRUE(n) << c.input;
      EXPECT_EQ(n->content, *c.content);
      EXPECT_EQ(n->kind, 2);
      EXPECT_EQ(n->supported_features, std::vector<std::uint32_t>{9});
    } else {
      ASSERT_FALSE(n) << c.input;
      EXPECT_EQ(n.error().kind(), c.error);
      if (c.error == body::BodyError::Kind::InvalidCandidate) {
        // The error keeps the input as given, before trimming and prefix removal.
        EXPECT_EQ(n.error().rejected(), c.input);
      }
    }
  }
}

TEST(BodyBuilders, ReceivedCredentials) {
  const std::string content = "ufrag:pwd";
  auto view = body::credential_payload(0, content);
  ASSERT_TRUE(view);
  // The same pointer shows that the result is a view into the caller's string, not a copy, so that
  // string has to outlive it.
  EXPECT_EQ(view->data(), content.data());
  EXPECT_EQ(body::credential_payload(1, "x").error().kind(),
            body::BodyError::Kind::InvalidCredential);
  // The content is valid here and in the checks below, so it is the kind alone that gets it
  // refused. Known kinds are reported by name, unknown ones by number.
  EXPECT_EQ(body::credential_payload(2, content).error().message(),
            "unexpected body type: Candidate");
  EXPECT_EQ(body::credential_payload(5, content).error().message(),
            "unexpected body type: EnterIdle");
  EXPECT_EQ(body::credential_payload(3, content).error().message(),
            "unknown body type discriminant: 3");
  EXPECT_EQ(body::credential_payload(-1, content).error().message(),
            "unknown body type discriminant: -1");
}

TEST(BodyBuilders, RejectedTextsAreWithheldFromTheRedactedForm) {
  // The second colon makes this invalid, so the password ends up inside an error, which is the
  // case the redacted form exists for.
  const std::string planted = "ufrag:PLANTED-ice-pwd:x";
  auto credential = body::validate_credential_payload(planted).error();
  EXPECT_NE(credential.message().find("PLANTED"), std::string::npos);
  EXPECT_EQ(credential.redacted(), "invalid credential payload (expected ufrag:pwd): [redacted]");
  auto candidate = body::candidate_body("PLANTED-secret x", {}).error();
  EXPECT_EQ(candidate.message(), "invalid candidate payload: PLANTED-secret x");
  EXPECT_EQ(candidate.redacted(), "invalid candidate payload: [redacted]");
  // A port number is not withheld: the redacted text still shows the value.
  EXPECT_EQ(body::BodyError::invalid_port(0).redacted(), "invalid wg_listen_port: 0");
}

}  // namespace
}  // namespace orvane::signal_client
