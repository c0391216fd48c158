// The client side of "orvane.control.v1.ControlService": the interfaces the rest of the client
// calls (replaceable by a test double) and their implementation over one protected gRPC channel.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/encryption/keys.h"
#include "core/grpc_transport/grpc_channel.h"
#include "core/mgmt_client/client_error.h"
#include "lib/grpc/status.h"
#include "proto/control/control.pb.h"

namespace orvane::mgmt_client::proto {

using SealedEnvelope = orvane::control::v1::SealedEnvelope;
using PublicKeyResponse = orvane::control::v1::PublicKeyResponse;
template <typename T>
using RpcResult = tl::expected<T, rpc::Status>;
template <typename T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::string_view kServicePath = "/orvane.control.v1.ControlService/";
inline constexpr std::string_view kIdTokenKey = "x-id-token";

// A sealed request with its call metadata.
struct PreparedRequest {
  SealedEnvelope message;
  rpc::Metadata metadata;
};

// The token goes into "x-id-token" unchanged; a control byte other than tab, or a token that
// HTTP/2 cannot carry, refuses the request.
tl::expected<PreparedRequest, ClientError> request_with_id_token(
    SealedEnvelope envelope, std::optional<std::string_view> id_token);

// Seals an encoded inner message for the server; the envelope names the device's public key.
tl::expected<SealedEnvelope, encryption::EnvelopeError> seal(std::string_view plaintext,
                                                             const encryption::PublicKey& server,
                                                             const encryption::PrivateKey& own);
// Opens a reply sealed by `server`; the reply's own sender key and version are not read.
tl::expected<secret::Bytes, encryption::EnvelopeError> open(const SealedEnvelope& reply,
                                                            const encryption::PublicKey& server,
                                                            const encryption::PrivateKey& own);

class SyncMessageStream {
 public:
  virtual ~SyncMessageStream() = default;
  // The next item; nullopt when the server ended the stream with OK; else the ending status.
  virtual Task<RpcResult<std::optional<SealedEnvelope>>> message() = 0;
};

class ManagementRpc {
 public:
  virtual ~ManagementRpc() = default;
  virtual Task<RpcResult<PublicKeyResponse>> get_server_key() = 0;
  virtual Task<RpcResult<SealedEnvelope>> list_my_tenants(SealedEnvelope request) = 0;
  virtual Task<RpcResult<SealedEnvelope>> list_second_factors(PreparedRequest request) = 0;
  virtual Task<RpcResult<SealedEnvelope>> prove_second_factor(PreparedRequest request) = 0;
  virtual Task<RpcResult<SealedEnvelope>> challenge_security_key(PreparedRequest request) = 0;
  virtual Task<RpcResult<SealedEnvelope>> send_second_factor_code(PreparedRequest request) = 0;
  virtual Task<RpcResult<SealedEnvelope>> send_verification_email(PreparedRequest request) = 0;
  virtual Task<RpcResult<SealedEnvelope>> start_second_factor_enrolment(
      PreparedRequest request) = 0;
  virtual Task<RpcResult<SealedEnvelope>> confirm_second_factor_enrolment(
      PreparedRequest request) = 0;
  virtual Task<RpcResult<SealedEnvelope>> login(PreparedRequest request) = 0;
};

class ManagementAuthRpc {
 public:
  virtual ~ManagementAuthRpc() = default;
  virtual Task<RpcResult<SealedEnvelope>> get_pkce_authorization_flow(SealedEnvelope request) = 0;
  virtual Task<RpcResult<SealedEnvelope>> get_device_authorization_flow(SealedEnvelope request) = 0;
};

class ManagementSyncRpc {
 public:
  virtual ~ManagementSyncRpc() = default;
  // Returns once the response headers arrived; the stream has no time limit.
  virtual Task<RpcResult<std::unique_ptr<SyncMessageStream>>> sync(SealedEnvelope request) = 0;
};

// Everything the login client and the sync session reach the service through.
class ControlService : public ManagementRpc, public ManagementAuthRpc, public ManagementSyncRpc {};

class ControlServiceClient final : public ControlService {
 public:
  explicit ControlServiceClient(grpc_transport::Channel channel) : channel_(std::move(channel)) {}

  Task<RpcResult<PublicKeyResponse>> get_server_key() override;
  Task<RpcResult<SealedEnvelope>> list_my_tenants(SealedEnvelope request) override;
  Task<RpcResult<SealedEnvelope>> list_second_factors(PreparedRequest request) override;
  Task<RpcResult<SealedEnvelope>> prove_second_factor(PreparedRequest request) override;
  Task<RpcResult<SealedEnvelope>> challenge_security_key(PreparedRequest request) override;
  Task<RpcResult<SealedEnvelope>> send_second_factor_code(PreparedRequest request) override;
  Task<RpcResult<SealedEnvelope>> send_verification_email(PreparedRequest request) override;
  Task<RpcResult<SealedEnvelope>> start_second_factor_enrolment(PreparedRequest request) override;
  Task<RpcResult<SealedEnvelope>> confirm_second_factor_enrolment(PreparedRequest request) override;
  Task<RpcResult<SealedEnvelope>> login(PreparedRequest request) override;
  Task<RpcResult<SealedEnvelope>> get_pkce_authorization_flow(SealedEnvelope request) override;
  Task<RpcResult<SealedEnvelope>> get_device_authorization_flow(SealedEnvelope request) override;
  Task<RpcResult<std::unique_ptr<SyncMessageStream>>> sync(SealedEnvelope request) override;

 private:
  // Unavailable from a channel that cannot start the call becomes Unknown "Service was not
  // ready: ..."; statuses of a started call pass unchanged.
  Task<RpcResult<std::unique_ptr<rpc::Call>>> start(std::string_view method, rpc::Metadata metadata,
                                                    bool skip_oversized = false);
  Task<RpcResult<std::string>> unary(std::string_view method, std::string request,
                                     rpc::Metadata metadata);
  Task<RpcResult<SealedEnvelope>> sealed_call(std::string_view method, PreparedRequest request);
  grpc_transport::Channel channel_;
};

}  // namespace orvane::mgmt_client::proto
