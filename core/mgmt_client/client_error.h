// The management client's error, shared by every management operation, with its display text,
// its redacted log form and its classification.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/encryption/keys.h"
#include "core/encryption/sealed_box.h"
#include "core/grpc_transport/grpc_channel.h"
#include "core/mgmt_client/refusal.h"
#include "core/mgmt_client/wire_check.h"
#include "lib/grpc/status.h"

namespace orvane::mgmt_client {

// The timed remote calls, named by their method in the time-limit error.
enum class RpcOperation : std::uint8_t {
  GetPublicKey,
  Authenticate,
  ListTenants,
  ProveSecondFactor,
  SendSecondFactorCode,
  ListSecondFactors,
  StartSecondFactorEnrolment,
  ConfirmSecondFactorEnrolment,
  SendVerificationEmail,
  ChallengeSecurityKey,
  GetDeviceCodeConfig,
  GetBrowserLoginConfig,
};
std::string_view name(RpcOperation operation);

enum class ListRpcError : std::uint8_t { InvalidArgument, Unauthenticated, Other };
ListRpcError list_rpc_error(rpc::StatusCode code);
inline std::string_view text(ListRpcError) {
  return "tenant membership RPC failed";
}

// "10s", "90.5s", "250ms", "1.5µs", "7ns": the largest whole unit with its fraction.
std::string short_duration(std::chrono::nanoseconds duration);

// The text form of a status inside ClientError's display text. May hold the server's message:
// never for logs.
std::string status_text(const rpc::Status& status);

struct UuidError {
  std::string message;
};

// The error another layer reported and a management error wraps, for callers that walk the
// chain of causes. Points into the error that returned it.
using ErrorCause =
    std::variant<const grpc_transport::TlsConnectorError*, const encryption::KeyError*,
                 const rpc::Status*, const proto::DecodeError*, const UuidError*>;

class ClientError {
 public:
  enum class Kind : std::uint8_t {
    Transport,
    InvalidServerKey,
    Timeout,
    Rpc,
    TenantBlocked,
    TenantList,
    Envelope,
    LoginDecode,
    RegistrationRequired,
    ListTooLarge,
    InvalidListResponse,
    InvalidLoginResponse,
    InvalidSecondFactorResponse,
    RequestBuild,
    InvalidSetupKey,
  };
  struct TimeoutInfo {
    RpcOperation operation;
    std::chrono::nanoseconds after;
  };

  static ClientError transport(grpc_transport::TransportError error);
  static ClientError invalid_server_key(encryption::KeyError error);
  static ClientError timeout(RpcOperation operation, std::chrono::nanoseconds after);
  static ClientError rpc_status(rpc::Status status);  // the raw Rpc case, unclassified
  static ClientError tenant_blocked(refusal::TenantBlock block);
  static ClientError tenant_list(ListRpcError error);
  static ClientError envelope(encryption::EnvelopeError error);
  static ClientError login_decode(proto::DecodeError error);
  static ClientError invalid_setup_key(UuidError error);
  static ClientError plain(Kind kind);  // the variants that carry nothing
  // A failed call's status: a tenant block when it is one, else Rpc.
  static ClientError from_status(rpc::Status status);

  Kind kind() const { return kind_; }
  std::string message() const;
  // For logs: never an endpoint, a server message or a setup key.
  std::string redacted() const;
  // The carried values, when this variant has them.
  const rpc::Status* status() const { return std::get_if<rpc::Status>(&payload_); }
  const refusal::TenantBlock* block() const { return std::get_if<refusal::TenantBlock>(&payload_); }
  const TimeoutInfo* timeout_info() const { return std::get_if<TimeoutInfo>(&payload_); }
  const encryption::EnvelopeError* envelope_error() const {
    return std::get_if<encryption::EnvelopeError>(&payload_);
  }
  const proto::DecodeError* decode_error() const {
    return std::get_if<proto::DecodeError>(&payload_);
  }
  std::optional<ListRpcError> list_error() const;
  // The inner cause: the transport error's own cause, the key, status, decode or UUID error.
  std::optional<ErrorCause> source() const;

  std::optional<refusal::SecondFactorRefusal> second_factor_refusal() const;
  bool is_tenant_mfa_required() const;
  bool carries_tenant_mfa_reason() const;

 private:
  using Payload = std::variant<std::monostate, grpc_transport::TransportError, encryption::KeyError,
                               TimeoutInfo, rpc::Status, refusal::TenantBlock, ListRpcError,
                               encryption::EnvelopeError, proto::DecodeError, UuidError>;
  ClientError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

}  // namespace orvane::mgmt_client
