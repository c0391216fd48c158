// Relay frames as a relay server sends them (and as the in-process relay reads a client's).
#include <algorithm>
#include <vector>

#include "core/relay_client/messages.h"
#include "fuzz/fuzz.h"

namespace relay = orvane::relay_client::messages;

namespace {

// The sizes are compared first because this form of std::equal reads as many bytes from b as a
// has.
bool same(const relay::Bytes& a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

// There is no selector byte: the whole input is the frame. It is offered to the server-side and
// the client-side type reader in turn, so one input can run through both halves.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> frame(data, size);
  // A frame that reads as a record writes back to the same bytes.
  if (auto type = relay::server_message_type(frame)) {
    switch (*type) {
      case relay::MsgType::Transport:
        if (auto view = relay::unmarshal_transport(frame)) {
          auto back = relay::marshal_transport(view->peer_id, view->payload);
          // Reading can yield a payload above the limit, but writing has to refuse it, so the
          // expected result depends on the size.
          if (view->payload.size() <= relay::kMaxTransportPayload) {
            FUZZ_CHECK(back && same(*back, frame));
          } else {
            FUZZ_CHECK(!back);
          }
        }
        break;
      case relay::MsgType::PeersOnline:
      case relay::MsgType::PeersWentOffline:
        if (auto ids = relay::unmarshal_peer_ids(frame)) {
          // Both peer lists share one reader and writer. The type is handed back to the writer so
          // that the rebuilt frame can match the original.
          auto back = relay::marshal_peer_ids(*ids, static_cast<std::uint8_t>(*type));
          // The writer may refuse a list that was read; only a frame it does produce is compared.
          if (back) FUZZ_CHECK(same(*back, frame));
        }
        break;
      case relay::MsgType::AuthResponse:
        if (auto url = relay::unmarshal_auth_response(frame)) {
          if (auto back = relay::marshal_auth_response(*url)) {
            // This reply is held only to a minimum size, not to the same bytes as the input.
            FUZZ_CHECK(back->size() >= 2);
          }
        }
        break;
      default:
        break;
    }
  }
  if (auto type = relay::client_message_type(frame)) {
    if (*type == relay::MsgType::Auth) {
      if (auto view = relay::unmarshal_auth(frame)) {
        auto back = relay::marshal_auth(view->peer_id, view->token);
        // As with the peer lists, a refusal to write is accepted and a written frame must match in
        // full.
        if (back) FUZZ_CHECK(same(*back, frame));
      }
    } else if (*type == relay::MsgType::SubscribePeerState ||
               *type == relay::MsgType::UnsubscribePeerState) {
      (void)relay::unmarshal_peer_ids(frame);
    }
  }
  return 0;
}
