/*
 * Carries sealed envelopes to the management service over gRPC and decodes what comes back. The
 * unary calls share one path: sealed_call encodes the request, unary runs a call with exactly one
 * message each way, and start opens it on the channel. sync opens a long-lived call instead and
 * wraps it in a stream from which the caller pulls updates one at a time. seal and open stand
 * apart: the calls do not decrypt, so a caller seals before a call and opens the envelope it gets
 * back.
 */
#include "core/mgmt_client/control_service.h"

#include "core/encryption/sealed_box.h"
#include "core/mgmt_client/wire_check.h"
#include "lib/log/line_limiter.h"

namespace orvane::mgmt_client::proto {
namespace {

std::string path(std::string_view method) {
  return std::string(kServicePath) + std::string(method);
}

// Lets through tab (0x09), space and everything above it except DEL (0x7F), so UTF-8 bytes pass
// while line feeds do not. The unsigned type matters: as a signed char the byte 0xC3 would be
// negative and caught by the <= 0x08 test.
bool metadata_safe(std::string_view token) {
  for (unsigned char c : token) {
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return false;
  }
  return true;
}

// The channel could not give the call a usable connection.
rpc::Status not_ready(rpc::Status status) {
  // Only start applies this, so an Unavailable that arrives once a call is running keeps its code.
  if (status.code != rpc::StatusCode::Unavailable) return status;
  return rpc::Status::make(rpc::StatusCode::Unknown, "Service was not ready: " + status.message);
}

// Bytes that do not decode become an Internal status, so callers handle one error type for
// transport and format alike.
template <typename T>
RpcResult<T> decode_reply(std::string_view bytes) {
  auto decoded = decode<T>(bytes);
  if (!decoded)
    return tl::unexpected(rpc::Status::make(rpc::StatusCode::Internal, decoded.error().text()));
  return std::move(*decoded);
}

// Owns the running call and cancels it on destruction, which is how a caller ends the
// subscription. A task from message() uses this object, so the stream must outlive it. The cap is
// kept only for the log line.
class GrpcSyncMessageStream final : public SyncMessageStream {
 public:
  GrpcSyncMessageStream(std::unique_ptr<rpc::Call> call, std::size_t cap)
      : call_(std::move(call)), call_max_(cap) {}
  ~GrpcSyncMessageStream() override { call_->cancel(); }

  // Gives an error, a still sealed envelope, or an empty optional once the stream has ended.
  Task<RpcResult<std::optional<SealedEnvelope>>> message() override {
    auto item = co_await call_->next();
    // One update past the cap is dropped alone: the device keeps the map it has, and the next
    // update comes on the same stream (a new one would bring the same update again).
    while (item && item->has_value() && (*item)->skipped_size) {
      logging::remote_note(spdlog::level::warn, logging::service("management service"),
                           "management update past the stream's cap",
                           "dropping a {}-byte update from the management service: past the "
                           "stream's cap of {} bytes; the stream carries on with the map in use",
                           *(*item)->skipped_size, call_max_);
      item = co_await call_->next();
    }
    if (!item) co_return tl::unexpected(std::move(item.error()));
    if (!item->has_value()) co_return std::optional<SealedEnvelope>{};
    auto decoded = decode_reply<SealedEnvelope>((*item)->bytes);
    if (!decoded) co_return tl::unexpected(std::move(decoded.error()));
    co_return std::optional<SealedEnvelope>(std::move(*decoded));
  }

 private:
  std::unique_ptr<rpc::Call> call_;
  std::size_t call_max_;
};

}  // namespace

tl::expected<PreparedRequest, ClientError> request_with_id_token(
    SealedEnvelope envelope, std::optional<std::string_view> id_token) {
  PreparedRequest request{std::move(envelope), {}};
  // A missing token and an empty one mean the same: the request goes out without metadata.
  if (!id_token || id_token->empty()) return request;
  // Fails before anything is sent. The error is built from its kind alone, so the token does not
  // get into it.
  if (!metadata_safe(*id_token))
    return tl::unexpected(ClientError::plain(ClientError::Kind::RequestBuild));
  request.metadata.emplace_back(std::string(kIdTokenKey), std::string(*id_token));
  // HTTP/2 cannot carry white space at either end of a value, nor a value that long.
  if (!rpc::valid_metadata(request.metadata))
    return tl::unexpected(ClientError::plain(ClientError::Kind::RequestBuild));
  return request;
}

tl::expected<SealedEnvelope, encryption::EnvelopeError> seal(std::string_view plaintext,
                                                             const encryption::PublicKey& server,
                                                             const encryption::PrivateKey& own) {
  auto sealed = encryption::encrypt(
      std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()), server,
      own);
  if (!sealed) return tl::unexpected(sealed.error());
  SealedEnvelope envelope;
  // The public key travels as base64 text beside the ciphertext, not inside it; the ciphertext is
  // stored as raw bytes.
  envelope.set_sender_key(own.public_key().to_base64());
  envelope.set_ciphertext(std::string(sealed->begin(), sealed->end()));
  return envelope;
}

tl::expected<secret::Bytes, encryption::EnvelopeError> open(const SealedEnvelope& reply,
                                                            const encryption::PublicKey& server,
                                                            const encryption::PrivateKey& own) {
  // Decryption uses the server key the caller passes; the sender_key in the reply is not
  // consulted.
  const auto& c = reply.ciphertext();
  return encryption::decrypt(std::span(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()),
                             server, own);
}

Task<RpcResult<std::unique_ptr<rpc::Call>>> ControlServiceClient::start(std::string_view method,
                                                                        rpc::Metadata metadata,
                                                                        bool skip_oversized) {
  rpc::CallOptions options;
  options.metadata = std::move(metadata);
  options.skip_oversized = skip_oversized;
  auto call = co_await channel_->start_call(path(method), std::move(options));
  if (!call) co_return tl::unexpected(not_ready(std::move(call.error())));
  co_return std::move(*call);
}

Task<RpcResult<std::string>> ControlServiceClient::unary(std::string_view method,
                                                         std::string request,
                                                         rpc::Metadata metadata) {
  auto started = co_await start(method, std::move(metadata));
  if (!started) co_return tl::unexpected(std::move(started.error()));
  auto& call = **started;
  if (auto w = co_await call.write(std::move(request)); !w) co_return tl::unexpected(w.error());
  // Closes the sending side, which tells the server that the single request is complete.
  if (auto w = co_await call.writes_done(); !w) co_return tl::unexpected(w.error());
  auto reply = co_await call.read();
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  if (!*reply)
    co_return tl::unexpected(rpc::Status::make(rpc::StatusCode::Internal, "no response message"));
  // The reply counts only once the stream has ended cleanly. A failure status that follows the
  // message therefore discards the reply, and a second message is an error.
  auto end = co_await call.read();
  if (!end) co_return tl::unexpected(std::move(end.error()));
  if (*end) {
    co_return tl::unexpected(
        rpc::Status::make(rpc::StatusCode::Internal, "more than one response message"));
  }
  co_return std::move(**reply);
}

Task<RpcResult<SealedEnvelope>> ControlServiceClient::sealed_call(std::string_view method,
                                                                  PreparedRequest request) {
  auto reply = co_await unary(method, encode(request.message), std::move(request.metadata));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return decode_reply<SealedEnvelope>(*reply);
}

Task<RpcResult<PublicKeyResponse>> ControlServiceClient::get_server_key() {
  // Goes out unsealed, since seal itself needs the server's public key. The empty string is the
  // encoding of a message with no fields set.
  auto reply = co_await unary("GetPublicKey", std::string(), {});
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return decode_reply<PublicKeyResponse>(*reply);
}

// The wrappers from here to get_device_authorization_flow are not coroutines: they return the task
// of sealed_call, which owns the moved request and views a string literal. The client has to
// outlive that task. The literals are the method names on the wire, so renaming a C++ method must
// leave them alone.
Task<RpcResult<SealedEnvelope>> ControlServiceClient::list_my_tenants(SealedEnvelope request) {
  return sealed_call("ListTenants", {std::move(request), {}});
}
Task<RpcResult<SealedEnvelope>> ControlServiceClient::list_second_factors(PreparedRequest request) {
  return sealed_call("ListSecondFactors", std::move(request));
}
Task<RpcResult<SealedEnvelope>> ControlServiceClient::prove_second_factor(PreparedRequest request) {
  return sealed_call("ProveSecondFactor", std::move(request));
}
Task<RpcResult<SealedEnvelope>> ControlServiceClient::challenge_security_key(
    PreparedRequest request) {
  return sealed_call("ChallengeSecurityKey", std::move(request));
}
Task<RpcResult<SealedEnvelope>> ControlServiceClient::send_second_factor_code(
    PreparedRequest request) {
  return sealed_call("SendSecondFactorCode", std::move(request));
}
Task<RpcResult<SealedEnvelope>> ControlServiceClient::send_verification_email(
    PreparedRequest request) {
  return sealed_call("SendVerificationEmail", std::move(request));
}
Task<RpcResult<SealedEnvelope>> ControlServiceClient::start_second_factor_enrolment(
    PreparedRequest request) {
  return sealed_call("StartSecondFactorEnrolment", std::move(request));
}
Task<RpcResult<SealedEnvelope>> ControlServiceClient::confirm_second_factor_enrolment(
    PreparedRequest request) {
  return sealed_call("ConfirmSecondFactorEnrolment", std::move(request));
}
Task<RpcResult<SealedEnvelope>> ControlServiceClient::login(PreparedRequest request) {
  return sealed_call("Authenticate", std::move(request));
}
// Takes a bare envelope and passes empty metadata, so no ID token goes with this call or the next
// one.
Task<RpcResult<SealedEnvelope>> ControlServiceClient::get_pkce_authorization_flow(
    SealedEnvelope request) {
  return sealed_call("GetBrowserLoginConfig", {std::move(request), {}});
}
Task<RpcResult<SealedEnvelope>> ControlServiceClient::get_device_authorization_flow(
    SealedEnvelope request) {
  return sealed_call("GetDeviceCodeConfig", {std::move(request), {}});
}

Task<RpcResult<std::unique_ptr<SyncMessageStream>>> ControlServiceClient::sync(
    SealedEnvelope request) {
  // The last argument sets skip_oversized, so an update past the size cap can arrive as an item
  // with skipped_size, which message() drops, instead of failing the subscription.
  auto call = co_await start("Subscribe", {}, true);
  if (!call) co_return tl::unexpected(std::move(call.error()));
  if (auto written = co_await (*call)->write(encode(request)); !written) {
    co_return tl::unexpected(std::move(written.error()));
  }
  if (auto done = co_await (*call)->writes_done(); !done)
    co_return tl::unexpected(std::move(done.error()));
  // Waits for the server's response headers, so a subscription refused before them fails here and
  // not at the first message().
  if (auto headers = co_await (*call)->headers(); !headers)
    co_return tl::unexpected(std::move(headers.error()));
  co_return std::unique_ptr<SyncMessageStream>(std::make_unique<GrpcSyncMessageStream>(
      std::move(*call), channel_->options().max_receive_message_size));
}

}  // namespace orvane::mgmt_client::proto
