/*
 * Builds the management client's error values, words them for users and for logs, and answers
 * questions about them. Each factory pairs a kind with the payload type that kind implies, and the
 * later methods switch on the kind and then take that payload with std::get, so the pairing has to
 * hold. Failed calls enter through from_status, which sorts tenant blocks from plain Rpc errors.
 * The second-factor queries look at Rpc errors alone, so a status turned into a tenant block
 * answers none of them.
 */
#include "core/mgmt_client/client_error.h"

#include <array>

namespace orvane::mgmt_client {
namespace {

// Indexed by the enumerator's value, so the order must match RpcOperation. A missing last entry
// would still compile and give an empty name.
constexpr std::array<std::string_view, 12> kOperationNames{
    "GetPublicKey",
    "Authenticate",
    "ListTenants",
    "ProveSecondFactor",
    "SendSecondFactorCode",
    "ListSecondFactors",
    "StartSecondFactorEnrolment",
    "ConfirmSecondFactorEnrolment",
    "SendVerificationEmail",
    "ChallengeSecurityKey",
    "GetDeviceCodeConfig",
    "GetBrowserLoginConfig",
};

// The fraction counts units of 10^-digits and must be below 10^digits, which the callers'
// remainders ensure. For 1,050,000 ns the call gets 1, 50000 and 6 digits: padded to "050000",
// trimmed to "05", giving "1.05ms".
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits,
                          std::string_view unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    std::string frac = std::to_string(fraction);
    // Restores the leading zeros to_string drops; without them 1.05 would read as 1.5.
    frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += unit;
  return out;
}

}  // namespace

std::string_view name(RpcOperation operation) {
  return kOperationNames[static_cast<std::size_t>(operation)];
}

ListRpcError list_rpc_error(rpc::StatusCode code) {
  if (code == rpc::StatusCode::InvalidArgument) return ListRpcError::InvalidArgument;
  if (code == rpc::StatusCode::Unauthenticated) return ListRpcError::Unauthenticated;
  return ListRpcError::Other;
}

std::string short_duration(std::chrono::nanoseconds duration) {
  // A negative duration counts as zero and prints "0ns".
  const auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

// The server's message goes in verbatim, while details and metadata show only their sizes.
std::string status_text(const rpc::Status& status) {
  return "status: " + std::string(rpc::status_code_name(status.code)) + ", message: \"" +
         status.message + "\", details: [" + std::to_string(status.details.size()) +
         " bytes], metadata: [" + std::to_string(status.trailers.size()) + " entries]";
}

ClientError ClientError::transport(grpc_transport::TransportError error) {
  return {Kind::Transport, std::move(error)};
}
ClientError ClientError::invalid_server_key(encryption::KeyError error) {
  return {Kind::InvalidServerKey, error};
}
ClientError ClientError::timeout(RpcOperation operation, std::chrono::nanoseconds after) {
  return {Kind::Timeout, TimeoutInfo{operation, after}};
}
ClientError ClientError::rpc_status(rpc::Status status) {
  return {Kind::Rpc, std::move(status)};
}
ClientError ClientError::tenant_blocked(refusal::TenantBlock block) {
  return {Kind::TenantBlocked, block};
}
ClientError ClientError::tenant_list(ListRpcError error) {
  return {Kind::TenantList, error};
}
ClientError ClientError::envelope(encryption::EnvelopeError error) {
  return {Kind::Envelope, error};
}
ClientError ClientError::login_decode(proto::DecodeError error) {
  return {Kind::LoginDecode, std::move(error)};
}
ClientError ClientError::invalid_setup_key(UuidError error) {
  return {Kind::InvalidSetupKey, std::move(error)};
}
// Only for kinds whose text needs no payload: with Kind::Rpc, for example, message() would throw
// std::bad_variant_access.
ClientError ClientError::plain(Kind kind) {
  return {kind, std::monostate{}};
}

ClientError ClientError::from_status(rpc::Status status) {
  // The block check comes first because the fallback moves the status away.
  if (auto block = refusal::tenant_block(status)) return tenant_blocked(*block);
  return rpc_status(std::move(status));
}

std::optional<ListRpcError> ClientError::list_error() const {
  if (const auto* e = std::get_if<ListRpcError>(&payload_)) return *e;
  return std::nullopt;
}

// The pointer leads into this object's payload, so it must not be used after this error is
// destroyed or assigned to.
std::optional<ErrorCause> ClientError::source() const {
  switch (kind_) {
    case Kind::Transport:
      // Bound by reference so that the returned pointer refers to the stored cause, not to a local
      // copy.
      if (const auto& cause = std::get<grpc_transport::TransportError>(payload_).cause) {
        return ErrorCause(&*cause);
      }
      return std::nullopt;
    case Kind::InvalidServerKey:
      return ErrorCause(&std::get<encryption::KeyError>(payload_));
    case Kind::Rpc:
      return ErrorCause(&std::get<rpc::Status>(payload_));
    case Kind::LoginDecode:
      return ErrorCause(&std::get<proto::DecodeError>(payload_));
    case Kind::InvalidSetupKey:
      return ErrorCause(&std::get<UuidError>(payload_));
    // Timeout, TenantBlocked, TenantList and Envelope do carry a payload, but ErrorCause has no
    // alternative for it.
    default:
      return std::nullopt;
  }
}

std::string ClientError::message() const {
  switch (kind_) {
    case Kind::Transport:
      return std::get<grpc_transport::TransportError>(payload_).message();
    case Kind::InvalidServerKey:
      return "invalid management server public key: " +
             std::get<encryption::KeyError>(payload_).message();
    case Kind::Timeout: {
      const auto& t = std::get<TimeoutInfo>(payload_);
      return "management " + std::string(name(t.operation)) + " RPC timed out after " +
             short_duration(t.after);
    }
    case Kind::Rpc:
      return "management RPC failed: " + status_text(std::get<rpc::Status>(payload_));
    case Kind::TenantBlocked:
      return std::get<refusal::TenantBlock>(payload_).text();
    case Kind::TenantList:
      // The same text for every ListRpcError; list_error() tells them apart.
      return "tenant membership RPC failed";
    case Kind::Envelope:
      return std::get<encryption::EnvelopeError>(payload_).message();
    case Kind::LoginDecode:
      return "invalid encrypted LoginResponse protobuf: " +
             std::get<proto::DecodeError>(payload_).text();
    case Kind::RegistrationRequired:
      return "management server requires registration, but setup key and SSO token are empty";
    case Kind::ListTooLarge:
      return "encrypted tenant membership response exceeded its size limit";
    case Kind::InvalidListResponse:
      return "invalid encrypted tenant membership response";
    case Kind::InvalidLoginResponse:
      return "invalid encrypted LoginResponse";
    case Kind::InvalidSecondFactorResponse:
      return "invalid encrypted second-factor response";
    case Kind::RequestBuild:
      return "management request could not be built";
    case Kind::InvalidSetupKey:
      return "invalid management setup key: " + std::get<UuidError>(payload_).message;
  }
  // Every enumerator returns above. Leaving out a default lets compilers warn when a new kind has
  // no text.
  return {};
}

std::string ClientError::redacted() const {
  switch (kind_) {
    case Kind::Transport:
      return "transport connect failed (endpoint withheld)";
    case Kind::Rpc:
      return "management RPC failed with status " +
             std::string(rpc::status_code_name(std::get<rpc::Status>(payload_).code));
    case Kind::InvalidSetupKey:
      return "setup key is not a valid UUID";
    // Other kinds log their full message(), so a new kind whose text can hold an endpoint, server
    // text or a key needs its own case above.
    default:
      return message();
  }
}

std::optional<refusal::SecondFactorRefusal> ClientError::second_factor_refusal() const {
  if (kind_ != Kind::Rpc) return std::nullopt;
  return refusal::second_factor_refusal(std::get<rpc::Status>(payload_));
}

// Ignores the status code, so it can be true where is_tenant_mfa_required() is false.
bool ClientError::carries_tenant_mfa_reason() const {
  return kind_ == Kind::Rpc &&
         refusal::is_tenant_mfa_required_reason(std::get<rpc::Status>(payload_));
}

// PermissionDenied is required first; then either the structured reason or the known phrase is
// enough.
bool ClientError::is_tenant_mfa_required() const {
  if (kind_ != Kind::Rpc) return false;
  const auto& status = std::get<rpc::Status>(payload_);
  if (status.code != rpc::StatusCode::PermissionDenied) return false;
  if (refusal::is_tenant_mfa_required_reason(status)) return true;
  // A case-sensitive match anywhere in the message, for statuses that lack the reason.
  return status.message.find(refusal::TENANT_MFA_REQUIRED_TEXT) != std::string::npos;
}

}  // namespace orvane::mgmt_client
