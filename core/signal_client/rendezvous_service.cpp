#include "core/signal_client/rendezvous_service.h"

namespace orvane::signal_client::proto {
namespace {

rpc::Status invalid_argument(std::string_view text) {
  return rpc::Status::make(rpc::StatusCode::InvalidArgument, std::string(text));
}

// A channel that could not give the call a connection; statuses of a started call pass as they
// are.
rpc::Status not_ready(rpc::Status status) {
  if (status.code != rpc::StatusCode::Unavailable) return status;
  return rpc::Status::make(rpc::StatusCode::Unknown, "Service was not ready: " + status.message);
}

// Adds the token when one is set; refuses a token outside the rule before anything is sent.
tl::expected<void, rpc::Status> add_token(rpc::Metadata& metadata,
                                          std::optional<std::string>& token) {
  if (!token || token->empty()) return {};
  if (!valid_token(*token)) return tl::unexpected(invalid_argument(kInvalidToken));
  metadata.emplace_back(std::string(kTokenKey), std::move(*token));
  return {};
}

std::optional<StreamItem> dropped(Dropped::Why why, std::size_t size, std::string_view head,
                                  std::string reason) {
  Dropped out;
  out.why = why;
  out.size = size;
  out.claimed_sender = claimed_sender_key(head);
  out.reason = std::move(reason);
  return StreamItem(std::move(out));
}

class OpenStream final : public IncomingMessages {
 public:
  explicit OpenStream(std::unique_ptr<rpc::Call> call) : call_(std::move(call)) {}

  Task<RpcResult<std::optional<StreamItem>>> message() override {
    auto item = co_await call_->next();
    if (!item) co_return tl::unexpected(std::move(item.error()));
    if (!item->has_value()) co_return std::optional<StreamItem>();
    const auto& bytes = (*item)->bytes;
    if (const auto size = (*item)->skipped_size)
      co_return dropped(Dropped::Why::PastCap, *size, bytes, "");
    auto decoded = decode_sealed_envelope(bytes);
    if (!decoded) {
      auto reason = decoded.error().text();
      co_return dropped(Dropped::Why::Undecodable, bytes.size(), bytes, std::move(reason));
    }
    co_return std::optional<StreamItem>(std::move(*decoded));
  }

  void close() override { call_->cancel(); }

 private:
  std::unique_ptr<rpc::Call> call_;
};

}  // namespace

bool valid_peer_id(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != 0x09) || c == 0x7F) return false;
  }
  return true;
}

bool valid_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

Task<RpcResult<std::unique_ptr<IncomingMessages>>> RendezvousServiceClient::connect_stream(
    std::string peer_id, std::optional<std::string> token) {
  rpc::CallOptions options;
  if (!valid_peer_id(peer_id)) co_return tl::unexpected(invalid_argument(kInvalidPeerId));
  options.metadata.emplace_back(std::string(kPeerIdKey), std::move(peer_id));
  if (auto added = add_token(options.metadata, token); !added)
    co_return tl::unexpected(std::move(added.error()));
  // Every device of the organisation may address this stream: one's message past the cap is
  // dropped alone, and the stream stays for the others.
  options.skip_oversized = true;
  // The request side is never written nor closed: it stays open for the life of the call.
  auto call = co_await channel_->start_call(std::string(kOpenPath), std::move(options));
  if (!call) co_return tl::unexpected(not_ready(std::move(call.error())));
  auto headers = co_await (*call)->headers();
  if (!headers) co_return tl::unexpected(std::move(headers.error()));
  if (rpc::find_metadata(*headers, kRegisteredKey) == nullptr) {
    // A trailers-only answer has no header block of its own (not even the content type): the
    // call has ended, and its status is what the server said.
    if (rpc::find_metadata(*headers, "content-type") == nullptr) {
      auto ended = co_await (*call)->read();
      if (!ended) co_return tl::unexpected(std::move(ended.error()));
    }
    (*call)->cancel();
    co_return tl::unexpected(
        rpc::Status::make(rpc::StatusCode::FailedPrecondition, std::string(kMissingRegistration)));
  }
  co_return std::unique_ptr<IncomingMessages>(std::make_unique<OpenStream>(std::move(*call)));
}

Task<RpcResult<void>> RendezvousServiceClient::send(SealedEnvelope envelope,
                                                    std::optional<std::string> token) {
  rpc::CallOptions options;
  if (auto added = add_token(options.metadata, token); !added)
    co_return tl::unexpected(std::move(added.error()));
  auto started = co_await channel_->start_call(std::string(kDeliverPath), std::move(options));
  if (!started) co_return tl::unexpected(not_ready(std::move(started.error())));
  auto& call = **started;
  if (auto w = co_await call.write(encode(envelope)); !w) co_return tl::unexpected(w.error());
  if (auto w = co_await call.writes_done(); !w) co_return tl::unexpected(w.error());
  auto reply = co_await call.read();
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  if (!*reply)
    co_return tl::unexpected(rpc::Status::make(rpc::StatusCode::Internal, "no response message"));
  // The trailers still carry the call's status: a server may fail after its message.
  auto end = co_await call.read();
  if (!end) co_return tl::unexpected(std::move(end.error()));
  if (*end) {
    call.cancel();
    co_return tl::unexpected(
        rpc::Status::make(rpc::StatusCode::Internal, "more than one response message"));
  }
  co_return RpcResult<void>{};
}

}  // namespace orvane::signal_client::proto
