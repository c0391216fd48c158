/*
 * Checks the message layer on its own, with no service or network: raw bytes and protobuf messages
 * go in, and decoded values, errors or printed texts are compared. Small builders make the input.
 * Some put together wire bytes by hand to produce faults a serializer wouldn't write, others nest
 * error details into a status for ClientError to read back. Limits are tested at the last accepted
 * size and the first refused one where both matter. The tests are independent of each other except
 * for the persistent hostname, which belongs to the process and is cleared by the test that sets
 * it.
 */
#include <gtest/gtest.h>

#include "core/mgmt_client/client_error.h"
#include "core/mgmt_client/control_service.h"
#include "core/mgmt_client/login.h"
#include "core/mgmt_client/network_map.h"
#include "core/mgmt_client/refusal.h"
#include "core/mgmt_client/sync.h"
#include "core/mgmt_client/system_info.h"
#include "core/mgmt_client/text_form.h"
#include "core/mgmt_client/wire_check.h"
#include "proto/control/error_details.pb.h"

namespace orvane::mgmt_client {
namespace {

namespace pb = orvane::control::v1;
using namespace std::string_literals;
using namespace std::string_view_literals;

// A protobuf field key is the field number shifted left by three, plus the wire type: 0 varint, 2
// length-delimited, 3 and 4 group start and end. key(8, 2) is 0x42. One byte holds fields up to
// 15; from 16 on the key would need a second byte.
std::string key(int field, int wire) {
  return std::string(1, static_cast<char>((field << 3) | wire));
}
// The length is written as a single byte, which is a correct varint for bodies of up to 127 bytes.
std::string len(const std::string& body) {
  return std::string(1, static_cast<char>(body.size())) + body;
}

// The second row is 42 02 08 05: field 8 of the snapshot holds two bytes, and the checker goes
// into them and blames FilterRule, not the outer message. The length row declares 9 bytes and
// supplies two. A key byte of zero means field number 0, which protobuf doesn't allow, so there is
// no field to name.
TEST(WireCheck, FaultsNameTheInnermostMessageAndField) {
  const std::string nested_rule = key(1, 0) + "\x05";  // FilterRule.device_ip as a varint
  struct Case {
    const google::protobuf::Descriptor* type;
    // The zero-key row needs the s suffix; a plain literal would end at its first NUL and arrive
    // empty.
    std::string bytes;
    std::string text;
  } cases[] = {
      {pb::SealedEnvelope::descriptor(), key(1, 0) + "\x01",
       "failed to decode SealedEnvelope.sender_key: wrong wire type"},
      {pb::NetworkSnapshot::descriptor(), key(8, 2) + len(nested_rule),
       "failed to decode FilterRule.device_ip: wrong wire type"},
      {pb::AuthenticateResponse::descriptor(), key(4, 2) + len("\xff\xfe"),
       "failed to decode AuthenticateResponse.user_principal_id: invalid UTF-8"},
      {pb::IdpClientSettings::descriptor(), key(8, 2) + len("\x01"),
       "failed to decode IdpClientSettings.prefer_id_token: wrong wire type"},
      {pb::SealedEnvelope::descriptor(), key(2, 2) + "\x09" + "ab",
       "failed to decode SealedEnvelope.ciphertext: length exceeds input"},
      {pb::SealedEnvelope::descriptor(), "\x00\x01"s,
       "failed to decode SealedEnvelope: invalid field key"},
  };
  for (const auto& c : cases) {
    // The check needs the descriptor and the bytes, with no message object, so one table can cover
    // different types.
    auto result = proto::check_wire(*c.type, c.bytes);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().text(), c.text);
  }
}

TEST(WireCheck, AcceptsUnknownFieldsLastScalarAndAnyTruthyVarint) {
  // Field 9 is unknown and gets skipped. Field 3 comes twice, first 1 and then 7, and the later
  // value is kept.
  auto env = proto::decode<pb::SealedEnvelope>(key(9, 0) + "\x07" + key(3, 0) + "\x01" + key(3, 0) +
                                               "\x07");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->protocol_version(), 7u);
  // A bool is a varint on the wire, and any value but zero reads as true, here 2.
  auto settings = proto::decode<pb::IdpClientSettings>(key(8, 0) + "\x02");
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->prefer_id_token());
  // No bytes at all is a valid message with every field unset.
  auto empty = proto::decode<pb::DeviceStateUpdate>("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_snapshot());
  // The later selection wins in either order.
  auto port_then_span =
      proto::decode<pb::PortSelector>(key(1, 0) + "\x50" + key(2, 2) + len(key(1, 0) + "\x01"));
  ASSERT_TRUE(port_then_span);
  // The bytes set port 80 (0x50) first and a span after it. Both belong to one choice, so reading
  // the span drops the port.
  EXPECT_TRUE(port_then_span->has_port_span());
}

TEST(WireCheck, NestingBeyondOneHundredFails) {
  // The schema has no self-nesting message, so depth comes from nested unknown groups.
  std::string deep;
  // Each opened group is closed with the same field number, so the input is well formed and its
  // depth of 101 is what fails. The 50 levels below show that unknown groups as such are accepted.
  for (int i = 0; i < 101; ++i) deep += key(15, 3);
  for (int i = 0; i < 101; ++i) deep += key(15, 4);
  EXPECT_FALSE(proto::check_wire(*pb::SealedEnvelope::descriptor(), deep));
  std::string ok;
  for (int i = 0; i < 50; ++i) ok += key(15, 3);
  for (int i = 0; i < 50; ++i) ok += key(15, 4);
  EXPECT_TRUE(proto::check_wire(*pb::SealedEnvelope::descriptor(), ok));
}

// Packs the entries as a google.rpc.Status with one Any per pair. Their order is kept, and tests
// rely on it. An Any stores its value as plain bytes, so a malformed payload can be put in on
// purpose.
std::string details(std::vector<std::pair<std::string, std::string>> entries) {
  google::rpc::Status status;
  for (auto& [type, value] : entries) {
    auto* any = status.add_details();
    any->set_type_url("type.googleapis.com/google.rpc." + type);
    any->set_value(value);
  }
  return status.SerializeAsString();
}
// The default domain is the one the reader accepts, so a test names a domain just to have the
// reason passed over.
std::string info(std::string reason,
                 std::string domain = std::string(refusal::MANAGEMENT_ERROR_DOMAIN)) {
  google::rpc::ErrorInfo i;
  i.set_reason(std::move(reason));
  i.set_domain(std::move(domain));
  return i.SerializeAsString();
}
// Nothing is range-checked here, which lets tests build negative or oversized delays.
std::string retry(std::int64_t seconds, std::int32_t nanos = 0) {
  google::rpc::RetryInfo r;
  r.mutable_retry_delay()->set_seconds(seconds);
  r.mutable_retry_delay()->set_nanos(nanos);
  return r.SerializeAsString();
}
// The details go in as serialized bytes, as made by details(). The default message is plain
// filler, so a classification that succeeds with it must come from the details.
rpc::Status status(rpc::StatusCode code, std::string details_bytes,
                   std::string message = "server words") {
  return {code, std::move(message), std::move(details_bytes), {}};
}

TEST(Refusal, ReasonAndDelaySelection) {
  using C = rpc::StatusCode;
  // Foreign domain first, then ours; RetryInfo before the ErrorInfo still counts.
  auto reason = refusal::management_reason(details({{"RetryInfo", retry(30)},
                                                    {"ErrorInfo", info("X", "other.example")},
                                                    {"ErrorInfo", info("TENANT_SUSPENDED")}}));
  ASSERT_TRUE(reason);
  // The reason with the foreign domain was skipped, not treated as the end of the search, and the
  // delay listed before both of them was still picked up.
  EXPECT_EQ(reason->reason, "TENANT_SUSPENDED");
  EXPECT_EQ(reason->retry_delay, (refusal::RetryDelay{30, 0}));
  // Only the first RetryInfo counts, even malformed; bad delays drop the delay, not the reason.
  for (auto bad : {"\xff"s, retry(-1), retry(1, 1'000'000'000), retry(1, -1)}) {
    // The second delay, 5 seconds, would be valid, so an empty result shows that no later entry is
    // tried. A billion nanoseconds is one past the highest allowed value, 999,999,999.
    auto r = refusal::management_reason(
        details({{"RetryInfo", bad}, {"RetryInfo", retry(5)}, {"ErrorInfo", info("R")}}));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->retry_delay);
  }
  // No details, details that don't parse, and a sound status around a broken ErrorInfo all give no
  // reason, and none of them is an error.
  EXPECT_FALSE(refusal::management_reason(""));
  EXPECT_FALSE(refusal::management_reason("\xff\xff"));
  EXPECT_FALSE(refusal::management_reason(details({{"ErrorInfo", "\xff"}})));

  auto block = ClientError::from_status(
      status(C::PermissionDenied,
             details({{"ErrorInfo", info("TENANT_NO_ACTIVE_PLAN")}, {"RetryInfo", retry(30)}})));
  // The block needs the right status together with a known reason. The delay is listed after the
  // reason here and before it above, so their order doesn't matter.
  ASSERT_EQ(block.kind(), ClientError::Kind::TenantBlocked);
  EXPECT_EQ(block.message(), "management refused the device: tenant has no active plan");
  EXPECT_EQ(block.block()->retry_after, (refusal::RetryDelay{30, 0}));
  // The same kind of reason under Unavailable stays an ordinary RPC error.
  EXPECT_EQ(ClientError::from_status(
                status(C::Unavailable, details({{"ErrorInfo", info("TENANT_SUSPENDED")}})))
                .kind(),
            ClientError::Kind::Rpc);
  // Reasons are compared with case, so the lower-case spelling isn't recognised even under the
  // right status.
  EXPECT_EQ(ClientError::from_status(
                status(C::PermissionDenied, details({{"ErrorInfo", info("tenant_suspended")}})))
                .kind(),
            ClientError::Kind::Rpc);
}

// A refusal is recognised by status code and reason together. The last three rows break the pair:
// a throttling reason under InvalidArgument, a code reason under PermissionDenied, and a
// lower-case reason.
TEST(Refusal, SecondFactorTable) {
  using C = rpc::StatusCode;
  using K = refusal::SecondFactorRefusal::Kind;
  struct Case {
    C code;
    const char* reason;
    std::optional<K> expected;
  } cases[] = {
      {C::InvalidArgument, "SECOND_FACTOR_CODE_INVALID", K::CodeInvalid},
      {C::ResourceExhausted, "SECOND_FACTOR_THROTTLED", K::Throttled},
      {C::Unauthenticated, "SECOND_FACTOR_SESSION_INVALID", K::SessionInvalid},
      {C::FailedPrecondition, "SECOND_FACTOR_METHOD_UNAVAILABLE", K::MethodUnavailable},
      {C::InvalidArgument, "SECOND_FACTOR_KEY_REJECTED", K::KeyRejected},
      {C::FailedPrecondition, "SECOND_FACTOR_ALREADY_SET_UP", K::AlreadySetUp},
      {C::FailedPrecondition, "SECOND_FACTOR_EMAIL_NOT_VERIFIED", K::EmailNotVerified},
      {C::AlreadyExists, "SECOND_FACTOR_EMAIL_ALREADY_VERIFIED", K::EmailAlreadyVerified},
      {C::FailedPrecondition, "SECOND_FACTOR_LIMIT_REACHED", K::LimitReached},
      {C::InvalidArgument, "SECOND_FACTOR_THROTTLED", std::nullopt},
      {C::PermissionDenied, "SECOND_FACTOR_CODE_INVALID", std::nullopt},
      {C::InvalidArgument, "second_factor_code_invalid", std::nullopt},
  };
  for (const auto& c : cases) {
    auto error = ClientError::from_status(status(c.code, details({{"ErrorInfo", info(c.reason)}})));
    auto got = error.second_factor_refusal();
    // Presence is compared first and ends the test on a mismatch, so that the expected value is
    // there when it is dereferenced below.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.reason;
    if (got) {
      EXPECT_EQ(got->kind, *c.expected) << c.reason;
    }
  }
  // Calls the reader directly on a status to check that the retry delay comes along with the
  // refusal.
  auto throttled = refusal::second_factor_refusal(
      status(C::ResourceExhausted,
             details({{"ErrorInfo", info("SECOND_FACTOR_THROTTLED")}, {"RetryInfo", retry(9)}})));
  EXPECT_EQ(throttled->retry_after, (refusal::RetryDelay{9, 0}));
  // A timeout comes with no status from the server, so there is nothing to read a refusal from.
  EXPECT_FALSE(ClientError::timeout(RpcOperation::Authenticate, std::chrono::seconds(10))
                   .second_factor_refusal());
}

TEST(Refusal, MfaRequiredByReasonOrMessage) {
  using C = rpc::StatusCode;
  // Words on both sides of the known text show that it is searched for within the message, not
  // compared as a whole.
  const std::string words = "oops: " + std::string(refusal::TENANT_MFA_REQUIRED_TEXT) + " (code 7)";
  auto by_text = ClientError::from_status(status(C::PermissionDenied, "", words));
  // The requirement is met by the text or by the reason, while carries_tenant_mfa_reason answers
  // for the structured reason alone. Callers that must tell the two apart need the second.
  EXPECT_TRUE(by_text.is_tenant_mfa_required());
  EXPECT_FALSE(by_text.carries_tenant_mfa_reason());
  // The text counts only together with PermissionDenied; under another status it is just a
  // message.
  auto other_code = ClientError::from_status(status(C::Unauthenticated, "", words));
  EXPECT_FALSE(other_code.is_tenant_mfa_required());
  auto by_reason = ClientError::from_status(
      status(C::PermissionDenied, details({{"ErrorInfo", info("TENANT_MFA_REQUIRED")}})));
  EXPECT_TRUE(by_reason.is_tenant_mfa_required());
  EXPECT_TRUE(by_reason.carries_tenant_mfa_reason());
}

TEST(ClientErrorText, DisplayAndRedactedForms) {
  auto rpc_error = ClientError::from_status(
      status(rpc::StatusCode::PermissionDenied, "", "secret server words"));
  // The redacted form is built from the status code alone, while the full message repeats the
  // server's text. Output that may leave the device should use the first.
  EXPECT_EQ(rpc_error.redacted(), "management RPC failed with status PermissionDenied");
  EXPECT_NE(rpc_error.message().find("secret server words"), std::string::npos);
  auto setup = ClientError::invalid_setup_key(
      UuidError{"invalid length: expected 32 or 36 characters, found 3"});
  // The parser's detail about length and characters is left out here, since it describes what was
  // typed as the key.
  EXPECT_EQ(setup.redacted(), "setup key is not a valid UUID");
  grpc_transport::TransportError transport;
  EXPECT_EQ(ClientError::transport(transport).redacted(),
            "transport connect failed (endpoint withheld)");
  EXPECT_EQ(ClientError::timeout(RpcOperation::GetPublicKey, std::chrono::seconds(5)).message(),
            "management GetPublicKey RPC timed out after 5s");
  // From one second up the text is in seconds with a fraction if needed, so 90,500ms gives 90.5s;
  // below that it is in milliseconds. Larger units aren't used, and 7,775,990 seconds, nearly 90
  // days, stay in seconds.
  EXPECT_EQ(short_duration(std::chrono::milliseconds(90'500)), "90.5s");
  EXPECT_EQ(short_duration(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(short_duration(std::chrono::seconds(7'775'990)), "7775990s");
}

TEST(ClientErrorText, InnerCauses) {
  auto rpc_error = ClientError::rpc_status(status(rpc::StatusCode::Unavailable, ""));
  ASSERT_TRUE(rpc_error.source());
  // Pointers are compared, not contents: the source refers to the status held inside the error, so
  // it may be used no longer than the error lives.
  EXPECT_EQ(std::get<const rpc::Status*>(*rpc_error.source()), rpc_error.status());
  auto setup = ClientError::invalid_setup_key(UuidError{"bad"});
  EXPECT_EQ(std::get<const UuidError*>(*setup.source())->message, "bad");
  auto key = ClientError::invalid_server_key(encryption::KeyError::length(31));
  EXPECT_TRUE(std::holds_alternative<const encryption::KeyError*>(*key.source()));
  // A timeout, a plain kind and a transport error have no inner cause to point to, and report
  // none.
  for (const auto& none :
       {ClientError::timeout(RpcOperation::Authenticate, std::chrono::seconds(10)),
        ClientError::plain(ClientError::Kind::RequestBuild),
        ClientError::transport(grpc_transport::TransportError{})}) {
    EXPECT_FALSE(none.source()) << none.message();
  }
  // A sync error passes the wrapped error's own cause on; the decode and status cases are causes.
  auto wrapped = sync::SyncError::from(rpc_error);
  // The wrapper skips a level: its source is the status within the client error, not the client
  // error itself.
  EXPECT_EQ(std::get<const rpc::Status*>(*wrapped.source())->code, rpc::StatusCode::Unavailable);
  auto decode = sync::SyncError::decode({"DeviceStateUpdate", "snapshot", "wrong wire type"});
  EXPECT_EQ(std::get<const proto::DecodeError*>(*decode.source())->field, "snapshot");
  EXPECT_FALSE(sync::SyncError::plain(sync::SyncError::Kind::StreamClosed).source());
}

TEST(IdTokenMetadata, CarriedUnchangedOrRefusedBeforeSending) {
  // No token and an empty token are treated alike: the request is built and simply has no token
  // entry.
  for (auto absent : {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    auto request = proto::request_with_id_token({}, absent);
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->metadata.empty());
  }
  // Spaces inside a token and punctuation are passed on byte for byte, without quoting or
  // escaping.
  for (std::string_view token : {"a.b c", "tok~!\"#"}) {
    auto request = proto::request_with_id_token({}, token);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->metadata, (rpc::Metadata{{"x-id-token", std::string(token)}}));
  }
  // Every character is valid by itself, so the length is what has to cause the refusal.
  const std::string too_long(8193, 'j');
  // gRPC carries text values as visible ASCII only, so a tab or a byte from 0x80 up is refused
  // before sending rather than put on the wire.
  for (std::string_view token :
       {"line\nfeed"sv, "nul\0x"sv, "del\x7F"sv, "\x1F"sv, " lead"sv, "trail\t"sv, "a.b\tc"sv,
        "tok\xC3\xA9\x80\xFF"sv, std::string_view(too_long)}) {
    // The sv suffix keeps the whole literal, including the NUL in the middle of one token. A space
    // is refused at the start though allowed inside, as "a.b c" above shows.
    auto request = proto::request_with_id_token({}, token);
    ASSERT_FALSE(request) << token.size();
    EXPECT_EQ(request.error().message(), "management request could not be built");
  }
}

// Upper case, missing hyphens, braces and the urn:uuid: prefix all lead to the same lower-case
// hyphenated text, so equal keys compare equal however they were typed.
TEST(Uuid, CanonicalForms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (auto text : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                    "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                    "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto parsed = login::canonical_uuid(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, canonical);
  }
  // The third text has the right length but ends in z, which isn't a hex digit. The fourth has an
  // x where the first hyphen belongs.
  for (auto text : {"", "abc", "67e55044-10b1-426f-9247-bb680e5fe0cz",
                    "67e55044x10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_FALSE(login::canonical_uuid(text)) << text;
  }
}

TEST(SystemInfo, DescriptionFallbacksAndEncoding) {
  using system_info::describe;
  // A name that is passed in wins over the host's own name, "node". The system name is kept as
  // given, and its lower-case form becomes the family.
  auto info = describe({"Linux", "node", "6.1", "aarch64"}, std::string("named"), std::nullopt);
  EXPECT_EQ(info.device_name(), "named");
  EXPECT_EQ(info.os_family(), "linux");
  EXPECT_EQ(info.os_name(), "Linux");
  EXPECT_EQ(info.agent_release(), "0.1.0");
  EXPECT_EQ(info.architecture(), "aarch64");
  // An empty name that is present is kept as it is, while an absent one becomes "unknown".
  // Replacing the presence test with an emptiness test would merge the two.
  EXPECT_EQ(describe({}, std::nullopt, std::string("")).device_name(), "");
  EXPECT_EQ(describe({}, std::nullopt, std::nullopt).device_name(), "unknown");
  EXPECT_EQ(describe({}, std::nullopt, std::nullopt).architecture(), "x86_64");
  const auto bytes = describe({}, std::nullopt, std::nullopt).SerializeAsString();
  // 0x7A is field 15 with wire type 2, followed by length 0, so the field is written although it
  // is empty. The next key takes two bytes: 8A 01 is 138, which is field 17 with wire type 2. The
  // s suffix keeps the NUL.
  EXPECT_NE(bytes.find("\x7A\x00"s), std::string::npos);
  EXPECT_NE(bytes.find("\x8A\x01\x00"s), std::string::npos);
  // The invalid byte becomes U+FFFD, EF BF BD in UTF-8, because a protobuf string field must hold
  // valid UTF-8.
  EXPECT_EQ(system_info::lossy_utf8("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(SystemInfo, PersistentHostnameIsTrimmedAndCleared) {
  // U+3000 is the ideographic space, so trimming has to know Unicode whitespace and not just the
  // ASCII kinds.
  system_info::set_persistent_hostname(std::string(" \u3000box\n "));
  EXPECT_EQ(system_info::persistent_hostname(), "box");
  // A newly made collector sees the name, so it is held for the process and not by an object.
  EXPECT_EQ(system_info::HostSystemInfo().collect().device_name(), "box");
  // Blank, empty and absent all clear the name. The loop also leaves it unset for tests that run
  // later in the same process.
  for (auto blank : {std::optional<std::string>(" \t "), std::optional<std::string>(""),
                     std::optional<std::string>()}) {
    system_info::set_persistent_hostname(blank);
    EXPECT_FALSE(system_info::persistent_hostname());
  }
}

// Builds a snapshot with awkward but decodable values: enum numbers set by cast, an empty port
// selector, a span whose first port is above its last, and two identical rules.
pb::NetworkSnapshot snapshot_with_rules() {
  pb::NetworkSnapshot s;
  s.set_revision(42);
  auto* peer = s.add_reachable_devices();
  peer->set_presence(static_cast<pb::DevicePresence>(7));
  s.add_offline_devices()->set_presence(pb::DEVICE_PRESENCE_OFFLINE);
  s.add_network_routes()->set_metric(-3);
  auto* rule = s.add_filter_rules();
  rule->set_traffic_direction(static_cast<pb::TrafficDirection>(2));
  rule->set_verdict(static_cast<pb::RuleVerdict>(-1));
  rule->set_ip_protocol(static_cast<pb::IpProtocol>(6));
  // Creates the selector without choosing a port or a span, which is different from having no
  // selector at all on the wire.
  rule->mutable_port_selector();
  auto* second = s.add_filter_rules();
  second->set_ip_protocol(pb::IP_PROTOCOL_CUSTOM);
  second->mutable_port_selector()->mutable_port_span()->set_first_port(9000);
  second->mutable_port_selector()->mutable_port_span()->set_last_port(80);
  *s.add_filter_rules() = *second;
  return s;
}

TEST(NetworkMapConversion, EnumsPortsAndDuplicates) {
  using namespace network_map;
  auto map = NetworkMap::from(snapshot_with_rules());
  EXPECT_EQ(map.serial, 42u);
  // An unrecognised presence becomes plain Unknown and its number is lost, while the rule enums
  // below keep theirs in Other, including the negative one.
  EXPECT_EQ(map.peers[0].presence, PeerPresence::Unknown);
  EXPECT_EQ(map.offline_peers[0].presence, PeerPresence::Offline);
  EXPECT_EQ(map.routes[0].metric, -3);
  ASSERT_EQ(map.firewall_rules.size(), 3u);
  EXPECT_EQ(map.firewall_rules[0].direction, (Direction{Direction::Kind::Other, 2}));
  EXPECT_EQ(map.firewall_rules[0].verdict, (Verdict{Verdict::Kind::Other, -1}));
  EXPECT_EQ(map.firewall_rules[0].protocol, (Protocol{Protocol::Kind::Other, 6}));
  EXPECT_EQ(map.firewall_rules[0].port_match.kind, PortMatch::Kind::Unspecified);
  EXPECT_EQ(map.firewall_rules[1].protocol.kind, Protocol::Kind::Custom);
  // The reversed span is carried over as sent, 9000 to 80; conversion neither swaps nor refuses
  // it.
  EXPECT_EQ(map.firewall_rules[1].port_match, (PortMatch{PortMatch::Kind::Range, 9000, 80}));
  // Together with the count of three above, this shows that identical rules are kept and not
  // merged.
  EXPECT_EQ(map.firewall_rules[1], map.firewall_rules[2]);

  // A part missing from the message stays absent after conversion; it isn't replaced by a default
  // object.
  auto empty = SyncUpdate::from(pb::DeviceStateUpdate());
  EXPECT_FALSE(empty.endpoints || empty.local_config || empty.network_map);
  pb::DeviceStateUpdate no_map;
  no_map.mutable_device_config()->set_tunnel_address("100.64.0.1/16");
  no_map.add_reachable_devices()->set_tunnel_key("k");
  auto update = SyncUpdate::from(std::move(no_map));
  EXPECT_EQ(update.local_config->tunnel_address, "100.64.0.1/16");
  // Peers listed directly in the update are kept even when no snapshot came with it.
  EXPECT_EQ(update.peers.size(), 1u);
  EXPECT_FALSE(update.network_map);
}

TEST(NetworkMapConversion, EndpointsConvertAndPlantedSecretsNeverPrint) {
  using namespace network_map;
  // Each secret carries the marker PLANTED, so one search over all printed texts finds a leak
  // whichever field it comes from. A new secret field should get a value with the same marker.
  pb::ServiceEndpoints e;
  auto* stun = e.add_stun_servers();
  stun->set_address("stun:a");
  stun->set_transport(static_cast<pb::EndpointTransport>(7));
  auto* turn = e.add_turn_servers();
  turn->set_login_name("turn-user");
  turn->set_credential("PLANTED-TURN-PASSWORD");
  e.mutable_relay_endpoint()->set_auth_payload("PLANTED-RELAY-TOKEN");
  e.mutable_relay_endpoint()->set_auth_signature("PLANTED-RELAY-SIG");
  e.mutable_flow_log_endpoint()->set_auth_payload("PLANTED-FLOW-TOKEN");
  e.mutable_flow_log_endpoint()->mutable_report_interval()->set_seconds(30);
  // Seconds and nanoseconds have opposite signs here, and the conversion is expected to pass both
  // on as they are.
  e.mutable_flow_log_endpoint()->mutable_report_interval()->set_nanos(-5);
  e.mutable_rendezvous_auth()->set_token("PLANTED-SIGNAL-TOKEN");

  pb::AuthenticateRequest request;
  request.set_enrollment_key("PLANTED-SETUP-KEY");
  request.set_identity_token("PLANTED-ID-TOKEN");
  pb::AuthenticateResponse response;
  *response.mutable_service_endpoints() = e;
  login::LoginParameters parameters;
  parameters.setup_key.assign("PLANTED-SETUP-KEY");
  parameters.jwt_token.assign("PLANTED-ID-TOKEN");
  parameters.account_id = "PLANTED-ACCOUNT";

  // These texts have to be made before the endpoints are moved into the config below; afterwards
  // the message may be empty and the search would prove nothing.
  std::vector<std::string> texts = {proto::text_form(e),        proto::text_form(request),
                                    proto::text_form(response), login::debug(request),
                                    login::debug(response),     parameters.debug()};
  auto config = OrvaneConfig::from(std::move(e));
  texts.push_back(debug(config));
  for (const auto& text : texts) {
    EXPECT_EQ(text.find("PLANTED"), std::string::npos) << text;
  }
  // The login name must still be printed. This shows that the text has real content, so the
  // missing markers aren't due to an empty form.
  EXPECT_NE(debug(config.turn_servers[0]).find("turn-user"), std::string::npos);
  EXPECT_NE(debug(config.turn_servers[0]).find("password: [redacted]"), std::string::npos);
  EXPECT_EQ(config.stun_hosts[0].protocol, (HostProtocol{HostProtocol::Kind::Unknown, 7}));
  EXPECT_FALSE(config.turn_servers[0].host);
  // Redaction affects printing alone; reveal() still gives the value needed to connect.
  EXPECT_EQ(config.turn_servers[0].password.reveal(), "PLANTED-TURN-PASSWORD");
  EXPECT_EQ(config.flow_log->interval, (ProtoDuration{30, -5}));
  EXPECT_EQ(proto::text_form(pb::RemoteDevice()), "RemoteDevice {}");
}

// Ids start with their index and are padded with letters, so they differ while having the same
// size. id_bytes must be at least the number of digits in the last index, or the unsigned
// subtraction wraps round; 257 tenants need 3, and 4 is used.
std::string tenants_reply(int count, std::size_t id_bytes, std::size_t name_bytes,
                          std::size_t principal = 0) {
  pb::ListMyTenantsResponse r;
  for (int i = 0; i < count; ++i) {
    auto* t = r.add_tenants();
    auto id = std::to_string(i);
    t->set_tenant_id(id + std::string(id_bytes - id.size(), 'i'));
    t->set_name(std::string(name_bytes, 'n'));
  }
  r.set_user_principal_id(std::string(principal, 'u'));
  return r.SerializeAsString();
}

TEST(TenantListing, LimitsAtTheirEdges) {
  auto decode = [](const std::string& bytes) {
    return login::decode_list_response(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  };
  EXPECT_TRUE(decode(tenants_reply(256, 4, 0)));
  EXPECT_FALSE(decode(tenants_reply(257, 4, 0)));
  // 64 tenants with 1024 bytes each of id and name make 131,072 bytes, which pass. The 65th brings
  // 133,120, and since count and field sizes are within bounds, it is the total that is refused.
  EXPECT_TRUE(decode(tenants_reply(64, 1024, 1024)));
  EXPECT_FALSE(decode(tenants_reply(65, 1024, 1024)));
  EXPECT_TRUE(decode(tenants_reply(1, 4, 0, 1024)));
  EXPECT_FALSE(decode(tenants_reply(1, 4, 0, 1025)));
  EXPECT_FALSE(decode(tenants_reply(1, 1025, 0)));
  // Two tenants with one id make the whole listing invalid; neither entry is dropped to save the
  // rest.
  pb::ListMyTenantsResponse dup;
  dup.add_tenants()->set_tenant_id("a");
  dup.add_tenants()->set_tenant_id("a");
  EXPECT_FALSE(decode(dup.SerializeAsString()));
  pb::ListMyTenantsResponse empty_id;
  // A name doesn't make up for a missing id.
  empty_id.add_tenants()->set_name("x");
  EXPECT_FALSE(decode(empty_id.SerializeAsString()));
  // Size limit: exactly 262,144 bytes decode, one more is refused undecoded.
  std::string padded = tenants_reply(1, 4, 0) + key(15, 2);
  // Pads the reply with an unknown field to an exact total. The 3 stands for the length varint,
  // which takes three bytes for bodies from 16,384 to 2,097,151. At 262,144 the body is well
  // within that range, so the sizes add up.
  auto fill = [&](std::size_t total) {
    std::string body(total - padded.size() - 3, 'p');
    std::string varint;
    auto n = body.size();
    // Writes seven bits at a time, lowest first, with the top bit set while more follow.
    while (n >= 0x80) {
      varint += static_cast<char>((n & 0x7F) | 0x80);
      n >>= 7;
    }
    varint += static_cast<char>(n);
    return padded + varint + body;
  };
  EXPECT_TRUE(decode(fill(262'144)));
  auto over = decode(fill(262'145));
  ASSERT_FALSE(over);
  // The size refusal has its own kind, so it can be told from a reply that was read and found
  // invalid.
  EXPECT_EQ(over.error().kind(), ClientError::Kind::ListTooLarge);
}

TEST(SecondFactorReplies, MethodsAndOptions) {
  google::protobuf::RepeatedField<int> values;
  // 0 and 7 aren't known methods and are skipped without an error. The rest are kept at first
  // appearance, so 3, 1, 2 remain in that order.
  for (int v : {0, 3, 1, 3, 7, 2, 1}) values.Add(v);
  using M = login::SecondFactorMethod;
  EXPECT_EQ(login::known_methods(values), (std::vector<M>{M::SecurityKey, M::Totp, M::OtpEmail}));
  // The options text must have between 1 and 65,536 bytes and be valid UTF-8; the three refusals
  // each break one of these rules.
  EXPECT_TRUE(login::webauthn_options(std::string(65'536, 'a')));
  EXPECT_FALSE(login::webauthn_options(std::string(65'537, 'a')));
  EXPECT_FALSE(login::webauthn_options(""));
  EXPECT_FALSE(login::webauthn_options("\xff"));
}

}  // namespace
}  // namespace orvane::mgmt_client
